// Integer matrix-vector kernels over Q8_0, Q4_0 and Q4_K blocks: weights
// widened to i16 and multiplied with the INT16 activation by pairwise
// multiply-add (exact in i32), one float fma per 32 values and lane. The
// lane layout and the final lane sum are fixed (see gguf_matvec.hpp) so a
// plain scalar loop reproduces every bit.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "common/f16.hpp"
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

// 32 weights as two i16 halves [0,16) and [16,32) against the block's codes.
inline __m256i dot32(__m256i w_lo, __m256i w_hi, const int16_t* x) {
  const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16));
  return _mm256_add_epi32(_mm256_madd_epi16(w_lo, x0), _mm256_madd_epi16(w_hi, x1));
}

}  // namespace

void matvec_q8_0_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out) {
  constexpr size_t kBytes = 34;
  const size_t nb = cols / 32;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * nb * kBytes;
    __m256 acc = _mm256_setzero_ps();
    for (size_t j = 0; j < nb; ++j) {
      const uint8_t* b = row + j * kBytes;
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
      const __m256i lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(q));
      const __m256i hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(q, 1));
      const __m256i p = dot32(lo, hi, codes + 32 * j);
      const float c = load_f16(b) * scales[j];
      acc = _mm256_fmadd_ps(_mm256_set1_ps(c), _mm256_cvtepi32_ps(p), acc);
    }
    out[r] = lane_sum(acc);
  }
  (void)sums;
}

void matvec_q4_0_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out) {
  // The offset of 8 comes off each widened nibble, so the block's integer
  // sum is exactly sum((q - 8) * x): an all-8 block gives exactly 0.
  constexpr size_t kBytes = 18;
  const size_t nb = cols / 32;
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m256i eight = _mm256_set1_epi16(8);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * nb * kBytes;
    __m256 acc = _mm256_setzero_ps();
    for (size_t j = 0; j < nb; ++j) {
      const uint8_t* b = row + j * kBytes;
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
      const __m256i lo = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_and_si128(q, mask)), eight);
      const __m256i hi = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(q, 4), mask)), eight);
      const __m256i p = dot32(lo, hi, codes + 32 * j);
      const float c = load_f16(b) * scales[j];
      acc = _mm256_fmadd_ps(_mm256_set1_ps(c), _mm256_cvtepi32_ps(p), acc);
    }
    out[r] = lane_sum(acc);
  }
  (void)sums;
}

void matvec_q4_k_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out) {
  constexpr size_t kBytes = 144;
  const size_t nb = cols / 256;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * nb * kBytes;
    __m256 acc = _mm256_setzero_ps();
    float corr = 0.0f;
    for (size_t j = 0; j < nb; ++j) {
      const uint8_t* b = row + j * kBytes;
      const float d = load_f16(b), dmin = load_f16(b + 2);
      const uint8_t* k = b + 4;
      const uint8_t* qs = b + 16;
      const size_t a0 = 8 * j;  // first activation block of this super-block
      for (int p = 0; p < 4; ++p) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * p));
        const __m256i nib[2] = {_mm256_and_si256(q, mask), _mm256_and_si256(_mm256_srli_epi16(q, 4), mask)};
        for (int h = 0; h < 2; ++h) {
          const int t = 2 * p + h;
          uint8_t sc, m;
          k_scale_min(k, t, sc, m);
          const size_t a = a0 + static_cast<size_t>(t);
          const __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(nib[h]));
          const __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(nib[h], 1));
          const __m256i prod = dot32(lo, hi, codes + 32 * a);
          const float c = (d * static_cast<float>(sc)) * scales[a];
          acc = _mm256_fmadd_ps(_mm256_set1_ps(c), _mm256_cvtepi32_ps(prod), acc);
          corr = std::fma((dmin * static_cast<float>(m)) * scales[a], static_cast<float>(sums[a]), corr);
        }
      }
    }
    out[r] = lane_sum(acc) - corr;
  }
}

}  // namespace zelmor
