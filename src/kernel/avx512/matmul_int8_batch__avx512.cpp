// INT8 transposed range kernel for a batch of activations with AVX-512 VNNI.
//
// Per block of 64 columns (16 for wide batches and what is left), rows k and
// k+1 are interleaved and sign-extended once into (w_k, w_k+1) pairs and
// vpdpwssd adds each activation's pair products into its register sums; an
// 8-column remainder takes the AVX2 block. Exact i32 group sums and the same
// per-column fold: each output matches the one-activation kernels bit for bit.
#include <algorithm>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int8_blocks__avx2.hpp"
#include "kernel/avx512/int8_pairs__avx512.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"
#include "kernel/batch_width.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

// Vectors of 16 columns walked together, so that a narrow batch still has
// enough independent sums (B x V) in flight to hide vpdpwssd's latency; from
// five activations on, one vector at a time measured as fast.
template <int B>
inline constexpr int kInt8BlockVectors = B <= 4 ? 4 : 1;

// Columns [c, c + 16 V) of group g for B activations, folded into the results.
template <int B, int V>
inline void int8_block(const int8_t* w, size_t n, size_t group_size, const int16_t* const* acts, size_t a0,
                       size_t c, const uint16_t* ws, const float* const* act_scales, size_t g,
                       float (*result)[TILE_N]) {
  __m512i acc[B][V];
  for (int b = 0; b < B; ++b) {
    for (int v = 0; v < V; ++v) acc[b][v] = _mm512_setzero_si512();
  }
  for (size_t kk = 0; kk < group_size; kk += 2) {
    const int8_t* r0 = w + kk * n + c;
    if (c % 64 == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(r0 + group_size * n), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(r0 + (group_size + 1) * n), _MM_HINT_T0);
    }
    __m512i wp[V];
    load_pairs<V>(r0, n, wp);
    for (int b = 0; b < B; ++b) {
      const __m512i pair = _mm512_set1_epi32(act_pair(acts[b] + a0 + kk));
      for (int v = 0; v < V; ++v) acc[b][v] = _mm512_dpwssd_epi32(acc[b][v], wp[v], pair);
    }
  }
  for (int b = 0; b < B; ++b) {
    __m512i sums[V];
    in_column_order<V>(acc[b], sums);
    const __m512 ascale = _mm512_set1_ps(act_scales[b][g]);
    for (int v = 0; v < V; ++v) simd512::fold16(sums[v], ascale, ws + c + 16 * v, result[b] + c + 16 * v);
  }
}

template <int B>
void int8_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                const float* const* act_scales, float* const* outs, size_t k, size_t n, size_t n_start,
                size_t n_count, size_t group_size) {
  const size_t groups = k / group_size;
  alignas(64) float result[B][TILE_N] = {};
  const size_t full = n_count / 8 * 8;
  const size_t full16 = n_count / 16 * 16;
  const int8_t* wbase = reinterpret_cast<const int8_t*>(packed) + n_start;
  const uint16_t* sbase = scales + n_start;

  for (size_t g = 0; g < groups; ++g) {
    const int8_t* w = wbase + g * group_size * n;
    const uint16_t* ws = sbase + g * n;
    const size_t a0 = g * group_size;
    size_t c = 0;
    constexpr int V = kInt8BlockVectors<B>;
    for (; c + 16 * V <= full16; c += 16 * V) int8_block<B, V>(w, n, group_size, acts, a0, c, ws, act_scales, g, result);
    for (; c < full16; c += 16) int8_block<B, 1>(w, n, group_size, acts, a0, c, ws, act_scales, g, result);
    // An 8-column block left over: the AVX2 kernels' block, per activation.
    for (; c < full; c += 8) {
      for (int b = 0; b < B; ++b) {
        simd::fold(simd::int8_block(w + c, n, acts[b] + a0, group_size), _mm256_set1_ps(act_scales[b][g]), ws + c,
                   result[b] + c);
      }
    }
    // Last columns of the range, one at a time: exact group sum, unfused update.
    range_tail::int8_last_columns<B>(w, n, ws, full, n_count, acts, act_scales, g, group_size, result);
  }
  for (int b = 0; b < B; ++b) std::copy_n(result[b], n_count, outs[b]);
}

}  // namespace

void int8_range_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                      const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n,
                      size_t n_start, size_t n_count, size_t group_size) {
  batch_width::run(
      batch, [&] { int8_range(packed, scales, acts[0], act_scales[0], outs[0], k, n, n_start, n_count, group_size); },
      [&](auto b) { int8_batch<b.value>(packed, scales, acts, act_scales, outs, k, n, n_start, n_count, group_size); });
}

}  // namespace zelmor::ZELMOR_AVX512_NS
