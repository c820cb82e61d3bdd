// INT8 transposed range kernel with AVX-512 VNNI: up to TILE_N columns.
//
// Rows k and k+1 of 32 columns are interleaved byte-wise, sign-extended to
// (w_k, w_k+1) pairs and fed to vpdpwssd against the activation pair: two
// instructions per 32 columns x 2 inputs, the sums exact in i32 like AVX2's.
// A full TILE_N range walks its rows front to back with all 256 column sums
// in registers; narrower ranges walk 32-column strips down each group.
// 8-column blocks and the last columns take the AVX2 kernel's path, so the
// per-column arithmetic, and the result, is the same bit for bit.
#include <algorithm>
#include <cstring>

#include "kernel/avx2/int8_blocks__avx2.hpp"
#include "kernel/avx512/int8_pairs__avx512.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

// 32 columns of one group: sums[0] = columns 0-15, sums[1] = columns 16-31.
// Prefetching as in the AVX2 kernel: `seq` walks the next group's block in
// address order when the range spans whole rows, else `pf` bytes ahead.
inline void int8_quad(const int8_t* w, size_t stride, const int16_t* a, size_t rows, size_t pf, const char* seq,
                      __m512i* sums) {
  __m512i lo = _mm512_setzero_si512(), hi = lo;  // columns 0-7|16-23 and 8-15|24-31
  for (size_t k = 0; k < rows; k += 2) {
    const __m512i b = _mm512_set1_epi32(act_pair(a + k));
    if (seq) {
      _mm_prefetch(seq + 32 * k, _MM_HINT_T1);
    } else {
      _mm_prefetch(reinterpret_cast<const char*>(w + k * stride + pf), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(w + (k + 1) * stride + pf), _MM_HINT_T0);
    }
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * stride));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + (k + 1) * stride));
    lo = _mm512_dpwssd_epi32(lo, _mm512_cvtepi8_epi16(_mm256_unpacklo_epi8(x, y)), b);
    hi = _mm512_dpwssd_epi32(hi, _mm512_cvtepi8_epi16(_mm256_unpackhi_epi8(x, y)), b);
  }
  sums[0] = _mm512_shuffle_i64x2(lo, hi, _MM_SHUFFLE(1, 0, 1, 0));
  sums[1] = _mm512_shuffle_i64x2(lo, hi, _MM_SHUFFLE(3, 2, 3, 2));
}


// Rows this far ahead are prefetched by the full-tile walk (4 KiB of a tile).
constexpr size_t kTilePrefetchRows = 16;

// A full TILE_N-column range, walked row pair by row pair front to back with
// the 256 column sums of a group in 16 zmm registers, vectors 4v..4v+3 for
// 64-column block v in load_pairs' lane order.
void int8_range_tile(const int8_t* wbase, const uint16_t* sbase, const int16_t* act, const float* act_scales,
                     float* result, size_t n, size_t groups, size_t group_size) {
  for (size_t g = 0; g < groups; ++g) {
    __m512i acc[16];
#pragma GCC unroll 16
    for (int v = 0; v < 16; ++v) acc[v] = _mm512_setzero_si512();
    const int8_t* w = wbase + g * group_size * n;
    const int16_t* a = act + g * group_size;
    for (size_t k = 0; k < group_size; k += 2, w += 2 * n) {
      const __m512i b = _mm512_set1_epi32(act_pair(a + k));
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        _mm_prefetch(reinterpret_cast<const char*>(w + kTilePrefetchRows * n + 64 * v), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w + (kTilePrefetchRows + 1) * n + 64 * v), _MM_HINT_T0);
        __m512i wp[4];
        load_pairs<4>(w + 64 * v, n, wp);
        for (int j = 0; j < 4; ++j) acc[4 * v + j] = _mm512_dpwssd_epi32(acc[4 * v + j], wp[j], b);
      }
    }
    const uint16_t* ws = sbase + g * n;
    const __m512 ascale = _mm512_set1_ps(act_scales[g]);
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
      __m512i sums[4];
      in_column_order<4>(acc + 4 * v, sums);
      for (int j = 0; j < 4; ++j) simd512::fold16(sums[j], ascale, ws + 64 * v + 16 * j, result + 64 * v + 16 * j);
    }
  }
}

}  // namespace

void int8_range(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                float* out, size_t k, size_t n, size_t n_start, size_t n_count, size_t group_size) {
  std::fill_n(out, n_count, 0.0f);
  const size_t groups = k / group_size;
  if (groups == 0 || n_count == 0) return;

  alignas(64) float result[TILE_N] = {};
  const size_t full = n_count / 8 * 8;
  const size_t quads = n_count / 32 * 32;
  const int8_t* wbase = reinterpret_cast<const int8_t*>(packed) + n_start;
  const uint16_t* sbase = scales + n_start;
  if (n_count == TILE_N) {
    int8_range_tile(wbase, sbase, act, act_scales, result, n, groups, group_size);
    std::memcpy(out, result, n_count * sizeof(float));
    return;
  }

  for (size_t g = 0; g < groups; ++g) {
    const int8_t* w = wbase + g * group_size * n;
    const int16_t* a = act + g * group_size;
    const uint16_t* ws = sbase + g * n;
    const __m256 ascale = _mm256_set1_ps(act_scales[g]);
    const size_t pf = g + 1 < groups ? group_size * n : 0;
    const char* seq = (pf && n_count == n && quads == n_count) ? reinterpret_cast<const char*>(w + pf) : nullptr;
    size_t c = 0;
    for (; c < quads; c += 32) {
      __m512i sums[2];
      int8_quad(w + c, n, a, group_size, pf, seq ? seq + (c / 32) * group_size * 32 : nullptr, sums);
      simd512::fold16(sums[0], _mm512_set1_ps(act_scales[g]), ws + c, result + c);
      simd512::fold16(sums[1], _mm512_set1_ps(act_scales[g]), ws + c + 16, result + c + 16);
    }
    for (; c < full; c += 8) simd::fold(simd::int8_block(w + c, n, a, group_size), ascale, ws + c, result + c);
    // Last columns of the range, one at a time: exact group sum, unfused update.
    for (; c < n_count; ++c) {
      result[c] = range_tail::fold_unfused(result[c], ws[c], act_scales[g], range_tail::int8_group_sum(w, n, c, a, group_size));
    }
  }
  std::memcpy(out, result, n_count * sizeof(float));
}

}  // namespace zelmor::ZELMOR_AVX512_NS
