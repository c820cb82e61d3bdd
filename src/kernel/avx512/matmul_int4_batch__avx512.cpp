// INT4 transposed range kernel for a batch of activations with AVX-512 VNNI.
//
// The AVX2 batch kernel's walk with 16 columns per zmm, in blocks of vectors
// wide enough to keep sixteen sums in flight: each word vector's four
// nibble planes are split once and vpdpwssd adds each activation's products
// straight into its register sum. An 8-column remainder takes the ymm form.
// Exact i32 group sums and the same per-column fold: each output matches the
// one-activation kernels bit for bit.
#include <algorithm>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int4_pairs__avx2.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"
#include "kernel/batch_width.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

using simd::stage_pairs;

constexpr size_t kStage = 32;

// 16-column vectors walked together: enough independent sums to hide
// vpdpwssd's latency, few enough that sums, nibble planes and broadcasts fit
// the 32 zmm registers.
template <int B>
inline constexpr int kInt4BlockVectors = B <= 2 ? 8 : 2;

inline void split_nibbles(__m512i x, __m512i m, __m512i* p) {
  p[0] = _mm512_and_si512(x, m);
  p[1] = _mm512_and_si512(_mm512_srli_epi16(x, 4), m);
  p[2] = _mm512_and_si512(_mm512_srli_epi16(x, 8), m);
  p[3] = _mm512_srli_epi16(x, 12);
}

inline __m512i dot4(__m512i acc, const __m512i* p, const int32_t* pr) {
  acc = _mm512_dpwssd_epi32(acc, p[0], _mm512_set1_epi32(pr[0]));
  acc = _mm512_dpwssd_epi32(acc, p[1], _mm512_set1_epi32(pr[1]));
  acc = _mm512_dpwssd_epi32(acc, p[2], _mm512_set1_epi32(pr[2]));
  return _mm512_dpwssd_epi32(acc, p[3], _mm512_set1_epi32(pr[3]));
}

// Columns [c, c + 16 V) of one stage of nkb rows for B activations: the
// products added to the group sums (from iacc unless `first`), then either
// kept in iacc or, on the group's `last` stage, folded into the results.
template <int B, int V>
inline void int4_block(const uint32_t* w, size_t n, size_t nkb, const int32_t (*pairs)[kStage * 4], bool first,
                       bool last, int32_t (*iacc)[TILE_N], float (*result)[TILE_N], size_t c,
                       const uint16_t* wscale, const uint32_t* act_sum, const float* const* act_scales, size_t g) {
  const __m512i m = _mm512_set1_epi32(0x000F000F);
  __m512i acc[B][V];
  for (int b = 0; b < B; ++b) {
    for (int v = 0; v < V; ++v) acc[b][v] = first ? _mm512_setzero_si512() : _mm512_load_si512(iacc[b] + c + 16 * v);
  }
  for (size_t kb = 0; kb < nkb; ++kb) {
    const uint32_t* row = w + kb * n + c;
    const int32_t* pr[B];
    for (int b = 0; b < B; ++b) pr[b] = pairs[b] + 4 * kb;
    if constexpr (B <= 2) {
      // Few activations: their broadcasts stay in registers across the vectors.
      for (int v = 0; v < V; ++v) {
        _mm_prefetch(reinterpret_cast<const char*>(row + nkb * n + 16 * v), _MM_HINT_T0);
        __m512i p[4];
        split_nibbles(_mm512_loadu_si512(row + 16 * v), m, p);
        for (int b = 0; b < B; ++b) acc[b][v] = dot4(acc[b][v], p, pr[b]);
      }
    } else {
      // Many: the vectors' nibble planes stay in registers across the activations.
      __m512i p[V][4];
      for (int v = 0; v < V; ++v) {
        _mm_prefetch(reinterpret_cast<const char*>(row + nkb * n + 16 * v), _MM_HINT_T0);
        split_nibbles(_mm512_loadu_si512(row + 16 * v), m, p[v]);
      }
      for (int b = 0; b < B; ++b) {
        for (int v = 0; v < V; ++v) acc[b][v] = dot4(acc[b][v], p[v], pr[b]);
      }
    }
  }
  for (int v = 0; v < V; ++v) {
    const size_t cv = c + 16 * v;
    if (!last) {
      for (int b = 0; b < B; ++b) _mm512_store_si512(iacc[b] + cv, acc[b][v]);
      continue;
    }
    for (int b = 0; b < B; ++b) {
      const __m512i corr = _mm512_set1_epi32(static_cast<int32_t>(act_sum[b] * 8u));
      simd512::fold16(_mm512_sub_epi32(acc[b][v], corr), _mm512_set1_ps(act_scales[b][g]), wscale + cv,
                      result[b] + cv);
    }
  }
}

