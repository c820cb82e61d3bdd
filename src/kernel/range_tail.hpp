// The last (< 8) columns of a range, one at a time, shared by every ISA's
// range kernels so they agree bit for bit: an exact i32 group sum, then an
// unfused update. Plain C++ and SSE scalar ops only (baseline x86-64).
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/kernel_checks.hpp"

namespace zelmor::range_tail {

// Sum over word rows [kb0, kb1) of column `col`: act[8kb+i] * (nibble i - 8), wrapping.
// w: [K/8][stride] u32.
inline int32_t int4_group_sum(const uint32_t* w, size_t stride, size_t col, const int16_t* act, size_t kb0,
                              size_t kb1) {
  uint32_t acc = 0;
  for (size_t kb = kb0; kb < kb1; ++kb) {
    const uint32_t word = w[kb * stride + col];
    for (int i = 0; i < 8; ++i) {
      const int32_t q = static_cast<int32_t>((word >> (4 * i)) & 0xF) - 8;
      acc += static_cast<uint32_t>(q * act[8 * kb + i]);
    }
  }
  return static_cast<int32_t>(acc);
}

// Sum over `rows` input rows of column `col`: act[k] * w[k][col], wrapping. w: [rows][stride] i8.
inline int32_t int8_group_sum(const int8_t* w, size_t stride, size_t col, const int16_t* act, size_t rows) {
  uint32_t acc = 0;
  for (size_t k = 0; k < rows; ++k) acc += static_cast<uint32_t>(act[k] * w[k * stride + col]);
  return static_cast<int32_t>(acc);
}

// result + (w_scale * act_scale) * float(acc): two products and an add, each rounded.
// Scalar intrinsics so the compiler cannot contract this into an FMA.
inline float fold_unfused(float result, float w_scale, float act_scale, int32_t acc) {
  const __m128 s = _mm_mul_ss(_mm_set_ss(w_scale), _mm_set_ss(act_scale));
  const __m128 t = _mm_mul_ss(s, _mm_set_ss(static_cast<float>(acc)));
  return _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(result), t));
}
inline float fold_unfused(float result, uint16_t w_scale_bf16, float act_scale, int32_t acc) {
  const uint32_t sbits = static_cast<uint32_t>(w_scale_bf16) << 16;
  float ws;
  std::memcpy(&ws, &sbits, 4);
  return fold_unfused(result, ws, act_scale, acc);
}

// The last columns [full, n_count) of a range for B activations, group g.
// INT4: w [K/8][stride] u32 words from the range's first column, group g's
// word rows [kb0, kb1); INT8: w [group_size][stride] bytes of group g,
// a_off = g * group_size. wscale: group g's scales from the range's first column.
template <int B>
inline void int4_last_columns(const uint32_t* w, size_t stride, const uint16_t* wscale, size_t full, size_t n_count,
                              const int16_t* const* acts, const float* const* act_scales, size_t g, size_t kb0,
                              size_t kb1, float (*result)[TILE_N]) {
  for (size_t c = full; c < n_count; ++c) {
    for (int b = 0; b < B; ++b) {
      const int32_t acc = int4_group_sum(w, stride, c, acts[b], kb0, kb1);
      result[b][c] = fold_unfused(result[b][c], wscale[c], act_scales[b][g], acc);
    }
  }
}

template <int B>
inline void int8_last_columns(const int8_t* w, size_t stride, const uint16_t* wscale, size_t full, size_t n_count,
                              const int16_t* const* acts, const float* const* act_scales, size_t g, size_t rows,
                              float (*result)[TILE_N]) {
  for (size_t c = full; c < n_count; ++c) {
    for (int b = 0; b < B; ++b) {
      const int32_t acc = int8_group_sum(w, stride, c, acts[b] + g * rows, rows);
      result[b][c] = fold_unfused(result[b][c], wscale[c], act_scales[b][g], acc);
    }
  }
}

}  // namespace zelmor::range_tail
