#pragma once
// Small vector helpers shared by the stores and the benchmark.
#include <cmath>
#include <cstddef>
#include <vector>

namespace ordvena::vector {

// Scales to length 1; a zero vector stays zero.
inline void normalize(std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum <= 0.0) return;
  const double inv = 1.0 / std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x * inv);
}

// Cosine distance of two vectors of length 1 (or zero): 1 minus their inner product.
inline double cosine_distance_normalized(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0.0;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * b[i];
  return 1.0 - dot;
}

}  // namespace ordvena::vector
