// INT4 transposed range kernel with AVX-512 VNNI: up to TILE_N columns.
//
// Same walk as the AVX2 kernel (rows front to back, partial sums in L1), but
// a zmm holds 16 columns' words and vpdpwssd adds each nibble pair's two
// products straight into the i32 sums: four instructions per 16 columns x 8
// inputs instead of eight. A full TILE_N range keeps its 16 vectors of group
// sums in registers for the whole group. Group sums are exact i32 (wrapping) like AVX2's,
// and the per-group float fold is the same per column, so results match bit
// for bit.
#include <algorithm>
#include <cstring>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

using simd::kSubBlocks;
using simd::stage_pairs;

// Rows this far ahead are prefetched (as in the AVX2 kernel).
constexpr size_t kPrefetchRows = 4;

inline __m512i int4_dot16(__m512i acc, __m512i x, const __m512i* b) {
  const __m512i m = _mm512_set1_epi32(0x000F000F);
  acc = _mm512_dpwssd_epi32(acc, _mm512_and_si512(x, m), b[0]);
  acc = _mm512_dpwssd_epi32(acc, _mm512_and_si512(_mm512_srli_epi16(x, 4), m), b[1]);
  acc = _mm512_dpwssd_epi32(acc, _mm512_and_si512(_mm512_srli_epi16(x, 8), m), b[2]);
  return _mm512_dpwssd_epi32(acc, _mm512_srli_epi16(x, 12), b[3]);
}

inline __m256i int4_dot8(__m256i acc, __m256i x, const __m256i* b) {
  const __m256i m = _mm256_set1_epi32(0x000F000F);
  acc = _mm256_dpwssd_epi32(acc, _mm256_and_si256(x, m), b[0]);
  acc = _mm256_dpwssd_epi32(acc, _mm256_and_si256(_mm256_srli_epi16(x, 4), m), b[1]);
  acc = _mm256_dpwssd_epi32(acc, _mm256_and_si256(_mm256_srli_epi16(x, 8), m), b[2]);
  return _mm256_dpwssd_epi32(acc, _mm256_srli_epi16(x, 12), b[3]);
}

// iacc[c] (+)= the products of one row for every column below `full` (a multiple of 8).
template <bool kInit>
inline void int4_row(const uint32_t* w, size_t stride, const int32_t* pair, size_t full, int32_t* iacc) {
  __m512i b[4];
  for (int i = 0; i < 4; ++i) b[i] = _mm512_set1_epi32(pair[i]);
  const uint32_t* ahead = w + kPrefetchRows * stride;
  size_t c = 0;
  for (; c + 16 <= full; c += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(ahead + c), _MM_HINT_T0);
    const __m512i x = _mm512_loadu_si512(w + c);
    const __m512i acc = kInit ? _mm512_setzero_si512() : _mm512_load_si512(iacc + c);
    _mm512_store_si512(iacc + c, int4_dot16(acc, x, b));
  }
  if (c < full) {
    __m256i h[4];
    for (int i = 0; i < 4; ++i) h[i] = _mm512_castsi512_si256(b[i]);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c));
    const __m256i acc =
        kInit ? _mm256_setzero_si256() : _mm256_load_si256(reinterpret_cast<const __m256i*>(iacc + c));
    _mm256_store_si256(reinterpret_cast<__m256i*>(iacc + c), int4_dot8(acc, x, h));
  }
}

// Zmm vectors of a whole tile: a full range keeps all its group sums in registers.
constexpr size_t kTileVecs = TILE_N / 16;


// acc[v] (+)= the products of rows [0, nkb) for the 16 columns of vector v, a
// whole TILE_N-column range. The sums never leave the registers, so a row costs
// its loads and dot products only.
inline void int4_rows_tile(const uint32_t* w, size_t stride, const int32_t* pair, size_t nkb, __m512i* acc) {
  for (size_t kb = 0; kb < nkb; ++kb, w += stride, pair += 4) {
    __m512i b[4];
    for (int i = 0; i < 4; ++i) b[i] = _mm512_set1_epi32(pair[i]);
    const uint32_t* ahead = w + kPrefetchRows * stride;
#pragma GCC unroll 16
    for (size_t v = 0; v < kTileVecs; ++v) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 16 * v), _MM_HINT_T0);
      acc[v] = int4_dot16(acc[v], _mm512_loadu_si512(w + 16 * v), b);
    }
  }
}

