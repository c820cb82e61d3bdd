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

#include "common/fault.hpp"
#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/matmul_transposed.hpp"

namespace zelmor {
namespace {

// Activation pairs are staged per group in chunks of this many 8-input blocks.
constexpr size_t kSubBlocks = 256;

// pairs: [nkb][4] i32, (a0|a4<<16) (a1|a5<<16) (a2|a6<<16) (a3|a7<<16) of each block.
// Returns the sum of the staged activations (wrapping).
inline uint32_t stage_pairs(const int16_t* act, size_t nkb, int32_t* pairs) {
  const __m128i ctrl = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  for (size_t kb = 0; kb < nkb; ++kb) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(act + 8 * kb));
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 4 * kb), _mm_shuffle_epi8(x, ctrl));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(x, ones));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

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

void expert_matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                           std::span<const int16_t> act, std::span<const float> act_scales,
                                           std::span<float> out, size_t k, size_t n, size_t n_start, size_t n_count,
                                           size_t group_size) {
  require_group_size_nonzero(group_size);
  ZELMOR_ASSERT(group_size % 8 == 0);
  ZELMOR_ASSERT(n_count <= TILE_N);
  ZELMOR_ASSERT(n_start + n_count <= n);
  require_at_least(out.size(), n_count, "out");
  std::fill_n(out.data(), n_count, 0.0f);
  const size_t groups = k / group_size;
  if (groups == 0 || n_count == 0) return;
  const size_t bpg = group_size / 8;  // blocks per group
  require_at_least(act.size(), groups * group_size, "activation");
  require_at_least(act_scales.size(), groups, "activation scales");
  require_at_least(packed.size(), (groups * bpg - 1) * n + n_start + n_count, "packed");
  require_at_least(scales.size(), (groups - 1) * n + n_start + n_count, "scales");

  alignas(32) float result[TILE_N] = {};
  alignas(64) int32_t iacc[TILE_N];  // [TILE_N] group sums of the 8-column blocks
  alignas(32) int32_t pairs[kSubBlocks * 4];
  const size_t full = n_count / 8 * 8;
  const uint32_t* wbase = packed.data() + n_start;
  const uint16_t* sbase = scales.data() + n_start;
  const int16_t* a = act.data();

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
        const __m256 accf = _mm256_cvtepi32_ps(_mm256_sub_epi32(acc, corr));
        const __m256 s = _mm256_mul_ps(ascale, simd::widen_bf16x8(wscale + c));
        _mm256_store_ps(result + c, _mm256_fmadd_ps(accf, s, _mm256_load_ps(result + c)));
      }
    }
    // Last columns of the range, one at a time: exact group sum, unfused update.
    for (size_t c = full; c < n_count; ++c) {
      uint32_t acc = 0;
      for (size_t kb = g * bpg; kb < (g + 1) * bpg; ++kb) {
        const uint32_t word = wbase[kb * n + c];
        for (int i = 0; i < 8; ++i) {
          const int32_t q = static_cast<int32_t>((word >> (4 * i)) & 0xF) - 8;
          acc += static_cast<uint32_t>(q * a[8 * kb + i]);
        }
      }
      uint32_t sbits = static_cast<uint32_t>(sbase[g * n + c]) << 16;
      float ws;
      std::memcpy(&ws, &sbits, 4);
      // scalar intrinsics so the compiler cannot contract this into an FMA
      const __m128 s = _mm_mul_ss(_mm_set_ss(ws), _mm_set_ss(act_scales[g]));
      const __m128 t = _mm_mul_ss(s, _mm_set_ss(static_cast<float>(static_cast<int32_t>(acc))));
      result[c] = _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(result[c]), t));
    }
  }
  std::memcpy(out.data(), result, n_count * sizeof(float));
}

}  // namespace zelmor
