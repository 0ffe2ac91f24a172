#pragma once
// Deterministic test vectors and chunk records.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "run_coro.hpp"
#include "vector/vector_store.hpp"

namespace ordvena::vector {

inline constexpr int kTestDimension = 16;

// A fixed pseudo-random vector per (document, chunk, salt).
inline std::vector<float> seeded_vector(const std::string& doc, int chunk, const std::string& salt = "",
                                        int dim = kTestDimension) {
  std::seed_seq seq(doc.begin(), doc.end());
  std::mt19937 base(seq);
  std::uint32_t s = base() ^ static_cast<std::uint32_t>(chunk * 7919);
  for (char c : salt) s = s * 31u + static_cast<unsigned char>(c);
  std::mt19937 gen(s);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(dim));
  for (auto& x : v) x = dist(gen);
  return v;
}

// Chunks 0..n-1 of a document (chunk 0 is the metadata chunk), texts "Text <doc> <i>[ <salt>]".
inline std::vector<ChunkRecord> doc_chunks(const std::string& doc, int n, const std::optional<std::string>& scope,
                                           const std::string& salt = "", int dim = kTestDimension) {
  std::vector<ChunkRecord> out;
  for (int i = 0; i < n; ++i) {
    ChunkRecord r;
    r.id = doc + "_chunk_" + std::to_string(i);
    r.embedding = seeded_vector(doc, i, salt, dim);
    r.document = "Text " + doc + " " + std::to_string(i) + (salt.empty() ? "" : " " + salt);
    r.metadata = ChunkMeta{doc, i == 0 ? "metadata" : "text", i, scope};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ordvena::vector
