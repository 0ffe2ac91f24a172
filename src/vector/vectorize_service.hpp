#pragma once
// The semantic index of the archive: chunks and embeds documents, keeps their vectors in the store
// (one collection per embedding model), rewrites their filing scope, deletes them, and answers the
// similarity queries of the chat.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "db/models.hpp"
#include "vector/document_vectors.hpp"
#include "vector/embedding_service.hpp"
#include "vector/vector_store.hpp"

namespace ordvena {
class Clock;
class HttpClient;
}  // namespace ordvena
namespace ordvena::ai {
class OllamaClient;
}
namespace ordvena::db {
class Database;
}

namespace ordvena::vector {

// Indexing one document failed; its existing vectors are kept.
class VectorizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "documents_" + the model name with ":" and "/" replaced by "_".
[[nodiscard]] std::string collection_name_for(const std::string& embedding_model);

// The store chosen by CHROMADB_MODE: "embedded" under chromadb_path(), otherwise the Chroma server.
[[nodiscard]] std::shared_ptr<VectorStore> make_vector_store(const config::Settings& settings,
                                                             boost::asio::thread_pool& pool,
                                                             std::shared_ptr<HttpClient> http, Clock& clock);

struct RebuildResult {
  int total = 0;
  int processed = 0;
  int chunks = 0;
  int failed = 0;
};

class VectorIndex {
 public:
  VectorIndex(const config::Settings& settings, db::Database& db, boost::asio::thread_pool& pool,
              ai::OllamaClient& ollama, std::shared_ptr<VectorStore> store);

  [[nodiscard]] std::string collection() const;
  [[nodiscard]] VectorStore& store() noexcept { return *store_; }
  [[nodiscard]] const config::Settings& settings() const noexcept { return settings_; }
  [[nodiscard]] ai::OllamaClient& ollama() noexcept { return ollama_; }
  [[nodiscard]] db::Database& database() noexcept { return db_; }
  [[nodiscard]] boost::asio::thread_pool& pool() noexcept { return pool_; }

  // Indexes one document; the number of stored chunks (0 for a document without content). Tag names
  // are read from the database when not given. Raises VectorizeError.
  boost::asio::awaitable<int> vectorize_document(db::Document doc,
                                                 std::optional<std::vector<std::string>> tag_names = std::nullopt);
  // Loads the document and indexes it; missing or deleted documents are skipped. Never raises.
  boost::asio::awaitable<std::optional<int>> revectorize_document_safe(std::string doc_id);
  // Sets (or with nothing removes) the filing scope in the metadata of all chunks of the documents;
  // the number of changed chunks, 0 on any failure. Never raises.
  boost::asio::awaitable<int> update_scope_metadata(std::vector<std::string> doc_ids,
                                                    std::optional<std::string> new_scope_id);
  // Deletes the document's chunks; failures are logged. Never raises.
  boost::asio::awaitable<void> delete_document_vectors(std::string doc_id);
  // The nearest chunks (top_k defaults to RAG_TOP_K), restricted to a scope when given, with the
  // unfiltered fallback for 3 * top_k when the scope has none. Never raises.
  boost::asio::awaitable<std::vector<FoundChunk>> search_similar_chunks(Embedding query,
                                                                        std::optional<int> top_k = std::nullopt,
                                                                        std::optional<std::string> scope = std::nullopt);
  // For each document in order its nearest chunk; documents without vectors are left out. Never raises.
  boost::asio::awaitable<std::vector<FoundChunk>> best_chunks_for_documents(Embedding query,
                                                                            std::vector<std::string> doc_ids);
  // The number of chunks in the current collection, or nothing on failure.
  boost::asio::awaitable<std::optional<std::int64_t>> get_collection_count();
  // Indexes every document that is not deleted, one after the other. `on_progress(processed, total)`
  // is awaited before the first and after each document.
  using Progress = std::function<boost::asio::awaitable<void>(int processed, int total)>;
  boost::asio::awaitable<RebuildResult> vectorize_all_documents(Progress on_progress = {});

 private:
  const config::Settings& settings_;
  db::Database& db_;
  boost::asio::thread_pool& pool_;
  ai::OllamaClient& ollama_;
  std::shared_ptr<VectorStore> store_;
};

// The hooks of the worker, the documents API, the review desk and the scope deletion, on this index.
[[nodiscard]] std::shared_ptr<DocumentVectors> make_document_vectors(std::shared_ptr<VectorIndex> index);

}  // namespace ordvena::vector
