#pragma once
// The in-memory search index of one collection of the embedded store: every vector kept twice in
// compressed form, positions counted from 0 in insertion order.
//
// - 8-bit codes: each dimension mapped linearly from its learnt [min, max] to 0..255 (a quarter of
//   the plain vectors' memory). The inner product of a query with a code is a weighted sum of its
//   bytes, computed with AVX2 where the processor has it.
// - sign bits: one bit per dimension, set where the vector lies above the learnt mean (1/32 of the
//   plain memory). Their Hamming distance to the query's bits orders vectors roughly by angle.
//
// A large collection is searched in two steps: the Hamming distance over all bits picks a generous
// share of candidates, which the 8-bit codes rank. A small one (or a small scope) is ranked by its
// codes directly. Callers rank the best few again by their exact vectors.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ordvena::vector {

class QuantizedIndex {
 public:
  explicit QuantizedIndex(int dim);

  [[nodiscard]] int dim() const noexcept { return static_cast<int>(dim_); }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  // Number of vectors the ranges were learnt from; 0 before the first training.
  [[nodiscard]] std::size_t trained_on() const noexcept { return trained_on_; }

  // Learns each dimension's range and mean from n vectors (row after row). Values outside the range
  // are clamped when encoded.
  void train(const float* data, std::size_t n);
  void reserve(std::size_t n);
  // Appends a vector at position size(). Requires training.
  void add(const float* v);
  // Replaces the vector at a position.
  void set(std::size_t pos, const float* v);
  // Drops the marked positions; the rest move up in order.
  void remove(const std::vector<bool>& gone);

  // Up to `want` positions, best first by the 8-bit inner product with the (normalised) query,
  // among `members` (positions, ascending) or, when null, among all vectors.
  [[nodiscard]] std::vector<std::uint32_t> candidates(const float* query, std::size_t want,
                                                      const std::vector<std::uint32_t>* members) const;

 private:
  void encode(const float* v, std::uint8_t* code, std::uint64_t* bits) const;

  std::size_t dim_;
  std::size_t words_;  // 64-bit words of sign bits per vector
  std::size_t count_ = 0;
  std::size_t trained_on_ = 0;
  std::vector<float> min_, step_, inv_step_, mean_;
  std::vector<std::uint8_t> codes_;
  std::vector<std::uint64_t> bits_;
};

}  // namespace ordvena::vector
