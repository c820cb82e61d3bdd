// Integer matrix-vector kernels over Q8_0, Q4_0 and Q4_K blocks: weights
// widened to i16 and multiplied with the INT16 activation by pairwise
// multiply-add (exact in i32), one float fma per 32 values and lane. The
// lane layout, the two accumulators and the final sums are fixed (see
// gguf_matvec.hpp) so a plain scalar loop reproduces every bit.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "gguf/dequant_blocks.hpp"
#include "gguf_kernels/gguf_matvec.hpp"

namespace zelmor {
namespace {

// ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7))
inline float lane_sum(__m256 v) {
  const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
  return _mm_cvtss_f32(_mm_add_ss(b, _mm_shuffle_ps(b, b, 1)));
}

inline float half(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// 32 weights as two i16 halves [0,16) and [16,32) against the block's codes:
// lane l = w[2l]x[2l] + w[2l+1]x[2l+1] + w[16+2l]x[16+2l] + w[17+2l]x[17+2l].
inline __m256 dot32(__m256i w_lo, __m256i w_hi, const int16_t* x) {
  const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16));
  return _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_madd_epi16(w_lo, x0), _mm256_madd_epi16(w_hi, x1)));
}

// Q8_0 and Q4_0 share the row walk: block j goes to accumulator j % 2
// (unrolled by hand: an indexed accumulator array would live in memory).
template <typename Widen>
inline __m256 block_term(const uint8_t* b, const int16_t* x, float s, Widen& widen, __m256 acc) {
  __m256i lo, hi;
  widen(b + 2, lo, hi);
  return _mm256_fmadd_ps(_mm256_set1_ps(half(b) * s), dot32(lo, hi, x), acc);
}

template <typename Widen>
void matvec_32(const uint8_t* w, size_t block_bytes, const int16_t* codes, const float* scales, size_t rows,
               size_t cols, float* out, Widen widen) {
  const size_t nb = cols / 32;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * nb * block_bytes;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    size_t j = 0;
    for (; j + 2 <= nb; j += 2) {
      acc0 = block_term(row + j * block_bytes, codes + 32 * j, scales[j], widen, acc0);
      acc1 = block_term(row + (j + 1) * block_bytes, codes + 32 * (j + 1), scales[j + 1], widen, acc1);
    }
    if (j < nb) acc0 = block_term(row + j * block_bytes, codes + 32 * j, scales[j], widen, acc0);
    out[r] = lane_sum(_mm256_add_ps(acc0, acc1));
  }
}

}  // namespace

void matvec_q8_0_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out) {
  matvec_32(w, 34, codes, scales, rows, cols, out, [](const uint8_t* q, __m256i& lo, __m256i& hi) {
    lo = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    hi = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
  });
  (void)sums;
}

void matvec_q4_0_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out) {
  // The offset of 8 comes off each widened nibble, so the block's integer
  // sum is exactly sum((q - 8) * x): an all-8 block gives exactly 0.
  const __m256i mask = _mm256_set1_epi16(0x0F), eight = _mm256_set1_epi16(8);
  matvec_32(w, 18, codes, scales, rows, cols, out, [&](const uint8_t* q, __m256i& lo, __m256i& hi) {
    const __m256i bytes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    lo = _mm256_sub_epi16(_mm256_and_si256(bytes, mask), eight);
    hi = _mm256_sub_epi16(_mm256_srli_epi16(bytes, 4), eight);
  });
  (void)sums;
}

void matvec_q4_k_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out) {
  constexpr size_t kBytes = 144;
  const size_t nb = cols / 256;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  alignas(32) float coef[8];
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * nb * kBytes;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 corr = _mm256_setzero_ps();
    for (size_t j = 0; j < nb; ++j) {
      const uint8_t* b = row + j * kBytes;
      alignas(8) uint8_t sc[8], m[8];
      for (int t = 0; t < 8; ++t) k_scale_min(b + 4, t, sc[t], m[t]);
      const __m256 sc_f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc))));
      const __m256 m_f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m))));
      const __m256 s = _mm256_loadu_ps(scales + 8 * j);  // the eight sub-blocks' activation scales
      const __m256 sum = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 8 * j)));
      // Lane t: (d * sc_t) * s_t, and the minimum term (dmin * m_t) * s_t * S_t.
      _mm256_store_ps(coef, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(half(b)), sc_f), s));
      corr = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(half(b + 2)), m_f), s), sum, corr);
      const uint8_t* qs = b + 16;
      const int16_t* x = codes + 256 * j;
      for (int p = 0; p < 4; ++p) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * p));
        const __m256i even = _mm256_and_si256(q, mask), odd = _mm256_and_si256(_mm256_srli_epi16(q, 4), mask);
        acc0 = _mm256_fmadd_ps(_mm256_broadcast_ss(coef + 2 * p),
                               dot32(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(even)),
                                     _mm256_cvtepu8_epi16(_mm256_extracti128_si256(even, 1)), x + 64 * p),
                               acc0);
        acc1 = _mm256_fmadd_ps(_mm256_broadcast_ss(coef + 2 * p + 1),
                               dot32(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(odd)),
                                     _mm256_cvtepu8_epi16(_mm256_extracti128_si256(odd, 1)), x + 64 * p + 32),
                               acc1);
      }
    }
    out[r] = lane_sum(_mm256_add_ps(acc0, acc1)) - lane_sum(corr);
  }
}

}  // namespace zelmor
