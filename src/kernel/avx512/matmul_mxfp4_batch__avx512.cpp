// MXFP4 transposed range kernel for a batch of activations with AVX-512 VNNI.
//
// The AVX2 batch kernel's column-strip walk with 16 columns per zmm: each word
// vector is decoded into its value planes once and vpdpwssd adds every
// activation's products; an 8-column remainder takes the AVX2 form. Exact
// block sums and the same per-column fold: each output matches the
// one-activation kernels bit for bit.
#include <algorithm>

#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx2/mxfp4_planes__avx2.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"
#include "kernel/avx512/mxfp4_planes__avx512.hpp"
#include "kernel/batch_width.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/mxfp4_block.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

template <int B>
void mxfp4_batch(const uint32_t* packed, const uint8_t* scales, const int16_t* const* acts,
                 const float* const* act_scales, float* const* outs, size_t k, size_t n, size_t n_start,
                 size_t n_count, size_t group_size) {
  const size_t per_group = group_size / kMxfp4Block;
  const size_t blocks = k / group_size * per_group;
  alignas(64) float result[B][TILE_N] = {};
  alignas(16) int32_t pairs[B][kMxfp4WordRows * 4];  // [B][row][4] activation pairs of one block
  const size_t full = n_count / 8 * 8;
  const size_t full16 = n_count / 16 * 16;
  const uint32_t* wbase = packed + n_start;
  const uint8_t* sbase = scales + n_start;
  const __m512i lut = simd512::mxfp4_lut();
  const __m256i lut8 = simd::mxfp4_lut();

  for (size_t blk = 0; blk < blocks; ++blk) {
    float ascale[B];
    for (int b = 0; b < B; ++b) {
      simd::stage_pairs(acts[b] + kMxfp4Block * blk, kMxfp4WordRows, pairs[b]);
      ascale[b] = act_scales[b][blk / per_group];
    }
    const uint32_t* w = wbase + kMxfp4WordRows * blk * n;
    const uint8_t* wscale = sbase + blk * n;
    size_t c = 0;
    for (; c < full16; c += 16) {
      __m512i acc[B];
      for (int b = 0; b < B; ++b) acc[b] = _mm512_setzero_si512();
      for (size_t r = 0; r < kMxfp4WordRows; ++r) {
        const uint32_t* row = w + r * n + c;
        _mm_prefetch(reinterpret_cast<const char*>(row + kMxfp4WordRows * n), _MM_HINT_T0);
        __m512i v[4];
        simd512::mxfp4_planes(_mm512_loadu_si512(row), lut, v);
        for (int b = 0; b < B; ++b) {
          __m512i bp[4];
          for (int i = 0; i < 4; ++i) bp[i] = _mm512_set1_epi32(pairs[b][4 * r + i]);
          acc[b] = _mm512_add_epi32(acc[b], simd512::mxfp4_dot(v, bp));
        }
      }
      for (int b = 0; b < B; ++b) simd512::mxfp4_fold16(acc[b], _mm512_set1_ps(ascale[b]), wscale + c, result[b] + c);
    }
    if (c < full) {
      __m256i acc[B];
      for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_si256();
      for (size_t r = 0; r < kMxfp4WordRows; ++r) {
        __m256i v[4];
        simd::mxfp4_planes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + r * n + c)), lut8, v);
        for (int b = 0; b < B; ++b) {
          __m256i bp[4];
          for (int i = 0; i < 4; ++i) bp[i] = _mm256_set1_epi32(pairs[b][4 * r + i]);
          acc[b] = _mm256_add_epi32(acc[b], simd::mxfp4_dot(v, bp));
        }
      }
      for (int b = 0; b < B; ++b) simd::mxfp4_fold(acc[b], _mm256_set1_ps(ascale[b]), wscale + c, result[b] + c);
    }
    // Last columns of the range, one at a time: exact block sum, unfused update.
    for (c = full; c < n_count; ++c) {
      const float hf = mxfp4::half_factor(wscale[c]);
      for (int b = 0; b < B; ++b) {
        const int32_t acc = mxfp4::block_sum(wbase, n, c, acts[b], blk);
        result[b][c] = range_tail::fold_unfused(result[b][c], hf, ascale[b], acc);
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

}  // namespace zelmor::ZELMOR_AVX512_NS
