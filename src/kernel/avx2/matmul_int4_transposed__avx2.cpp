// INT4 transposed range kernel: up to TILE_N columns of one product.
//
// Each u32 word holds 8 nibbles of one column. Three masks and one shift split
// a word into 16-bit pairs (n0,n4) (16n1,16n5) (256n2,256n6) (n3,n7), and one
// vpmaddwd per pair against the broadcast activation pair adds two products
// per 32-bit lane, so a ymm of 8 words (8 columns) costs four multiply-adds
// and no floating point. Rows go in pairs, so the scaled sums are divided
// and the partial sums in L1 updated once per two rows.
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

// Rows this far ahead are prefetched: four 1 KB rows in a tile, which the
// hardware prefetchers alone do not fetch early enough.
constexpr size_t kPrefetchRows = 4;

// Nibble masks of a word's 16-bit halves: n0 as is, n1 times 16, n2 times 256
// (n3 comes from one shift). Masking in place saves two of three shifts,
// which run on a single pipe on some cores; the scaled products are summed
// apart and divided exactly once per row pair (no i32 overflow: at most four
// products of 3840 * 32768 per sum).
struct NibbleMasks {
  __m256i m0 = _mm256_set1_epi32(0x000F000F);
  __m256i m1 = _mm256_set1_epi32(0x00F000F0);
  __m256i m2 = _mm256_set1_epi32(0x0F000F00);
};

// Scaled partial sums of one 8-column block: s1 + s16 / 16 + s256 / 256.
struct ScaledSums {
  __m256i s1 = _mm256_setzero_si256(), s16 = s1, s256 = s1;

  void add(__m256i x, const __m256i* b, const NibbleMasks& m) {
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_and_si256(x, m.m0), b[0]));
    s16 = _mm256_add_epi32(s16, _mm256_madd_epi16(_mm256_and_si256(x, m.m1), b[1]));
    s256 = _mm256_add_epi32(s256, _mm256_madd_epi16(_mm256_and_si256(x, m.m2), b[2]));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_srli_epi16(x, 12), b[3]));
  }
  __m256i total() const {
    return _mm256_add_epi32(s1, _mm256_srai_epi32(_mm256_add_epi32(s16, _mm256_srai_epi32(s256, 4)), 4));
  }
};

// iacc[c] (+)= the products of `rows` (1 or 2) consecutive rows, for every
// 8-column block below `full`. The rows are walked front to back across their
// whole width, so a tile is read as one address-ordered stream; the partial
// sums live in iacc (L1) instead of registers.
template <bool kInit, int kRows>
inline void int4_rows(const uint32_t* w, size_t stride, const int32_t* pair, size_t full, int32_t* iacc) {
  const NibbleMasks m;
  __m256i b[kRows][4];
  for (int r = 0; r < kRows; ++r) {
    for (int i = 0; i < 4; ++i) b[r][i] = _mm256_set1_epi32(pair[4 * r + i]);
  }
  const uint32_t* ahead = w + kPrefetchRows * stride;
  for (size_t c = 0; c < full; c += 8) {
    if (c % 16 == 0) {
      for (int r = 0; r < kRows; ++r) _mm_prefetch(reinterpret_cast<const char*>(ahead + r * stride + c), _MM_HINT_T0);
    }
    ScaledSums s;
    for (int r = 0; r < kRows; ++r) {
      s.add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + r * stride + c)), b[r], m);
    }
    const __m256i t = s.total();
    _mm256_store_si256(reinterpret_cast<__m256i*>(iacc + c),
                       kInit ? t : _mm256_add_epi32(t, _mm256_load_si256(reinterpret_cast<const __m256i*>(iacc + c))));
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
      size_t kb = 0;
      if (sub == 0) {
        if (nkb >= 2) {
          int4_rows<true, 2>(w, n, pairs, full, iacc);
          kb = 2;
        } else {
          int4_rows<true, 1>(w, n, pairs, full, iacc);
          kb = 1;
        }
      }
      for (; kb + 2 <= nkb; kb += 2) int4_rows<false, 2>(w + kb * n, n, pairs + 4 * kb, full, iacc);
      if (kb < nkb) int4_rows<false, 1>(w + kb * n, n, pairs + 4 * kb, full, iacc);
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
