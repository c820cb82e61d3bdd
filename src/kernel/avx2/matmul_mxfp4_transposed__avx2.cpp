// MXFP4 transposed range kernel: up to TILE_N columns of one product over
// E2M1 codes with E8M0 block scales (layout in mxfp4_block.hpp).
//
// Per block of 32 inputs (four word rows) every column's products are summed
// exactly in i32 (codes looked up as twice their value), then folded into the
// f32 result once: fused multiply-add by act_scale * half factor for columns
// in blocks of 8, the unfused step for the last (< 8) columns of the range.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/avx2/mxfp4_planes__avx2.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/mxfp4_block.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::avx2 {
namespace {

// One block's rows front to back, each across the whole range width, so a
// tile is read as one address-ordered stream; the first three rows' sums
// wait in iacc (L1), the last row's pass folds them into the results.
void mxfp4_block_rows(const uint32_t* w, size_t stride, const int32_t* pair, size_t full, int32_t* iacc, float ascale_f,
                const uint8_t* wscale, float* result) {
  const __m256i lut = simd::mxfp4_lut();
  const __m256 ascale = _mm256_set1_ps(ascale_f);
  for (size_t r = 0; r < kMxfp4WordRows; ++r, w += stride, pair += 4) {
    __m256i b[4];
    for (int i = 0; i < 4; ++i) b[i] = _mm256_set1_epi32(pair[i]);
    const uint32_t* ahead = w + kMxfp4WordRows * stride;
    for (size_t c = 0; c < full; c += 8) {
      if (c % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(ahead + c), _MM_HINT_T0);
      __m256i v[4];
      simd::mxfp4_planes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c)), lut, v);
      __m256i s = simd::mxfp4_dot(v, b);
      auto* slot = reinterpret_cast<__m256i*>(iacc + c);
      if (r > 0) s = _mm256_add_epi32(s, _mm256_load_si256(slot));
      if (r + 1 < kMxfp4WordRows) {
        _mm256_store_si256(slot, s);
      } else {
        simd::mxfp4_fold(s, ascale, wscale + c, result + c);
      }
    }
  }
}

}  // namespace

void mxfp4_range(const uint32_t* packed, const uint8_t* scales, const int16_t* act, const float* act_scales,
                 float* out, size_t k, size_t n, size_t n_start, size_t n_count, size_t group_size) {
  std::fill_n(out, n_count, 0.0f);
  const size_t blocks = k / group_size * (group_size / kMxfp4Block);
  if (blocks == 0 || n_count == 0) return;
  const size_t per_group = group_size / kMxfp4Block;

  alignas(32) float result[TILE_N] = {};
  alignas(64) int32_t iacc[TILE_N];     // [TILE_N] partial block sums
  alignas(16) int32_t pairs[kMxfp4WordRows * 4];  // [row][4] activation pairs of one block
  const size_t full = n_count / 8 * 8;
  const uint32_t* wbase = packed + n_start;
  const uint8_t* sbase = scales + n_start;

  for (size_t blk = 0; blk < blocks; ++blk) {
    simd::stage_pairs(act + kMxfp4Block * blk, kMxfp4WordRows, pairs);
    const float ascale = act_scales[blk / per_group];
    const uint8_t* wscale = sbase + blk * n;
    if (full) mxfp4_block_rows(wbase + kMxfp4WordRows * blk * n, n, pairs, full, iacc, ascale, wscale, result);
    // Last columns of the range, one at a time: exact block sum, unfused update.
    for (size_t c = full; c < n_count; ++c) {
      const int32_t acc = mxfp4::block_sum(wbase, n, c, act, blk);
      result[c] = range_tail::fold_unfused(result[c], mxfp4::half_factor(wscale[c]), ascale, acc);
    }
  }
  std::memcpy(out, result, n_count * sizeof(float));
}

}  // namespace zelmor::avx2
