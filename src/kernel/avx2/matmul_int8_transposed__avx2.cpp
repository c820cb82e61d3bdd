// INT8 transposed range kernel: up to TILE_N columns of one product.
//
// Two consecutive input rows k, k+1 are interleaved byte-wise, sign-extended to
// 16-bit (w_k, w_k+1) pairs per column, and multiplied by the activation pair
// (a_k, a_k+1) with vpmaddwd: one 32-bit lane per column, integer only until
// the once-per-group scale.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int8_blocks__avx2.hpp"
#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::avx2 {
namespace {

using simd::act_pair;
using simd::fold;
using simd::int8_block;

// 32 columns: acc[0..3] = columns 0-7, 8-15, 16-23, 24-31 of w (row k of the group's first pair).
// The same columns `pf` bytes ahead (the next group) are prefetched as we go:
// the column-strip order defeats the hardware prefetchers otherwise.
inline void int8_quad(const int8_t* w, size_t stride, const int16_t* a, size_t rows, size_t pf, const char* seq,
                      __m256i* acc) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t k = 0; k < rows; k += 2) {
    const __m256i b = act_pair(a + k);
    if (seq) {
      _mm_prefetch(seq + 32 * k, _MM_HINT_T1);
    } else {
      _mm_prefetch(reinterpret_cast<const char*>(w + k * stride + pf), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(w + (k + 1) * stride + pf), _MM_HINT_T0);
    }
    // 16-byte halves interleaved with xmm unpacks: no lane extracts, which
    // cost a shuffle slot each on cores that split ymm operations.
    const int8_t* wk = w + k * stride;
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wk));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wk + 16));
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wk + stride));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wk + stride + 16));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, y0)), b));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x0, y0)), b));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x1, y1)), b));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x1, y1)), b));
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

}  // namespace

void int8_range(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                float* out, size_t k, size_t n, size_t n_start, size_t n_count, size_t group_size) {
  std::fill_n(out, n_count, 0.0f);
  const size_t groups = k / group_size;
  if (groups == 0 || n_count == 0) return;

  alignas(32) float result[TILE_N] = {};
  const size_t full = n_count / 8 * 8;
  const size_t quads = n_count / 32 * 32;
  const int8_t* wbase = reinterpret_cast<const int8_t*>(packed) + n_start;
  const uint16_t* sbase = scales + n_start;

  for (size_t g = 0; g < groups; ++g) {
    const int8_t* w = wbase + g * group_size * n;
    const int16_t* a = act + g * group_size;
    const uint16_t* ws = sbase + g * n;
    const __m256 ascale = _mm256_set1_ps(act_scales[g]);
    const size_t pf = g + 1 < groups ? group_size * n : 0;
    // A range spanning whole rows (a full tile) reads its next group as one
    // contiguous block: the quads sweep it once in address order, which the
    // hardware stream prefetchers then follow.
    const char* seq = (pf && n_count == n && quads == n_count) ? reinterpret_cast<const char*>(w + pf) : nullptr;
    size_t c = 0;
    for (; c < quads; c += 32) {
      __m256i acc[4];
      int8_quad(w + c, n, a, group_size, pf, seq ? seq + (c / 32) * group_size * 32 : nullptr, acc);
      for (int j = 0; j < 4; ++j) fold(acc[j], ascale, ws + c + 8 * j, result + c + 8 * j);
    }
    for (; c < full; c += 8) fold(int8_block(w + c, n, a, group_size), ascale, ws + c, result + c);
    // Last columns of the range, one at a time: exact group sum, unfused update.
    for (; c < n_count; ++c) {
      result[c] = range_tail::fold_unfused(result[c], ws[c], act_scales[g], range_tail::int8_group_sum(w, n, c, a, group_size));
    }
  }
  std::memcpy(out, result, n_count * sizeof(float));
}

}  // namespace zelmor::avx2
