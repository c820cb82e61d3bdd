// IEEE half -> f32. The scalar conversion is exact (subnormals, infinities,
// NaNs with the quiet bit set, as the F16C instruction gives); the bulk
// converter uses F16C when the processor has it and gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelmor {

inline float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0x1Fu) {
    // Inf stays Inf; a NaN keeps its payload and comes out quiet.
    bits = sign | 0x7F800000u | (mant << 13) | (mant ? 0x00400000u : 0u);
  } else if (exp != 0) {
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: mant * 2^-24, normalised into an f32 exponent.
    const int shift = __builtin_clz(mant) - 21;  // brings the leading 1 to bit 10
    mant = (mant << shift) & 0x3FFu;
    exp = 113u - static_cast<uint32_t>(shift);
    bits = sign | (exp << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Reads a little-endian half from possibly unaligned bytes.
inline float load_f16(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return f16_to_f32(h);
}

// src: [n] f16 little-endian, any alignment; dst: [n] f32.
void f16_to_f32_n(const uint8_t* src, float* dst, size_t n);

// The two implementations behind `f16_to_f32_n`, exposed for tests.
void f16_to_f32_n_scalar(const uint8_t* src, float* dst, size_t n);
void f16_to_f32_n_f16c(const uint8_t* src, float* dst, size_t n);  // needs F16C

}  // namespace zelmor
