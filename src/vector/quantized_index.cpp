#include "vector/quantized_index.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace ordvena::vector {

namespace {

// Up to this many searched vectors (8 MB of codes at 1024 dimensions, a fraction of a millisecond)
// are ranked by their codes directly; more pass the sign-bit step first. Below kMinSignBits
// dimensions the sign bits order too coarsely to pick candidates, and the codes are small enough
// to rank them all.
constexpr std::size_t kDirectRank = 8192;
constexpr std::size_t kMinSignBits = 256;
// Candidates the sign-bit step keeps: a share of the searched vectors, but at least a fixed number
// and a multiple of the wanted count. The Hamming order is a rough one, so the share is generous;
// each candidate then costs a scattered read of its 1 KB of codes (about 0.3 us).
constexpr std::size_t kCoarseShare = 32;
constexpr std::size_t kCoarseMin = 1024;
constexpr std::size_t kCoarsePerWanted = 32;

bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

bool cpu_has_popcnt() {
  static const bool yes = __builtin_cpu_supports("popcnt");
  return yes;
}

// Weighted byte sums: out[k] = sum_i w[i] * code_of(k)[i], for the positions listed in `at` or, when
// null, for positions 0..n-1.
__attribute__((target("avx2,fma"))) void score_avx2(const float* w, const std::uint8_t* codes, std::size_t d,
                                                    const std::uint32_t* at, std::size_t n, float* out) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* c = codes + (at ? at[k] : k) * d;
    // Scattered candidates: fetch the one after next while this one is summed.
    if (at && k + 2 < n)
      for (std::size_t line = 0; line < d; line += 64)
        _mm_prefetch(reinterpret_cast<const char*>(codes + at[k + 2] * d + line), _MM_HINT_T0);
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= d; i += 32) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
      const __m128i lo = _mm256_castsi256_si128(b), hi = _mm256_extracti128_si256(b, 1);
      a0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo)), _mm256_loadu_ps(w + i), a0);
      a1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8))), _mm256_loadu_ps(w + i + 8),
                           a1);
      a2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi)), _mm256_loadu_ps(w + i + 16), a2);
      a3 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))), _mm256_loadu_ps(w + i + 24),
                           a3);
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    float sum = _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
    for (; i < d; ++i) sum += w[i] * static_cast<float>(c[i]);
    out[k] = sum;
  }
}

void score_plain(const float* w, const std::uint8_t* codes, std::size_t d, const std::uint32_t* at, std::size_t n,
                 float* out) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* c = codes + (at ? at[k] : k) * d;
    float sum = 0.f;
    for (std::size_t i = 0; i < d; ++i) sum += w[i] * static_cast<float>(c[i]);
    out[k] = sum;
  }
}

// Hamming distances of the query bits to the listed (or all first n) vectors' bits.
__attribute__((target("popcnt"))) void hamming_popcnt(const std::uint64_t* q, const std::uint64_t* bits,
                                                      std::size_t words, const std::uint32_t* at, std::size_t n,
                                                      std::uint16_t* out) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t* b = bits + (at ? at[k] : k) * words;
    int dist = 0;
    for (std::size_t i = 0; i < words; ++i) dist += __builtin_popcountll(q[i] ^ b[i]);
    out[k] = static_cast<std::uint16_t>(dist);
  }
}

// The same with AVX2, for whole 256-bit blocks: bytes counted by nibble lookups, summed per vector.
__attribute__((target("avx2"))) void hamming_avx2(const std::uint64_t* q, const std::uint64_t* bits, std::size_t words,
                                                  const std::uint32_t* at, std::size_t n, std::uint16_t* out) {
  const __m256i table =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const std::size_t blocks = words / 4;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t* b = bits + (at ? at[k] : k) * words;
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t j = 0; j < blocks; ++j) {
      const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q) + j),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b) + j));
      const __m256i cnt = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x, low)),
                                          _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(cnt, _mm256_setzero_si256()));
    }
    const __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    std::uint64_t dist =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(s2)) + static_cast<std::uint64_t>(_mm_extract_epi64(s2, 1));
    for (std::size_t i = blocks * 4; i < words; ++i)
      dist += static_cast<std::uint64_t>(__builtin_popcountll(q[i] ^ b[i]));
    out[k] = static_cast<std::uint16_t>(dist);
  }
}

void hamming_plain(const std::uint64_t* q, const std::uint64_t* bits, std::size_t words, const std::uint32_t* at,
                   std::size_t n, std::uint16_t* out) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t* b = bits + (at ? at[k] : k) * words;
    int dist = 0;
    for (std::size_t i = 0; i < words; ++i) dist += std::popcount(q[i] ^ b[i]);
    out[k] = static_cast<std::uint16_t>(dist);
  }
}

}  // namespace

QuantizedIndex::QuantizedIndex(int dim)
    : dim_(static_cast<std::size_t>(dim)),
      words_((static_cast<std::size_t>(dim) + 63) / 64),
      min_(dim_, 0.f),
      step_(dim_, 0.f),
      inv_step_(dim_, 0.f),
      mean_(dim_, 0.f) {}

