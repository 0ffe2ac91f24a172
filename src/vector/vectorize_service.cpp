/*
 * Turns documents into embedded chunks in the vector store and answers similarity searches over
 * them. A document passes through chunking, embedding and storing in vectorize_document, which
 * reports expected failures as VectorizeError; the full rebuild counts those, while the
 * single-document wrappers log them. Search, count, scope and delete calls turn store failures
 * into an empty or zero result, or just a log line, and drop the store's handles so the next call
 * reconnects. Cancellation is kept apart from failure throughout. The adapter at the end offers
 * the same operations by document id.
 */
#include "vector/vectorize_service.hpp"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "ai/ollama_client.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "vector/chroma_store.hpp"
#include "vector/chunking.hpp"
#include "vector/embedded_store.hpp"

namespace ordvena::vector {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("ordvena.vectorize"); }

// Asio reports a cancelled operation as a system_error with operation_aborted. The handlers for
// std::exception below test this first and rethrow; otherwise a cancelled coroutine would log a
// failure and carry on.
bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

// Gives a short name for messages passed on to callers; the full what() text goes to the log at
// most. Unknown exception types become the generic word.
std::string failure_name(const std::exception& e) {
  if (auto* v = dynamic_cast<const VectorStoreError*>(&e)) return v->name();
  if (auto* h = dynamic_cast<const HttpTransportError*>(&e)) return std::string(h->name());
  return "Fehler";
}

// Sorting by name gives the metadata chunk the same tag order on each run.
std::vector<std::string> read_tag_names(db::Session& s, const std::string& doc_id) {
  auto q = s.statement(
      "SELECT t.name FROM tags t JOIN document_tags dt ON dt.tag_id = t.id WHERE dt.document_id = ? ORDER BY t.name");
  q.bind(1, doc_id);
  std::vector<std::string> names;
  while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  return names;
}

}  // namespace

