// The last (< 8) columns of a range, one at a time, shared by every ISA's
// range kernels so they agree bit for bit: an exact i32 group sum, then an
// unfused update. Plain C++ and SSE scalar ops only (baseline x86-64).
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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
inline float fold_unfused(float result, uint16_t w_scale_bf16, float act_scale, int32_t acc) {
  const uint32_t sbits = static_cast<uint32_t>(w_scale_bf16) << 16;
  float ws;
  std::memcpy(&ws, &sbits, 4);
  const __m128 s = _mm_mul_ss(_mm_set_ss(ws), _mm_set_ss(act_scale));
  const __m128 t = _mm_mul_ss(s, _mm_set_ss(static_cast<float>(acc)));
  return _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(result), t));
}

}  // namespace zelmor::range_tail
