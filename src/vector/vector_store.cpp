/*
 * Converts chunk metadata to and from JSON, evaluates chunk filters in memory, and supplies the
 * default way to replace a document's chunks.
 */
#include "vector/vector_store.hpp"

#include <algorithm>

namespace ordvena::vector {

Json ChunkMeta::to_json() const {
  Json j = {{"doc_id", doc_id}, {"chunk_type", chunk_type}, {"chunk_index", chunk_index}};
  if (filing_scope_id) j["filing_scope_id"] = *filing_scope_id;
  return j;
}

// A key of the wrong type is treated like a missing one, and a non-object yields all defaults.
ChunkMeta ChunkMeta::from_json(const Json& j) {
  ChunkMeta m;
  if (!j.is_object()) return m;
  if (auto it = j.find("doc_id"); it != j.end() && it->is_string()) m.doc_id = it->get<std::string>();
  if (auto it = j.find("chunk_type"); it != j.end() && it->is_string()) m.chunk_type = it->get<std::string>();
  if (auto it = j.find("chunk_index"); it != j.end() && it->is_number()) m.chunk_index = it->get<int>();
  if (auto it = j.find("filing_scope_id"); it != j.end() && it->is_string())
    m.filing_scope_id = it->get<std::string>();
  return m;
}

bool ChunkFilter::matches(const ChunkMeta& m) const {
  const std::string first = values.empty() ? std::string() : values.front();
  switch (kind) {
    case Kind::DocIdEquals:
      return m.doc_id == first;
    case Kind::DocIdWithChunkIndexFrom:
      return m.doc_id == first && m.chunk_index >= min_chunk_index;
    case Kind::DocIdIn:
      // An empty list matches no chunk.
      return std::find(values.begin(), values.end(), m.doc_id) != values.end();
    case Kind::ScopeEquals:
      return m.filing_scope_id && *m.filing_scope_id == first;
  }
  return false;
}

boost::asio::awaitable<void> VectorStore::replace_document(std::string collection, std::string doc_id,
                                                           std::vector<ChunkRecord> records) {
  const int count = static_cast<int>(records.size());
  // Writing comes before removing so the document never lacks records. If it shrinks from 5 chunks
  // to 3, indexes 0 to 2 are overwritten and 3 and 4 removed. This needs records numbered from 0
  // without gaps.
  co_await upsert(collection, std::move(records));
  co_await remove(collection, ChunkFilter::doc_from(doc_id, count));
}

}  // namespace ordvena::vector