// A full TILE_N-column range: the same sums and the same per-column fold as the
// general walk below, with the group sums held in registers.
void int4_range_tile(const uint32_t* wbase, const uint16_t* sbase, const int16_t* act, const float* act_scales,
                     float* result, size_t n, size_t groups, size_t bpg) {
  alignas(64) int32_t pairs[kSubBlocks * 4];
  for (size_t g = 0; g < groups; ++g) {
    __m512i acc[kTileVecs];
#pragma GCC unroll 16
    for (size_t v = 0; v < kTileVecs; ++v) acc[v] = _mm512_setzero_si512();
    uint32_t act_sum = 0;
    for (size_t sub = 0; sub < bpg; sub += kSubBlocks) {
      const size_t nkb = std::min(kSubBlocks, bpg - sub);
      const size_t kb0 = g * bpg + sub;
      act_sum += stage_pairs(act + 8 * kb0, nkb, pairs);
      int4_rows_tile(wbase + kb0 * n, n, pairs, nkb, acc);
    }
    const __m512i corr = _mm512_set1_epi32(static_cast<int32_t>(act_sum * 8u));
    const __m512 ascale = _mm512_set1_ps(act_scales[g]);
    const uint16_t* wscale = sbase + g * n;
#pragma GCC unroll 16
    for (size_t v = 0; v < kTileVecs; ++v) {
      simd512::fold16(_mm512_sub_epi32(acc[v], corr), ascale, wscale + 16 * v, result + 16 * v);
    }
  }
}

}  // namespace

void int4_range(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                float* out, size_t k, size_t n, size_t n_start, size_t n_count, size_t group_size) {
  std::fill_n(out, n_count, 0.0f);
  const size_t groups = k / group_size;
  if (groups == 0 || n_count == 0) return;
  const size_t bpg = group_size / 8;  // blocks per group

  alignas(64) float result[TILE_N] = {};
  alignas(64) int32_t iacc[TILE_N];  // [TILE_N] group sums of the 8-column blocks
  alignas(64) int32_t pairs[kSubBlocks * 4];
  const size_t full = n_count / 8 * 8;
  const size_t full16 = n_count / 16 * 16;
  const uint32_t* wbase = packed + n_start;
  const uint16_t* sbase = scales + n_start;
  if (n_count == TILE_N) {
    int4_range_tile(wbase, sbase, act, act_scales, result, n, groups, bpg);
    std::memcpy(out, result, n_count * sizeof(float));
    return;
  }

  for (size_t g = 0; g < groups; ++g) {
    uint32_t act_sum = 0;
    for (size_t sub = 0; sub < bpg; sub += kSubBlocks) {
      const size_t nkb = std::min(kSubBlocks, bpg - sub);
      const size_t kb0 = g * bpg + sub;
      act_sum += stage_pairs(act + 8 * kb0, nkb, pairs);
      const uint32_t* w = wbase + kb0 * n;
      for (size_t kb = 0; kb < nkb; ++kb) {
        if (sub == 0 && kb == 0) {
          int4_row<true>(w, n, pairs, full, iacc);
        } else {
          int4_row<false>(w + kb * n, n, pairs + 4 * kb, full, iacc);
        }
      }
    }
    // result = fma(float(sum - 8 * sum(act)), act_scale * w_scale, result), per column.
    const int32_t corr = static_cast<int32_t>(act_sum * 8u);
    const uint16_t* wscale = sbase + g * n;
    size_t c = 0;
    for (; c < full16; c += 16) {
      const __m512i acc = _mm512_sub_epi32(_mm512_load_si512(iacc + c), _mm512_set1_epi32(corr));
      simd512::fold16(acc, _mm512_set1_ps(act_scales[g]), wscale + c, result + c);
    }
    if (c < full) {
      const __m256i acc = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(iacc + c)),
                                           _mm256_set1_epi32(corr));
      simd::fold(acc, _mm256_set1_ps(act_scales[g]), wscale + c, result + c);
    }
    // Last columns of the range, one at a time: exact group sum, unfused update.
    for (c = full; c < n_count; ++c) {
      const int32_t acc = range_tail::int4_group_sum(wbase, n, c, act, g * bpg, (g + 1) * bpg);
      result[c] = range_tail::fold_unfused(result[c], wscale[c], act_scales[g], acc);
    }
  }
  std::memcpy(out, result, n_count * sizeof(float));
}

}  // namespace zelmor::ZELMOR_AVX512_NS