// Each embedding model gets its own collection, since vectors of different models cannot be
// compared. For example, "org/model:tag" becomes "documents_org_model_tag". Changing the
// configured model therefore switches to another collection, which stays empty until a rebuild.
std::string collection_name_for(const std::string& model) {
  std::string name = "documents_" + model;
  std::replace(name.begin(), name.end(), ':', '_');
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::shared_ptr<VectorStore> make_vector_store(const config::Settings& settings, boost::asio::thread_pool& pool,
                                               std::shared_ptr<HttpClient> http, Clock& clock) {
  // Any value other than "embedded" selects the HTTP store.
  if (settings.CHROMADB_MODE == "embedded")
    return std::make_shared<EmbeddedVectorStore>(settings.chromadb_path(), pool);
  return std::make_shared<ChromaHttpStore>(settings.CHROMADB_HOST, settings.CHROMADB_PORT, std::move(http), clock);
}

VectorIndex::VectorIndex(const config::Settings& settings, db::Database& db, boost::asio::thread_pool& pool,
                         ai::OllamaClient& ollama, std::shared_ptr<VectorStore> store)
    : settings_(settings), db_(db), pool_(pool), ollama_(ollama), store_(std::move(store)) {}

std::string VectorIndex::collection() const { return collection_name_for(settings_.EMBEDDING_MODEL); }

boost::asio::awaitable<int> VectorIndex::vectorize_document(db::Document doc,
                                                            std::optional<std::vector<std::string>> tag_names) {
  // Checked before the database read and the embedding, so an unreachable store costs no model
  // call.
  if (!co_await store_->reachable()) throw VectorizeError("ChromaDB nicht erreichbar");
  // Callers that have already loaded the tags pass them in; an empty list counts as loaded, and
  // only a missing one triggers the query.
  if (!tag_names) {
    const std::string id = doc.id;
    tag_names = co_await db_.session(pool_, [&id](db::Session& s) { return read_tag_names(s, id); });
  }
  std::vector<std::string> texts = chunk_text(doc.ocr_text, settings_.RAG_CHUNK_SIZE, settings_.RAG_CHUNK_OVERLAP);
  const std::string meta_chunk = build_metadata_chunk(doc, *tag_names);
  const bool has_meta = !meta_chunk.empty();
  // The metadata chunk takes index 0 and shifts the text: with three text chunks the indexes run
  // from 0 to 3. Without one, the text starts at 0.
  if (has_meta) texts.insert(texts.begin(), meta_chunk);
  const std::string coll = collection();

  // A document that no longer yields any chunk must still lose its old ones, or searches would go
  // on finding them.
  if (texts.empty()) {
    try {
      co_await store_->remove(coll, ChunkFilter::doc(doc.id));
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      store_->drop_handles();
      throw VectorizeError("ChromaDB-Speicherung fehlgeschlagen: " + failure_name(e));
    }
    logger()->info("Keine Chunks fuer Dokument {}", doc.id);
    co_return 0;
  }

  std::vector<Embedding> vectors;
  // Embedding finishes before the store is touched, so a model failure leaves the document's
  // previous chunks in place.
  try {
    vectors = co_await embed_batch(ollama_, texts, settings_);
  } catch (const ai::OllamaError& e) {
    throw VectorizeError(std::string("Embedding fehlgeschlagen: ") + e.what());
  }

  std::vector<ChunkRecord> records;
  records.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ChunkRecord r;
    // The id depends only on document and position, so vectorizing again overwrites chunk by
    // chunk. The store's replace step relies on chunk_index running from 0 without gaps to cut off
    // the leftover tail.
    r.id = doc.id + "_chunk_" + std::to_string(i);
    // Relies on embed_batch returning one vector per text in the same order.
    r.embedding = std::move(vectors[i]);
    r.document = std::move(texts[i]);
    r.metadata.doc_id = doc.id;
    r.metadata.chunk_type = (i == 0 && has_meta) ? "metadata" : "text";
    r.metadata.chunk_index = static_cast<int>(i);
    r.metadata.filing_scope_id = doc.filing_scope_id;
    records.push_back(std::move(r));
  }
  // Taken now because the records are moved away in the next step.
  const int count = static_cast<int>(records.size());
  try {
    co_await store_->replace_document(coll, doc.id, std::move(records));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    store_->drop_handles();
    logger()->error("ChromaDB-Speicherung fehlgeschlagen fuer {}: {}", doc.id, e.what());
    throw VectorizeError("ChromaDB-Speicherung fehlgeschlagen: " + failure_name(e));
  }
  logger()->info("Dokument {} vektorisiert: {} Chunks", doc.id, count);
  co_return count;
}

// An empty result means that nothing was vectorized, either because no active document was found
// or because of a logged failure. A result of 0 means success for a document without chunks.
boost::asio::awaitable<std::optional<int>> VectorIndex::revectorize_document_safe(std::string doc_id) {
  try {
    // Document and tags are read in one session and handed on together, so vectorize_document
    // needs no second query.
    auto loaded = co_await db_.session(pool_, [&doc_id](db::Session& s) {
      std::optional<std::pair<db::Document, std::vector<std::string>>> out;
      if (auto d = db::find_active_document(s, doc_id)) out.emplace(std::move(*d), read_tag_names(s, doc_id));
      return out;
    });
    if (!loaded) co_return std::nullopt;
    co_return co_await vectorize_document(std::move(loaded->first), std::move(loaded->second));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    logger()->warn("Re-Vektorisierung fuer {} fehlgeschlagen: {}", doc_id, e.what());
  }
  co_return std::nullopt;
}

// Moves chunks to another scope without embedding them again, as the scope lives only in the
// metadata. The result is the number of chunks written; 0 can also mean that the store was
// unreachable or failed.
boost::asio::awaitable<int> VectorIndex::update_scope_metadata(std::vector<std::string> doc_ids,
                                                               std::optional<std::string> new_scope_id) {
  if (doc_ids.empty()) co_return 0;
  try {
    if (!co_await store_->reachable()) {
      logger()->warn("ChromaDB nicht erreichbar — Scope-Metadaten nicht aktualisiert");
      co_return 0;
    }
    const std::string coll = collection();
    auto chunks = co_await store_->get(coll, ChunkFilter::docs(doc_ids));
    if (chunks.empty()) co_return 0;
    // The store writes the whole metadata, so the fields read by get() go back unchanged beside
    // the new scope. An empty scope removes the key, because to_json leaves it out.
    for (auto& c : chunks) c.metadata.filing_scope_id = new_scope_id;
    const int n = static_cast<int>(chunks.size());
    co_await store_->update_metadata(coll, std::move(chunks));
    logger()->info("Scope-Metadaten aktualisiert: {} Chunks, {} Dokumente", n, doc_ids.size());
    co_return n;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    store_->drop_handles();
    logger()->warn("Scope-Metadaten konnten nicht aktualisiert werden: {}", e.what());
  }
  co_return 0;
}

