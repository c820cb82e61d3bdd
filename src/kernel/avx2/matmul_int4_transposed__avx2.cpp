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
#include "kernel/avx2/matmul_transposed.hpp"

namespace zelmor {
namespace {

// Activation pairs are staged per group in chunks of this many 8-input blocks.
constexpr size_t kSubBlocks = 256;

inline __m256 widen_bf16x8(const uint16_t* p) {
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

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

// acc[j] += sum over nkb blocks of the 8 columns at w + 8j (w: first block's row, stride in words).
// The same columns `pf` words ahead (the next group) are prefetched as we go:
// the column-strip order defeats the hardware prefetchers otherwise.
template <int NB>
inline void int4_blocks(const uint32_t* w, size_t stride, const int32_t* pairs, size_t nkb, size_t pf,
                        const char* seq, __m256i* acc) {
  const __m256i m = _mm256_set1_epi32(0x000F000F);
  __m256i a[NB];
  for (int j = 0; j < NB; ++j) a[j] = acc[j];
  for (size_t kb = 0; kb < nkb; ++kb) {
    const __m256i b0 = _mm256_set1_epi32(pairs[4 * kb + 0]);
    const __m256i b1 = _mm256_set1_epi32(pairs[4 * kb + 1]);
    const __m256i b2 = _mm256_set1_epi32(pairs[4 * kb + 2]);
    const __m256i b3 = _mm256_set1_epi32(pairs[4 * kb + 3]);
    const uint32_t* row = w + kb * stride;
    if (seq) {
      _mm_prefetch(seq + 128 * kb, _MM_HINT_T1);
      _mm_prefetch(seq + 128 * kb + 64, _MM_HINT_T1);
    } else {
      for (int j = 0; j < NB; j += 2) _mm_prefetch(reinterpret_cast<const char*>(row + pf + 8 * j), _MM_HINT_T0);
    }
    for (int j = 0; j < NB; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * j));
      const __m256i p0 = _mm256_and_si256(x, m);
      const __m256i p1 = _mm256_and_si256(_mm256_srli_epi16(x, 4), m);
      const __m256i p2 = _mm256_and_si256(_mm256_srli_epi16(x, 8), m);
      const __m256i p3 = _mm256_srli_epi16(x, 12);
      const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(p0, b0), _mm256_madd_epi16(p1, b1));
      const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(p2, b2), _mm256_madd_epi16(p3, b3));
      a[j] = _mm256_add_epi32(a[j], _mm256_add_epi32(s01, s23));
    }
  }
  for (int j = 0; j < NB; ++j) acc[j] = a[j];
}

struct GroupPass {
  const uint32_t* w;      // row of the pass's first block, at the range's first column
  size_t stride;          // words per row
  const int32_t* pairs;
  size_t nkb;
  size_t pf;              // prefetch distance in words (0: nothing ahead)
  const char* seq;        // next group's region when contiguous, swept front to back instead
  bool first, last;       // first / last sub-chunk of the group
  __m256i corr;           // 8 * sum(act) of the group, subtracted on the last pass
  const uint16_t* wscale; // scales of this group at the range's first column
  __m256 ascale;          // act_scale[g], broadcast
  int32_t* iacc;          // [TILE_N] partial sums between sub-chunks
  float* result;          // [TILE_N]
};

template <int NB>
inline void run_columns(const GroupPass& p, size_t c) {
  __m256i acc[NB];
  for (int j = 0; j < NB; ++j) {
    acc[j] = p.first ? _mm256_setzero_si256()
                     : _mm256_load_si256(reinterpret_cast<const __m256i*>(p.iacc + c + 8 * j));
  }
  // Quad passes together touch the whole next region once, in address order,
  // which the hardware stream prefetchers then follow.
  const char* seq = p.seq && NB == 4 ? p.seq + (c / 32) * p.nkb * 128 : nullptr;
  int4_blocks<NB>(p.w + c, p.stride, p.pairs, p.nkb, p.pf, seq, acc);
  for (int j = 0; j < NB; ++j) {
    const size_t cc = c + 8 * j;
    if (!p.last) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(p.iacc + cc), acc[j]);
      continue;
    }
    const __m256 accf = _mm256_cvtepi32_ps(_mm256_sub_epi32(acc[j], p.corr));
    const __m256 s = _mm256_mul_ps(p.ascale, widen_bf16x8(p.wscale + cc));
    _mm256_store_ps(p.result + cc, _mm256_fmadd_ps(accf, s, _mm256_load_ps(p.result + cc)));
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
  alignas(32) int32_t iacc[TILE_N];
  alignas(32) int32_t pairs[kSubBlocks * 4];
  const size_t full = n_count / 8 * 8;
  const size_t quads = n_count / 32 * 32;
  const uint32_t* wbase = packed.data() + n_start;
  const uint16_t* sbase = scales.data() + n_start;
  const int16_t* a = act.data();

  for (size_t g = 0; g < groups; ++g) {
    uint32_t act_sum = 0;
    for (size_t sub = 0; sub < bpg; sub += kSubBlocks) {
      const size_t nkb = std::min(kSubBlocks, bpg - sub);
      const size_t kb0 = g * bpg + sub;
      act_sum += stage_pairs(a + 8 * kb0, nkb, pairs);
      GroupPass p;
      p.w = wbase + kb0 * n;
      p.stride = n;
      p.pairs = pairs;
      p.nkb = nkb;
      p.pf = g + 1 < groups ? bpg * n : 0;
      // A range spanning whole rows (a full tile) reads its next group as one
      // contiguous block; quads cover it only when the range is all quads.
      p.seq = (p.pf && n_count == n && quads == n_count)
                  ? reinterpret_cast<const char*>(p.w + p.pf) : nullptr;
      p.first = sub == 0;
      p.last = sub + nkb == bpg;
      p.corr = _mm256_set1_epi32(static_cast<int32_t>(act_sum * 8u));
      p.wscale = sbase + g * n;
      p.ascale = _mm256_set1_ps(act_scales[g]);
      p.iacc = iacc;
      p.result = result;
      size_t c = 0;
      for (; c < quads; c += 32) run_columns<4>(p, c);
      for (; c < full; c += 8) run_columns<1>(p, c);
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
