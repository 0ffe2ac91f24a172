/*
 * Sets up the full indexing path for one test: rows written through SQL helpers are what the index
 * reads, the scripted server answers its embedding calls, and the chunks it stores can be read
 * back. Settings are filled in before the client, store and index are built from them. The store's
 * files and the database file both sit in the temporary directory, so tests share no data through
 * them.
 */
#pragma once
// A vector index on a real SQLite database and the embedded store, with the scripted model server.
#include <SQLiteCpp/Statement.h>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "ai/ollama_client.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "support/manual_clock.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "support/fake_ollama.hpp"
#include "support/temp_dir.hpp"
#include "vector/embedded_store.hpp"
#include "vector/vectorize_service.hpp"
#include "vector_fixture.hpp"

namespace ordvena::vector {

// Members are destroyed in reverse order, so the index goes before the store, client, database and
// pool it was built from, and the directory goes last.
struct IndexFixture {
  test::TempDir dir;
  test::FakeOllama ollama;
  config::Settings settings;
  boost::asio::thread_pool pool{2};
  ManualClock clock;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<ai::OllamaClient> client;
  std::shared_ptr<EmbeddedVectorStore> store;
  std::shared_ptr<VectorIndex> index;

  IndexFixture() {
    settings.OLLAMA_BASE_URL = ollama.base_url();
    // With no retries, one queued error reply is enough to make an embedding call fail.
    settings.OLLAMA_MAX_RETRIES = 0;
    settings.EMBEDDING_MODEL = "bge-m3";
    settings.RAG_CHUNK_SIZE = 100;
    settings.RAG_CHUNK_OVERLAP = 20;
    settings.RAG_TOP_K = 3;
    settings.CHROMADB_MODE = "embedded";
    settings.CHROMADB_PATH = (dir / "chromadb").string();
    const auto db_path = (dir / "ordvena.db").string();
    // The schema must be in the file before the database object opens it.
    db::create_fresh_schema(db_path);
    database = std::make_unique<db::Database>(db_path);
    client = std::make_unique<ai::OllamaClient>(clock);
    store = std::make_shared<EmbeddedVectorStore>(settings.chromadb_path(), pool);
    index = std::make_shared<VectorIndex>(settings, *database, pool, *client, store);
  }
  // The destructor body runs before members are destroyed, so outstanding pool work finishes while
  // the store and database still exist.
  ~IndexFixture() { pool.join(); }

  void exec(const std::string& sql) {
    database->run([&](db::Session& s) {
      s.exec(sql);
      s.commit();
    });
  }

  // A document row with the given OCR text, title and scope.
  void add_document(const std::string& id, const std::string& ocr_text, const std::string& title = "Rechnung",
                    const std::optional<std::string>& scope = std::nullopt) {
    database->run([&](db::Session& s) {
      SQLite::Statement q(s.db(),
                          "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, "
                          "file_size_bytes, file_hash, title, ocr_text, filing_scope_id) "
                          "VALUES (?, 'a.pdf', 'a.pdf', '/nirgends/a.pdf', 'pdf', 1, ?, ?, ?, ?)");
      q.bind(1, id);
      // Derived from the id, so documents with equal text still get different hashes.
      q.bind(2, "hash-" + id);
      q.bind(3, title);
      q.bind(4, ocr_text);
      // Binding without a value stores NULL, meaning no scope.
      if (scope) q.bind(5, *scope);
      else q.bind(5);
      q.exec();
      s.commit();
    });
  }
  void add_scope(const std::string& id) {
    exec("INSERT INTO filing_scopes (id, name, slug) VALUES ('" + id + "', 'Bereich " + id + "', '" + id + "')");
  }

  std::vector<StoredChunk> chunks_of(const std::string& doc) {
    // Reads the store directly, without a coroutine or the model server.
    return store->get_now(index->collection(), ChunkFilter::doc(doc));
  }
};

// A text of `n` sentences of about 50 characters: with chunk size 100, roughly one chunk per two.
inline std::string sentences(int n, const std::string& word = "Satz") {
  // With the default word and a one-digit number a sentence has 44 characters: two take 88 and fit
  // into 100, a third would not.
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " Nummer " + std::to_string(i) + " steht hier im Dokumententext. ";
  return s;
}

}  // namespace ordvena::vector
