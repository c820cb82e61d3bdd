// bf16 <-> f32: a bf16 is the upper half of a binary32 bit pattern.
#pragma once

#include <cstdint>
#include <cstring>

namespace zelmor {

inline float bf16_to_f32(uint16_t b) {
  uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Round to nearest, ties to even, on the bit pattern; no NaN/Inf special case
// (stored scales and results must match this exact rule).
inline uint16_t f32_to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u += 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

}  // namespace zelmor
