// MXFP4 transposed range kernel for a batch of activations: one pass over the
// weights of up to TILE_N columns computes every activation's outputs.
//
// Each 8-column word vector is decoded into its four value planes once and
// multiplied against every activation's broadcast pairs; per activation the
// block sum stays in one register across the block's four rows. Exact i32
// block sums and the one-activation kernel's fold per column, so each output
// matches mxfp4_range on that activation bit for bit.
#include <immintrin.h>

#include <algorithm>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/avx2/mxfp4_planes__avx2.hpp"
#include "kernel/batch_width.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/mxfp4_block.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::avx2 {
namespace {

template <int B>
void mxfp4_batch(const uint32_t* packed, const uint8_t* scales, const int16_t* const* acts,
                 const float* const* act_scales, float* const* outs, size_t k, size_t n, size_t n_start,
                 size_t n_count, size_t group_size) {
  const size_t per_group = group_size / kMxfp4Block;
  const size_t blocks = k / group_size * per_group;
  alignas(32) float result[B][TILE_N] = {};
  alignas(16) int32_t pairs[kMxfp4WordRows * 4];  // [row][4] activation pairs of one activation
  __m256i bpairs[B][kMxfp4WordRows * 4];          // [B][row][4] the same, broadcast
  const size_t full = n_count / 8 * 8;
  const uint32_t* wbase = packed + n_start;
  const uint8_t* sbase = scales + n_start;
  const __m256i lut = simd::mxfp4_lut();

  for (size_t blk = 0; blk < blocks; ++blk) {
    __m256 ascale[B];
    for (int b = 0; b < B; ++b) {
      simd::stage_pairs(acts[b] + kMxfp4Block * blk, kMxfp4WordRows, pairs);
      for (size_t i = 0; i < kMxfp4WordRows * 4; ++i) bpairs[b][i] = _mm256_set1_epi32(pairs[i]);
      ascale[b] = _mm256_set1_ps(act_scales[b][blk / per_group]);
    }
    const uint32_t* w = wbase + kMxfp4WordRows * blk * n;
    const uint8_t* wscale = sbase + blk * n;
    for (size_t c = 0; c < full; c += 8) {
      __m256i acc[B];
      for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_si256();
      for (size_t r = 0; r < kMxfp4WordRows; ++r) {
        const uint32_t* row = w + r * n + c;
        // The same row of the next block: the column-strip walk hides the
        // stream from the hardware prefetchers.
        if (c % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(row + kMxfp4WordRows * n), _MM_HINT_T0);
        __m256i v[4];
        simd::mxfp4_planes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), lut, v);
        for (int b = 0; b < B; ++b) acc[b] = _mm256_add_epi32(acc[b], simd::mxfp4_dot(v, bpairs[b] + 4 * r));
      }
      for (int b = 0; b < B; ++b) simd::mxfp4_fold(acc[b], ascale[b], wscale + c, result[b] + c);
    }
    // Last columns of the range, one at a time: exact block sum, unfused update.
    for (size_t c = full; c < n_count; ++c) {
      const float hf = mxfp4::half_factor(wscale[c]);
      for (int b = 0; b < B; ++b) {
        const int32_t acc = mxfp4::block_sum(wbase, n, c, acts[b], blk);
        result[b][c] = range_tail::fold_unfused(result[b][c], hf, act_scales[b][blk / per_group], acc);
      }
    }
  }
  for (int b = 0; b < B; ++b) std::copy_n(result[b], n_count, outs[b]);
}

}  // namespace

void mxfp4_range_batch(const uint32_t* packed, const uint8_t* scales, const int16_t* const* acts,
                       const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n,
                       size_t n_start, size_t n_count, size_t group_size) {
  batch_width::run(
      batch, [&] { mxfp4_range(packed, scales, acts[0], act_scales[0], outs[0], k, n, n_start, n_count, group_size); },
      [&](auto b) { mxfp4_batch<b.value>(packed, scales, acts, act_scales, outs, k, n, n_start, n_count, group_size); });
}

}  // namespace zelmor::avx2
