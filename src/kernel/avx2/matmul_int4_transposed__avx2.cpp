// INT4 transposed range kernel: up to TILE_N columns of one product.
//
// Each u32 word holds 8 nibbles of one column. Four masks/shifts split a word
// into 16-bit pairs (n0,n4) (n1,n5) (n2,n6) (n3,n7), and one vpmaddwd per pair
// against the broadcast activation pair adds two products per 32-bit lane, so
// a ymm of 8 words (8 columns) costs four multiply-adds and no floating point.
// The nibbles are used as stored (0..15); the -8 offset comes off once per
// group as 8 * sum(act), which is exact in wrapping i32 like the direct sum.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::avx2 {
namespace {

using simd::kSubBlocks;
using simd::stage_pairs;

// The 32 lanes' products of one word vector: four multiply-adds against the
// broadcast activation pairs of its block.
inline __m256i int4_dot(__m256i x, const __m256i* b) {
  const __m256i m = _mm256_set1_epi32(0x000F000F);
  const __m256i p0 = _mm256_and_si256(x, m);
  const __m256i p1 = _mm256_and_si256(_mm256_srli_epi16(x, 4), m);
  const __m256i p2 = _mm256_and_si256(_mm256_srli_epi16(x, 8), m);
  const __m256i p3 = _mm256_srli_epi16(x, 12);
  const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(p0, b[0]), _mm256_madd_epi16(p1, b[1]));
  const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(p2, b[2]), _mm256_madd_epi16(p3, b[3]));
  return _mm256_add_epi32(s01, s23);
}

// Rows this far ahead are prefetched: four 1 KB rows in a tile, which the
// hardware prefetchers alone do not fetch early enough.
constexpr size_t kPrefetchRows = 4;

// iacc[c] (+)= the products of one row, for every 8-column block below `full`.
// Each row is walked front to back across its whole width, so a tile is read
// as one address-ordered stream; the partial sums live in iacc (L1) instead
// of registers.
template <bool kInit>
inline void int4_row(const uint32_t* w, size_t stride, const int32_t* pair, size_t full, int32_t* iacc) {
  __m256i b[4];
  for (int i = 0; i < 4; ++i) b[i] = _mm256_set1_epi32(pair[i]);
  const uint32_t* ahead = w + kPrefetchRows * stride;
  for (size_t c = 0; c < full; c += 8) {
    if (c % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(ahead + c), _MM_HINT_T0);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c));
    const __m256i s = int4_dot(x, b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(iacc + c),
                       kInit ? s : _mm256_add_epi32(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(iacc + c))));
  }
}

}  // namespace

void int4_range(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                float* out, size_t k, size_t n, size_t n_start, size_t n_count, size_t group_size) {
  std::fill_n(out, n_count, 0.0f);
  const size_t groups = k / group_size;
  if (groups == 0 || n_count == 0) return;
  const size_t bpg = group_size / 8;  // blocks per group

  alignas(32) float result[TILE_N] = {};
  alignas(64) int32_t iacc[TILE_N];  // [TILE_N] group sums of the 8-column blocks
  alignas(32) int32_t pairs[kSubBlocks * 4];
  const size_t full = n_count / 8 * 8;
  const uint32_t* wbase = packed + n_start;
  const uint16_t* sbase = scales + n_start;
  const int16_t* a = act;

  for (size_t g = 0; g < groups; ++g) {
    uint32_t act_sum = 0;
    for (size_t sub = 0; sub < bpg; sub += kSubBlocks) {
      const size_t nkb = std::min(kSubBlocks, bpg - sub);
      const size_t kb0 = g * bpg + sub;
      act_sum += stage_pairs(a + 8 * kb0, nkb, pairs);
      const uint32_t* w = wbase + kb0 * n;
      for (size_t kb = 0; kb < nkb; ++kb) {
        if (sub == 0 && kb == 0) {
          int4_row<true>(w, n, pairs, full, iacc);
        } else {
          int4_row<false>(w + kb * n, n, pairs + 4 * kb, full, iacc);
        }
      }
    }
    if (full) {
      const __m256i corr = _mm256_set1_epi32(static_cast<int32_t>(act_sum * 8u));
      const __m256 ascale = _mm256_set1_ps(act_scales[g]);
      const uint16_t* wscale = sbase + g * n;
      for (size_t c = 0; c < full; c += 8) {
        const __m256i acc = _mm256_load_si256(reinterpret_cast<const __m256i*>(iacc + c));
        simd::fold(_mm256_sub_epi32(acc, corr), ascale, wscale + c, result + c);
      }
    }
    // Last columns of the range, one at a time: exact group sum, unfused update.
    for (size_t c = full; c < n_count; ++c) {
      const int32_t acc = range_tail::int4_group_sum(wbase, n, c, a, g * bpg, (g + 1) * bpg);
      result[c] = range_tail::fold_unfused(result[c], sbase[g * n + c], act_scales[g], acc);
    }
  }
  std::memcpy(out, result, n_count * sizeof(float));
}

}  // namespace zelmor::avx2
