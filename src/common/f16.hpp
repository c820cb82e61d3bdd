// IEEE half <-> f32, giving the F16C instructions' bits. Half -> f32 is exact
// (subnormals, infinities, NaNs with the quiet bit set); f32 -> half rounds
// to nearest even. The bulk converter uses F16C when the processor has it.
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

// f32 -> IEEE half, round to nearest even; overflow gives infinity, NaN stays
// a quiet NaN (the F16C conversion's results).
inline uint16_t f32_to_f16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7FFFFFFFu;
  if (ax > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));  // NaN, quiet
  if (ax >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds to 65520 or more: infinity
  if (ax >= 0x38800000u) {                                               // a normal half
    const uint32_t r = ax + 0xFFFu + ((ax >> 13) & 1u);
    return static_cast<uint16_t>(sign | ((r - 0x38000000u) >> 13));
  }
  if (ax < 0x33000000u) return static_cast<uint16_t>(sign);  // below half the smallest subnormal
  // A subnormal half: the 24-bit significand in units of 2^-24, rounded.
  const uint32_t e = ax >> 23, m = (ax & 0x7FFFFFu) | 0x800000u, shift = 126 - e;
  uint32_t q = m >> shift;
  const uint32_t rem = m & ((1u << shift) - 1u), half = 1u << (shift - 1);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return static_cast<uint16_t>(sign | q);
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
