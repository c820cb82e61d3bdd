// INT8 transposed range kernel for a batch of activations: one pass over the
// weights of up to TILE_N columns computes every activation's outputs.
//
// Per 8-column block, two input rows are interleaved and sign-extended once
// into (w_k, w_k+1) pairs and multiplied (vpmaddwd) against each activation's
// pair (a_k, a_k+1), broadcast straight from the activation. Exact i32 group
// sums and the one-activation kernel's fold per column: each output matches
// int8_range on that activation bit for bit.
#include <immintrin.h>

#include <algorithm>

#include "kernel/avx2/fast_math__avx2.hpp"
#include "kernel/avx2/int8_blocks__avx2.hpp"
#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/batch_width.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::avx2 {
namespace {

// Group sums of W adjacent 8-column blocks (from column c) of one group for
// every activation: each pair of rows is loaded and sign-extended once, and
// each activation pair is broadcast once for all W blocks.
template <int B, int W>
inline void int8_blocks(const int8_t* w, size_t n, size_t c, size_t group_size, const int16_t* const* a,
                        __m256i (&acc)[W][B]) {
  for (int j = 0; j < W; ++j) {
    for (int b = 0; b < B; ++b) acc[j][b] = _mm256_setzero_si256();
  }
  for (size_t kk = 0; kk < group_size; kk += 2) {
    const int8_t* r0 = w + kk * n + c;
    // The next group's rows, one line ahead per 64 columns.
    if (c % 64 == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(r0 + group_size * n), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(r0 + (group_size + 1) * n), _MM_HINT_T0);
    }
    __m256i wp[W];
    if constexpr (W == 2) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + n));
      wp[0] = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x, y));
      wp[1] = _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x, y));
    } else {
      const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0));
      const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + n));
      wp[0] = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x, y));
    }
    for (int b = 0; b < B; ++b) {
      const __m256i ap = simd::act_pair(a[b] + kk);
      for (int j = 0; j < W; ++j) acc[j][b] = _mm256_add_epi32(acc[j][b], _mm256_madd_epi16(wp[j], ap));
    }
  }
}

// The blocks from column c for activations [B0, B0 + BN) of one group, folded
// into their results.
template <int B0, int BN, int W, int B>
inline void int8_step(const int8_t* w, size_t n, size_t c, size_t g, size_t group_size, const int16_t* const* a,
                      const float* const* act_scales, const uint16_t* ws, float (&result)[B][TILE_N]) {
  __m256i acc[W][BN];
  int8_blocks<BN, W>(w, n, c, group_size, a + B0, acc);
  for (int j = 0; j < W; ++j) {
    for (int b = 0; b < BN; ++b) {
      simd::fold(acc[j][b], _mm256_set1_ps(act_scales[B0 + b][g]), ws + c + 8 * j, result[B0 + b] + c + 8 * j);
    }
  }
}

template <int B>
void int8_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                const float* const* act_scales, float* const* outs, size_t k, size_t n, size_t n_start,
                size_t n_count, size_t group_size) {
  // Two blocks per step, for at most five activations at a time, so both
  // blocks' accumulators, the two weight pairs and the activation pair stay
  // in the 16 registers; wider batches take two halves (3 + 3, 4 + 3, 4 + 4)
  // over the same (L1-resident) rows.
  constexpr int kLo = B <= 5 ? B : (B == 6 ? 3 : 4);
  constexpr int kHi = B - kLo;
  const size_t groups = k / group_size;
  alignas(32) float result[B][TILE_N] = {};
  const size_t full = n_count / 8 * 8;
  const size_t wide = full / 16 * 16;
  const int8_t* wbase = reinterpret_cast<const int8_t*>(packed) + n_start;
  const uint16_t* sbase = scales + n_start;
  const int16_t* a[B];

  for (size_t g = 0; g < groups; ++g) {
    const int8_t* w = wbase + g * group_size * n;
    const uint16_t* ws = sbase + g * n;
    for (int b = 0; b < B; ++b) a[b] = acts[b] + g * group_size;
    size_t c = 0;
    for (; c < wide; c += 16) {
      int8_step<0, kLo, 2>(w, n, c, g, group_size, a, act_scales, ws, result);
      if constexpr (kHi > 0) int8_step<kLo, kHi, 2>(w, n, c, g, group_size, a, act_scales, ws, result);
    }
    for (; c < full; c += 8) int8_step<0, B, 1>(w, n, c, g, group_size, a, act_scales, ws, result);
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

}  // namespace zelmor::avx2
