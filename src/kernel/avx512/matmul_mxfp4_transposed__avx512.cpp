// MXFP4 transposed range kernel with AVX-512 VNNI: up to TILE_N columns.
//
// The AVX2 kernel's walk (a block's four rows front to back, partial sums in
// L1, the last row's pass folding) with 16 columns per zmm; an 8-column
// remainder takes the AVX2 form. Exact i32 block sums and the same per-column
// fold, so results match the AVX2 kernel bit for bit.
#include <algorithm>
#include <cstring>

#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx2/mxfp4_planes__avx2.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"
#include "kernel/avx512/mxfp4_planes__avx512.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/mxfp4_block.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

// Runs the kMxfp4WordRows word rows of one block down columns [0, full), where full is a multiple
// of 8. Row 0 starts the i32 sums without reading iacc, middle rows store their running sums to
// iacc, and the last row folds them into result instead of storing them.
void mxfp4_block_rows(const uint32_t* w, size_t stride, const int32_t* pair, size_t full, int32_t* iacc, float ascale_f,
                const uint8_t* wscale, float* result) {
  const __m512i lut = simd512::mxfp4_lut();
  const __m256i lut8 = simd::mxfp4_lut();
  const __m512 ascale = _mm512_set1_ps(ascale_f);
  // Whole 16-column vectors only: full = 40 gives full16 = 32, so columns 32-39 take the 8-column
  // AVX2 step below.
  const size_t full16 = full / 16 * 16;
  for (size_t r = 0; r < kMxfp4WordRows; ++r, w += stride, pair += 4) {
    const bool first = r == 0, last = r + 1 == kMxfp4WordRows;
    __m512i b[4];
    for (int i = 0; i < 4; ++i) b[i] = _mm512_set1_epi32(pair[i]);
    // The same row of the next block sits kMxfp4WordRows rows further on.
    const uint32_t* ahead = w + kMxfp4WordRows * stride;
    size_t c = 0;
    for (; c < full16; c += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + c), _MM_HINT_T0);
      __m512i v[4];
      simd512::mxfp4_planes(_mm512_loadu_si512(w + c), lut, v);
      __m512i s = simd512::mxfp4_dot(v, b);
      // Row 0 does not load iacc, so sums left from the previous block never leak in, and iacc
      // needs no zeroing.
      if (!first) s = _mm512_add_epi32(s, _mm512_load_si512(iacc + c));
      if (last) {
        simd512::mxfp4_fold16(s, ascale, wscale + c, result + c);
      } else {
        _mm512_store_si512(iacc + c, s);
      }
    }
    if (c < full) {
      __m256i h[4], v[4];
      // The low 256 bits of each broadcast hold the same repeated pair.
      for (int i = 0; i < 4; ++i) h[i] = _mm512_castsi512_si256(b[i]);
      simd::mxfp4_planes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c)), lut8, v);
      __m256i s = simd::mxfp4_dot(v, h);
      auto* slot = reinterpret_cast<__m256i*>(iacc + c);
      if (!first) s = _mm256_add_epi32(s, _mm256_load_si256(slot));
      if (last) {
        simd::mxfp4_fold(s, _mm512_castps512_ps256(ascale), wscale + c, result + c);
      } else {
        _mm256_store_si256(slot, s);
      }
    }
  }
}

}  // namespace

void mxfp4_range(const uint32_t* packed, const uint8_t* scales, const int16_t* act, const float* act_scales,
                 float* out, size_t k, size_t n, size_t n_start, size_t n_count, size_t group_size) {
  std::fill_n(out, n_count, 0.0f);
  // Any rows of k past the last whole group are dropped by the integer division.
  const size_t blocks = k / group_size * (group_size / kMxfp4Block);
  // On an early return, out has already been zeroed.
  if (blocks == 0 || n_count == 0) return;
  const size_t per_group = group_size / kMxfp4Block;

  alignas(64) float result[TILE_N] = {};
  alignas(64) int32_t iacc[TILE_N];
  alignas(16) int32_t pairs[kMxfp4WordRows * 4];
  const size_t full = n_count / 8 * 8;
  const uint32_t* wbase = packed + n_start;
  const uint8_t* sbase = scales + n_start;

  for (size_t blk = 0; blk < blocks; ++blk) {
    simd::stage_pairs(act + kMxfp4Block * blk, kMxfp4WordRows, pairs);
    // Blocks share their group's activation scale: block blk belongs to group blk / per_group.
    const float ascale = act_scales[blk / per_group];
    const uint8_t* wscale = sbase + blk * n;
    // With fewer than 8 columns, only the one-column path below runs.
    if (full) mxfp4_block_rows(wbase + kMxfp4WordRows * blk * n, n, pairs, full, iacc, ascale, wscale, result);
    for (size_t c = full; c < n_count; ++c) {
      const int32_t acc = mxfp4::block_sum(wbase, n, c, act, blk);
      result[c] = range_tail::fold_unfused(result[c], mxfp4::half_factor(wscale[c]), ascale, acc);
    }
  }
  // Sums build up in the aligned local result, and out is written once at the end.
  std::memcpy(out, result, n_count * sizeof(float));
}

}  // namespace zelmor::ZELMOR_AVX512_NS
