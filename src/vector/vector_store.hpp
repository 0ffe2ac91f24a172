#pragma once
// The collection operations the vector index needs, behind one interface with two back ends: the
// Chroma server's HTTP API and the embedded store (SQLite record + an in-memory index of 8-bit codes
// and sign bits).
//
// Every collection uses cosine distance. Operations are coroutines: the HTTP store talks to the server
// without blocking, the embedded store hands its work to the worker pool. Failures throw
// VectorStoreError (or the transport's error); the caller decides what a failure means.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace ordvena::vector {

class VectorStoreError : public std::runtime_error {
 public:
  // `name` is a short failure name for messages ("ChromaHttpError", "EmbeddedStoreError", ...).
  VectorStoreError(std::string name, const std::string& what) : std::runtime_error(what), name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// The metadata of one chunk.
struct ChunkMeta {
  std::string doc_id;
  std::string chunk_type = "text";  // "metadata" or "text"
  int chunk_index = 0;
  std::optional<std::string> filing_scope_id;

  // {"doc_id", "chunk_type", "chunk_index"[, "filing_scope_id"]}
  [[nodiscard]] Json to_json() const;
  // Reads the keys above; missing ones keep their defaults.
  [[nodiscard]] static ChunkMeta from_json(const Json& j);
  friend bool operator==(const ChunkMeta&, const ChunkMeta&) = default;
};

struct ChunkRecord {
  std::string id;
  std::vector<float> embedding;
  std::string document;
  ChunkMeta metadata;
};

// A stored chunk as get() returns it (no vector, no text).
struct StoredChunk {
  std::string id;
  ChunkMeta metadata;
};

// A chunk found by query(): nearest first, distance = cosine distance.
struct FoundChunk {
  std::string id;
  std::string document;
  double distance = 0.0;
  ChunkMeta metadata;
};

// The metadata filters in use.
struct ChunkFilter {
  enum class Kind { DocIdEquals, DocIdWithChunkIndexFrom, DocIdIn, ScopeEquals };
  Kind kind = Kind::DocIdEquals;
  std::vector<std::string> values;  // one doc id or scope id, or the list for DocIdIn
  int min_chunk_index = 0;

  static ChunkFilter doc(std::string doc_id) { return {Kind::DocIdEquals, {std::move(doc_id)}, 0}; }
  static ChunkFilter doc_from(std::string doc_id, int from) {
    return {Kind::DocIdWithChunkIndexFrom, {std::move(doc_id)}, from};
  }
  static ChunkFilter docs(std::vector<std::string> ids) { return {Kind::DocIdIn, std::move(ids), 0}; }
  static ChunkFilter scope(std::string scope_id) { return {Kind::ScopeEquals, {std::move(scope_id)}, 0}; }

  [[nodiscard]] bool matches(const ChunkMeta& m) const;
};

class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // "embedded:<folder>" or "http:<host>:<port>": which store this is (for logs).
  [[nodiscard]] virtual std::string identity() const = 0;
  // Whether the store can be used now. Never throws.
  virtual boost::asio::awaitable<bool> reachable() = 0;

  // Records with an existing id are replaced. Creates the collection on first use.
  virtual boost::asio::awaitable<void> upsert(std::string collection, std::vector<ChunkRecord> records) = 0;
  virtual boost::asio::awaitable<void> remove(std::string collection, ChunkFilter filter) = 0;
  // The n nearest records to `query`, optionally restricted by a filter.
  virtual boost::asio::awaitable<std::vector<FoundChunk>> query(std::string collection, std::vector<float> query,
                                                                int n, std::optional<ChunkFilter> filter) = 0;
  virtual boost::asio::awaitable<std::vector<StoredChunk>> get(std::string collection, ChunkFilter filter) = 0;
  // Writes the whole metadata of each listed record (keys left out are removed).
  virtual boost::asio::awaitable<void> update_metadata(std::string collection, std::vector<StoredChunk> records) = 0;
  virtual boost::asio::awaitable<std::int64_t> count(std::string collection) = 0;

  // Replaces all chunks of one document: the new records are upserted, then the document's records
  // with a chunk index at or beyond the new count are removed. At no moment is the document without
  // records. The embedded store does both in one transaction.
  virtual boost::asio::awaitable<void> replace_document(std::string collection, std::string doc_id,
                                                        std::vector<ChunkRecord> records);

  // Forgets cached clients and collection handles; the next call reconnects.
  virtual void drop_handles() = 0;
};

}  // namespace ordvena::vector