// A store failure is only logged, so the caller cannot tell from the return whether the vectors
// are gone.
boost::asio::awaitable<void> VectorIndex::delete_document_vectors(std::string doc_id) {
  try {
    co_await store_->remove(collection(), ChunkFilter::doc(doc_id));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    store_->drop_handles();
    logger()->warn("Vektoren von Dokument {} konnten nicht geloescht werden: {}", doc_id, e.what());
  }
}

boost::asio::awaitable<std::vector<FoundChunk>> VectorIndex::search_similar_chunks(Embedding query,
                                                                                   std::optional<int> top_k,
                                                                                   std::optional<std::string> scope) {
  // An explicit top_k wins over the configured default.
  const int k = top_k.value_or(settings_.RAG_TOP_K);
  try {
    const std::string coll = collection();
    if (scope) {
      // The query vector is copied here because the fallback below may need it again; the later
      // calls can move it.
      auto found = co_await store_->query(coll, query, k, ChunkFilter::scope(*scope));
      if (!found.empty()) co_return found;
      logger()->info(
          "ChromaDB-Suche mit Scope-Filter leer — Fallback ohne Filter (eventuell alte Chunks ohne "
          "filing_scope_id-Metadata)");
      // The fallback asks for three times as many hits, so k = 5 returns up to 15. They come from
      // all scopes, and a caller must not assume they belong to the requested one.
      co_return co_await store_->query(coll, std::move(query), 3 * k, std::nullopt);
    }
    co_return co_await store_->query(coll, std::move(query), k, std::nullopt);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    store_->drop_handles();
    logger()->error("ChromaDB-Suche fehlgeschlagen: {}", e.what());
  }
  co_return std::vector<FoundChunk>{};
}

// Runs one search per document and keeps its nearest chunk. Results follow the order of doc_ids,
// but documents without a hit are left out, so match them by metadata.doc_id and not by position.
// If one search fails, the chunks already found are dropped and the result is empty.
boost::asio::awaitable<std::vector<FoundChunk>> VectorIndex::best_chunks_for_documents(Embedding query,
                                                                                       std::vector<std::string> doc_ids) {
  std::vector<FoundChunk> out;
  try {
    const std::string coll = collection();
    for (const auto& id : doc_ids) {
      auto found = co_await store_->query(coll, query, 1, ChunkFilter::doc(id));
      if (!found.empty()) out.push_back(std::move(found.front()));
    }
    co_return out;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    store_->drop_handles();
    logger()->warn("Beste Chunks je Dokument nicht ermittelbar: {}", e.what());
  }
  co_return std::vector<FoundChunk>{};
}

// Empty means unknown, 0 means an empty collection. The initial vectorization depends on the
// difference: it retries on the first and starts a rebuild on the second.
boost::asio::awaitable<std::optional<std::int64_t>> VectorIndex::get_collection_count() {
  try {
    if (!co_await store_->reachable()) co_return std::nullopt;
    co_return co_await store_->count(collection());
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    store_->drop_handles();
    logger()->warn("Anzahl der Vektoren nicht ermittelbar: {}", e.what());
  }
  co_return std::nullopt;
}

