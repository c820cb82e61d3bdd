// INT8 transposed range kernel: up to TILE_N columns of one product.
//
// Two consecutive input rows k, k+1 are paired per column into 16-bit
// (w_k, w_k+1) lanes and multiplied by the activation pair (a_k, a_k+1) with
// vpmaddwd: one 32-bit lane per column, integer only until the once-per-group
// scale. The 32-column strips pair rows with in-lane unpacks of the bytes
// flipped to w + 128 (zero-extended, no sign-extension shuffles) and take
// 128 * sum(a) off once per group: the wrapped i32 sums are the same as the
// signed ones, bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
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

// 32 columns: acc[0..3] = columns 0-7, 8-15, 16-23, 24-31 of w (row k of the group's first pair),
// each holding sum(a * (w + 128)).
// The same columns `pf` bytes ahead (the next group) are prefetched as we go:
// the column-strip order defeats the hardware prefetchers otherwise.
inline void int8_quad(const int8_t* w, size_t stride, const int16_t* a, size_t rows, size_t pf, const char* seq,
                      __m256i* acc) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  // Lane order of the unpacks: a0 = columns 0-3|16-19, a1 = 4-7|20-23, a2 = 8-11|24-27, a3 = 12-15|28-31.
  __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
  for (size_t k = 0; k < rows; k += 2) {
    const __m256i b = act_pair(a + k);
    if (seq) {
      // Into L1: cold tiles run 4-7% faster than with the next group staged in L2.
      _mm_prefetch(seq + 32 * k, _MM_HINT_T0);
    } else {
      _mm_prefetch(reinterpret_cast<const char*>(w + k * stride + pf), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(w + (k + 1) * stride + pf), _MM_HINT_T0);
    }
    // Sign extension of 32 columns is a cross-lane shuffle that, on cores
    // splitting ymm operations, costs as much as the multiply it feeds;
    // unpacking w + 128 against zero stays within 128-bit lanes.
    const int8_t* wk = w + k * stride;
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wk)), flip);
    const __m256i y = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wk + stride)), flip);
    const __m256i lo = _mm256_unpacklo_epi8(x, y);
    const __m256i hi = _mm256_unpackhi_epi8(x, y);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), b));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), b));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), b));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), b));
  }
  acc[0] = _mm256_permute2x128_si256(a0, a1, 0x20);
  acc[1] = _mm256_permute2x128_si256(a2, a3, 0x20);
  acc[2] = _mm256_permute2x128_si256(a0, a1, 0x31);
  acc[3] = _mm256_permute2x128_si256(a2, a3, 0x31);
}

// 128 * sum(a) over a group, wrapping like the column sums it is taken from.
inline __m256i flip_offset(const int16_t* a, size_t rows) {
  uint32_t s = 0;
  for (size_t k = 0; k < rows; ++k) s += static_cast<uint32_t>(a[k]);
  return _mm256_set1_epi32(static_cast<int>(s << 7));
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
    // hardware stream prefetchers then follow. The last group sweeps what
    // follows the tile, in the tiled layout the next tile's first group, which
    // would otherwise start cold (a prefetch past a buffer's end never faults).
    const char* seq = (n_count == n && quads == n_count) ? reinterpret_cast<const char*>(w + group_size * n) : nullptr;
    const __m256i offset = quads ? flip_offset(a, group_size) : _mm256_setzero_si256();
    size_t c = 0;
    for (; c < quads; c += 32) {
      __m256i acc[4];
      int8_quad(w + c, n, a, group_size, pf, seq ? seq + (c / 32) * group_size * 32 : nullptr, acc);
      for (int j = 0; j < 4; ++j) fold(_mm256_sub_epi32(acc[j], offset), ascale, ws + c + 8 * j, result + c + 8 * j);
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
