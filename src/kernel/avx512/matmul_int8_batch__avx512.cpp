// INT8 transposed range kernel for a batch of activations with AVX-512 VNNI.
//
// Per block of 64 columns (16 for wide batches and what is left), rows k and
// k+1 are interleaved and sign-extended once into (w_k, w_k+1) pairs and
// vpdpwssd adds each activation's pair products into its register sums; an
// 8-column remainder takes the ymm form. Exact i32 group sums and the same
// per-column fold: each output matches the one-activation kernels bit for bit.
#include <algorithm>
#include <cstring>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"
#include "kernel/batch_width.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

inline int32_t act_pair(const int16_t* a) {
  int32_t v;
  std::memcpy(&v, a, 4);  // a_k in the low half, a_k+1 in the high half
  return v;
}

// Vectors of 16 columns walked together, so that a narrow batch still has
// enough independent sums (B x V) in flight to hide vpdpwssd's latency; from
// five activations on, one vector at a time measured as fast.
template <int B>
inline constexpr int kInt8BlockVectors = B <= 4 ? 4 : 1;

// The (w_k, w_k+1) pairs of 16 V columns (V = 4 or 1) of rows r0 and r0 + n
// as V vectors of 16 columns, in the lane order unpack and widen leave them.
template <int V>
inline void load_pairs(const int8_t* r0, size_t n, __m512i* wp) {
  if constexpr (V == 4) {
    const __m512i x = _mm512_loadu_si512(r0);
    const __m512i y = _mm512_loadu_si512(r0 + n);
    const __m512i lo = _mm512_unpacklo_epi8(x, y);  // columns 0-7|16-23|32-39|48-55
    const __m512i hi = _mm512_unpackhi_epi8(x, y);  // columns 8-15|24-31|40-47|56-63
    wp[0] = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(lo));
    wp[1] = _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(lo, 1));
    wp[2] = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(hi));
    wp[3] = _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(hi, 1));
  } else {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + n));
    wp[0] = _mm512_cvtepi8_epi16(
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(x, y)), _mm_unpackhi_epi8(x, y), 1));
  }
}

// The V sums of load_pairs' vectors as 16-column vectors in column order.
template <int V>
inline void in_column_order(const __m512i* acc, __m512i* out) {
  if constexpr (V == 4) {
    out[0] = _mm512_shuffle_i64x2(acc[0], acc[2], _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm512_shuffle_i64x2(acc[0], acc[2], _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm512_shuffle_i64x2(acc[1], acc[3], _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm512_shuffle_i64x2(acc[1], acc[3], _MM_SHUFFLE(3, 2, 3, 2));
  } else {
    out[0] = acc[0];
  }
}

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
    for (int v = 0; v < V; ++v) {
      const size_t cv = c + 16 * v;
      const __m512 s = _mm512_mul_ps(ascale, simd512::widen_bf16x16(ws + cv));
      _mm512_store_ps(result[b] + cv, _mm512_fmadd_ps(_mm512_cvtepi32_ps(sums[v]), s, _mm512_load_ps(result[b] + cv)));
    }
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
    if (c < full) {
      __m256i acc[B];
      for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_si256();
      for (size_t kk = 0; kk < group_size; kk += 2) {
        const int8_t* r0 = w + kk * n + c;
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0));
        const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + n));
        const __m256i wp = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x, y));
        for (int b = 0; b < B; ++b) acc[b] = _mm256_dpwssd_epi32(acc[b], wp, _mm256_set1_epi32(act_pair(acts[b] + a0 + kk)));
      }
      const __m256 wsf = simd::widen_bf16x8(ws + c);
      for (int b = 0; b < B; ++b) {
        const __m256 s = _mm256_mul_ps(_mm256_set1_ps(act_scales[b][g]), wsf);
        _mm256_store_ps(result[b] + c, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[b]), s, _mm256_load_ps(result[b] + c)));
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