template <int B>
void int4_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                const float* const* act_scales, float* const* outs, size_t k, size_t n, size_t n_start,
                size_t n_count, size_t group_size) {
  const size_t groups = k / group_size;
  const size_t bpg = group_size / 8;
  alignas(64) float result[B][TILE_N] = {};
  alignas(64) int32_t iacc[B][TILE_N];       // partial group sums between stages
  alignas(16) int32_t pairs[B][kStage * 4];  // [B][block][4] activation pairs
  const size_t full = n_count / 8 * 8;
  const size_t full16 = n_count / 16 * 16;
  const uint32_t* wbase = packed + n_start;
  const uint16_t* sbase = scales + n_start;
  const __m512i m = _mm512_set1_epi32(0x000F000F);

  for (size_t g = 0; g < groups; ++g) {
    uint32_t act_sum[B] = {};
    for (size_t sub = 0; sub < bpg; sub += kStage) {
      const size_t nkb = std::min(kStage, bpg - sub);
      const size_t kb0 = g * bpg + sub;
      for (int b = 0; b < B; ++b) act_sum[b] += stage_pairs(acts[b] + 8 * kb0, nkb, pairs[b]);
      const bool first = sub == 0;
      const bool last = sub + nkb == bpg;
      const uint32_t* w = wbase + kb0 * n;
      const uint16_t* wscale = sbase + g * n;
      size_t c = 0;
      constexpr int V = kInt4BlockVectors<B>;
      for (; c + 16 * V <= full16; c += 16 * V) {
        int4_block<B, V>(w, n, nkb, pairs, first, last, iacc, result, c, wscale, act_sum, act_scales, g);
      }
      for (; c < full16; c += 16) {
        int4_block<B, 1>(w, n, nkb, pairs, first, last, iacc, result, c, wscale, act_sum, act_scales, g);
      }
      if (c < full) {
        const __m256i m8 = _mm512_castsi512_si256(m);
        __m256i acc[B];
        for (int b = 0; b < B; ++b) {
          acc[b] = first ? _mm256_setzero_si256() : _mm256_load_si256(reinterpret_cast<const __m256i*>(iacc[b] + c));
        }
        for (size_t kb = 0; kb < nkb; ++kb) {
          const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + kb * n + c));
          const __m256i p0 = _mm256_and_si256(x, m8);
          const __m256i p1 = _mm256_and_si256(_mm256_srli_epi16(x, 4), m8);
          const __m256i p2 = _mm256_and_si256(_mm256_srli_epi16(x, 8), m8);
          const __m256i p3 = _mm256_srli_epi16(x, 12);
          for (int b = 0; b < B; ++b) {
            const int32_t* pr = pairs[b] + 4 * kb;
            acc[b] = _mm256_dpwssd_epi32(acc[b], p0, _mm256_set1_epi32(pr[0]));
            acc[b] = _mm256_dpwssd_epi32(acc[b], p1, _mm256_set1_epi32(pr[1]));
            acc[b] = _mm256_dpwssd_epi32(acc[b], p2, _mm256_set1_epi32(pr[2]));
            acc[b] = _mm256_dpwssd_epi32(acc[b], p3, _mm256_set1_epi32(pr[3]));
          }
        }
        if (!last) {
          for (int b = 0; b < B; ++b) _mm256_store_si256(reinterpret_cast<__m256i*>(iacc[b] + c), acc[b]);
        } else {
          for (int b = 0; b < B; ++b) {
            const __m256i corr = _mm256_set1_epi32(static_cast<int32_t>(act_sum[b] * 8u));
            simd::fold(_mm256_sub_epi32(acc[b], corr), _mm256_set1_ps(act_scales[b][g]), wscale + c, result[b] + c);
          }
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

}  // namespace zelmor::ZELMOR_AVX512_NS