boost::asio::awaitable<RebuildResult> VectorIndex::vectorize_all_documents(Progress on_progress) {
  // All documents are loaded up front, so the total stays fixed during the run and documents added
  // later are not included.
  auto docs = co_await db_.session(pool_, [](db::Session& s) {
    std::vector<std::pair<db::Document, std::vector<std::string>>> out;
    auto q = s.statement("SELECT * FROM documents WHERE status != 'DELETED' ORDER BY created_at, id");
    while (q.executeStep()) out.emplace_back(db::read_document(q), std::vector<std::string>{});
    for (auto& [d, tags] : out) tags = read_tag_names(s, d.id);
    return out;
  });
  RebuildResult r;
  r.total = static_cast<int>(docs.size());
  if (on_progress) co_await on_progress(0, r.total);
  for (auto& [doc, tags] : docs) {
    // Copied because doc is moved into the call below, while the error message still needs the id.
    const std::string id = doc.id;
    try {
      r.chunks += co_await vectorize_document(std::move(doc), std::move(tags));
    } catch (const VectorizeError& e) {
      ++r.failed;
      logger()->error("Vektorisierung fehlgeschlagen fuer Dokument {}: {}", id, e.what());
    }
    // Failed documents count as processed too, so progress reaches the total: 10 documents with 2
    // failures end at processed 10, failed 2.
    ++r.processed;
    if (on_progress) co_await on_progress(r.processed, r.total);
  }
  logger()->info("Vektor-Rebuild abgeschlossen: {} Dokumente, {} Chunks, {} fehlgeschlagen", r.processed, r.chunks,
                 r.failed);
  co_return r;
}

namespace {

// Adapts VectorIndex to the DocumentVectors interface. Its methods return no outcome, and ordinary
// failures end in the log, so the triggering operation does not fail because of the index. Shared
// ownership keeps the index alive as long as the adapter.
class IndexedDocumentVectors final : public DocumentVectors {
 public:
  explicit IndexedDocumentVectors(std::shared_ptr<VectorIndex> index) : index_(std::move(index)) {}

  boost::asio::awaitable<void> vectorize(std::string document_id) override {
    try {
      auto loaded = co_await index_->database().session(index_->pool(), [&document_id](db::Session& s) {
        std::optional<std::pair<db::Document, std::vector<std::string>>> out;
        if (auto d = db::find_active_document(s, document_id)) out.emplace(std::move(*d), read_tag_names(s, document_id));
        return out;
      });
      // No active document is found under this id, so there is nothing to index and no warning is
      // logged.
      if (!loaded) co_return;
      (void)co_await index_->vectorize_document(std::move(loaded->first), std::move(loaded->second));
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      logger()->warn("Vektorisierung nach Archivierung fehlgeschlagen fuer {}: {}", document_id, e.what());
    }
  }

  boost::asio::awaitable<void> revectorize(std::string document_id) override {
    (void)co_await index_->revectorize_document_safe(std::move(document_id));
  }

  boost::asio::awaitable<void> update_scope(std::string document_id) override {
    // The outer optional tells whether the document row exists, the inner one whether it has a
    // scope. A missing row stops the update, while a null scope is passed on and clears the scope
    // from the chunks.
    std::optional<std::optional<std::string>> scope;
    try {
      scope = co_await index_->database().session(index_->pool(), [&document_id](db::Session& s) {
        std::optional<std::optional<std::string>> out;
        auto q = s.statement("SELECT filing_scope_id FROM documents WHERE id = ?");
        q.bind(1, document_id);
        if (q.executeStep()) out.emplace(db::opt_string(q.getColumn(0)));
        return out;
      });
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      logger()->warn("Scope von Dokument {} nicht lesbar: {}", document_id, e.what());
      co_return;
    }
    if (!scope) co_return;
    std::vector<std::string> ids;
    ids.push_back(document_id);
    (void)co_await index_->update_scope_metadata(std::move(ids), *scope);
  }

  boost::asio::awaitable<void> remove(std::string document_id) override {
    co_await index_->delete_document_vectors(std::move(document_id));
  }

 private:
  std::shared_ptr<VectorIndex> index_;
};

}  // namespace

std::shared_ptr<DocumentVectors> make_document_vectors(std::shared_ptr<VectorIndex> index) {
  return std::make_shared<IndexedDocumentVectors>(std::move(index));
}

}  // namespace ordvena::vector
