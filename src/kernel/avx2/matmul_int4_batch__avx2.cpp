// INT4 transposed range kernel for a batch of activations: one pass over the
// weights of up to TILE_N columns computes every activation's outputs.
//
// Each 8-column word vector is split into its four nibble-pair planes once and
// multiplied (vpmaddwd) against every activation's broadcast pairs; per
// activation the group sum stays in one register while the group's rows are
// walked. The integer sums are exact and the per-group float fold is the
// one-activation kernel's per column, so each output matches int4_range on
// that activation bit for bit.
#include <immintrin.h>

#include <algorithm>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/batch_width.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::avx2 {
namespace {

using simd::stage_pairs;

// 8-input blocks staged per activation at a time; a longer group carries its
// partial sums over in memory.
constexpr size_t kStage = 16;

// The staged pairs widened to whole vectors once per stage, so the
// multiply-adds take them as memory operands instead of re-broadcasting per
// column block. pairs: [nkb][4] i32; out: [nkb][4] vectors.
inline void broadcast_pairs(const int32_t* pairs, size_t nkb, __m256i* out) {
  for (size_t i = 0; i < 4 * nkb; ++i) out[i] = _mm256_set1_epi32(pairs[i]);
}

template <int B>
void int4_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                const float* const* act_scales, float* const* outs, size_t k, size_t n, size_t n_start,
                size_t n_count, size_t group_size) {
  const size_t groups = k / group_size;
  const size_t bpg = group_size / 8;
  alignas(32) float result[B][TILE_N] = {};
  alignas(32) int32_t iacc[B][TILE_N];           // partial group sums between stages
  alignas(16) int32_t pairs[kStage * 4];         // [block][4] activation pairs of one activation
  __m256i bpairs[B][kStage * 4];                 // [B][block][4] the same, broadcast
  const size_t full = n_count / 8 * 8;
  const uint32_t* wbase = packed + n_start;
  const uint16_t* sbase = scales + n_start;
  const __m256i m = _mm256_set1_epi32(0x000F000F);

  for (size_t g = 0; g < groups; ++g) {
    uint32_t act_sum[B] = {};
    for (size_t sub = 0; sub < bpg; sub += kStage) {
      const size_t nkb = std::min(kStage, bpg - sub);
      const size_t kb0 = g * bpg + sub;
      for (int b = 0; b < B; ++b) {
        act_sum[b] += stage_pairs(acts[b] + 8 * kb0, nkb, pairs);
        broadcast_pairs(pairs, nkb, bpairs[b]);
      }
      const bool first = sub == 0;
      const bool last = sub + nkb == bpg;
      const uint32_t* w = wbase + kb0 * n;
      const uint16_t* wscale = sbase + g * n;
      for (size_t c = 0; c < full; c += 8) {
        __m256i acc[B];
        for (int b = 0; b < B; ++b) {
          acc[b] = first ? _mm256_setzero_si256() : _mm256_load_si256(reinterpret_cast<const __m256i*>(iacc[b] + c));
        }
        for (size_t kb = 0; kb < nkb; ++kb) {
          const uint32_t* row = w + kb * n + c;
          // The same rows of the next stage or group: the column-strip walk
          // hides the stream from the hardware prefetchers.
          if (c % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(row + nkb * n), _MM_HINT_T0);
          const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
          const __m256i p0 = _mm256_and_si256(x, m);
          const __m256i p1 = _mm256_and_si256(_mm256_srli_epi16(x, 4), m);
          const __m256i p2 = _mm256_and_si256(_mm256_srli_epi16(x, 8), m);
          const __m256i p3 = _mm256_srli_epi16(x, 12);
          for (int b = 0; b < B; ++b) {
            const __m256i* pr = bpairs[b] + 4 * kb;
            const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(p0, pr[0]), _mm256_madd_epi16(p1, pr[1]));
            const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(p2, pr[2]), _mm256_madd_epi16(p3, pr[3]));
            acc[b] = _mm256_add_epi32(acc[b], _mm256_add_epi32(s01, s23));
          }
        }
        if (!last) {
          for (int b = 0; b < B; ++b) _mm256_store_si256(reinterpret_cast<__m256i*>(iacc[b] + c), acc[b]);
          continue;
        }
        // Nibbles are stored as q + 8: take 8 * sum(act) off, then fold as int4_range does.
        for (int b = 0; b < B; ++b) {
          const __m256i corr = _mm256_set1_epi32(static_cast<int32_t>(act_sum[b] * 8u));
          simd::fold(_mm256_sub_epi32(acc[b], corr), _mm256_set1_ps(act_scales[b][g]), wscale + c, result[b] + c);
        }
      }
    }
    // Last columns of the range, one at a time: exact group sum, unfused update.
    range_tail::int4_last_columns<B>(wbase, n, sbase + g * n, full, n_count, acts, act_scales, g, g * bpg,
                                     (g + 1) * bpg, result);
  }
  for (int b = 0; b < B; ++b) std::copy_n(result[b], n_count, outs[b]);
}

}  // namespace

void int4_range_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                      const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n,
                      size_t n_start, size_t n_count, size_t group_size) {
  batch_width::run(
      batch, [&] { int4_range(packed, scales, acts[0], act_scales[0], outs[0], k, n, n_start, n_count, group_size); },
      [&](auto b) { int4_batch<b.value>(packed, scales, acts, act_scales, outs, k, n, n_start, n_count, group_size); });
}

}  // namespace zelmor::avx2