void QuantizedIndex::train(const float* data, std::size_t n) {
  if (n == 0) return;
  std::vector<float> lo(data, data + dim_), hi = lo;
  std::vector<double> sum(dim_, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const float* v = data + r * dim_;
    for (std::size_t i = 0; i < dim_; ++i) {
      lo[i] = std::min(lo[i], v[i]);
      hi[i] = std::max(hi[i], v[i]);
      sum[i] += v[i];
    }
  }
  for (std::size_t i = 0; i < dim_; ++i) {
    min_[i] = lo[i];
    step_[i] = (hi[i] - lo[i]) / 255.f;
    inv_step_[i] = step_[i] > 0.f ? 1.f / step_[i] : 0.f;
    mean_[i] = static_cast<float>(sum[i] / static_cast<double>(n));
  }
  trained_on_ = n;
}

void QuantizedIndex::reserve(std::size_t n) {
  codes_.reserve(n * dim_);
  bits_.reserve(n * words_);
}

void QuantizedIndex::encode(const float* v, std::uint8_t* code, std::uint64_t* bits) const {
  // Plain loops the compiler vectorises: clamp, then round half up (the value is not negative).
  for (std::size_t i = 0; i < dim_; ++i) {
    float x = (v[i] - min_[i]) * inv_step_[i];
    x = x < 0.f ? 0.f : (x > 255.f ? 255.f : x);
    code[i] = static_cast<std::uint8_t>(static_cast<int>(x + 0.5f));
  }
  for (std::size_t w = 0; w < words_; ++w) {
    std::uint64_t word = 0;
    const std::size_t end = std::min(dim_, (w + 1) * 64);
    for (std::size_t i = w * 64; i < end; ++i) word |= static_cast<std::uint64_t>(v[i] > mean_[i]) << (i - w * 64);
    bits[w] = word;
  }
}

void QuantizedIndex::add(const float* v) {
  codes_.resize((count_ + 1) * dim_);
  bits_.resize((count_ + 1) * words_);
  encode(v, codes_.data() + count_ * dim_, bits_.data() + count_ * words_);
  ++count_;
}

void QuantizedIndex::set(std::size_t pos, const float* v) {
  encode(v, codes_.data() + pos * dim_, bits_.data() + pos * words_);
}

void QuantizedIndex::remove(const std::vector<bool>& gone) {
  std::size_t kept = 0;
  for (std::size_t p = 0; p < count_; ++p) {
    if (p < gone.size() && gone[p]) continue;
    if (kept != p) {
      std::memmove(codes_.data() + kept * dim_, codes_.data() + p * dim_, dim_);
      std::memmove(bits_.data() + kept * words_, bits_.data() + p * words_, words_ * sizeof(std::uint64_t));
    }
    ++kept;
  }
  count_ = kept;
  codes_.resize(count_ * dim_);
  bits_.resize(count_ * words_);
}

std::vector<std::uint32_t> QuantizedIndex::candidates(const float* query, std::size_t want,
                                                      const std::vector<std::uint32_t>* members) const {
  const std::size_t searched = members ? members->size() : count_;
  want = std::min(want, searched);
  if (want == 0 || trained_on_ == 0) return {};

  // The code's inner product is sum q_i (min_i + step_i c_i): the min part is the same for every
  // vector, so ranking needs the byte sum weighted by q_i step_i only.
  std::vector<float> weight(dim_);
  for (std::size_t i = 0; i < dim_; ++i) weight[i] = query[i] * step_[i];
  auto score = cpu_has_avx2() ? score_avx2 : score_plain;

  // The positions to rank by code: all searched ones, or the nearest by Hamming distance.
  std::vector<std::uint32_t> pool;
  const std::uint32_t* at = members ? members->data() : nullptr;
  std::size_t pooled = searched;
  const std::size_t coarse = std::max({kCoarseMin, searched / kCoarseShare, want * kCoarsePerWanted});
  if (searched > kDirectRank && dim_ >= kMinSignBits && coarse < searched) {
    std::vector<std::uint64_t> qbits(words_, 0);
    for (std::size_t i = 0; i < dim_; ++i)
      if (query[i] > mean_[i]) qbits[i / 64] |= std::uint64_t{1} << (i % 64);
    std::vector<std::uint16_t> dist(searched);
    auto hamming = cpu_has_avx2() && cpu_has_popcnt() ? hamming_avx2
                   : cpu_has_popcnt()                 ? hamming_popcnt
                                                      : hamming_plain;
    hamming(qbits.data(), bits_.data(), words_, at, searched, dist.data());
    // The distance below which fewer than `coarse` vectors lie; ties at it fill up the rest.
    std::vector<std::uint32_t> histogram(dim_ + 2, 0);
    for (auto d : dist) ++histogram[d];
    std::size_t below = 0, cut = 0;
    while (below + histogram[cut] < coarse) below += histogram[cut++];
    std::size_t at_cut = coarse - below;
    pool.reserve(coarse);
    for (std::size_t k = 0; k < searched; ++k)
      if (dist[k] < cut || (dist[k] == cut && at_cut > 0 && at_cut--))
        pool.push_back(at ? at[k] : static_cast<std::uint32_t>(k));
    at = pool.data();
    pooled = pool.size();
  }

  std::vector<float> scores(pooled);
  score(weight.data(), codes_.data(), dim_, at, pooled, scores.data());
  std::vector<std::uint32_t> order(pooled);
  for (std::size_t k = 0; k < pooled; ++k) order[k] = static_cast<std::uint32_t>(k);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(want), order.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; });
  std::vector<std::uint32_t> out(want);
  for (std::size_t k = 0; k < want; ++k) out[k] = at ? at[order[k]] : order[k];
  return out;
}

}  // namespace ordvena::vector
