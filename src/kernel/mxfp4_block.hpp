// MXFP4 weights as the integer kernels read them, and the scalar steps every
// ISA's MXFP4 kernels share so that they agree bit for bit.
//
// Layout (transposed, like INT4): packed [K/8][N] u32, word kb*N + n holds
// inputs 8kb..8kb+7 of column n, input 8kb+i in bits 4i..4i+3 as its E2M1
// code (0..15, sign in bit 3); scales [K/32][N] u8, one E8M0 byte per column
// and block of 32 inputs. Tiled: [T][K/8][256] words and [T][K/32][256] bytes.
//
// Twice every E2M1 value is a small integer (0, +-1, +-2, +-3, +-4, +-6, +-8,
// +-12), so a block's products with i16 activation codes sum exactly in i32
// (|sum| <= 32 * 32768 * 12 < 2^24, so its float is exact too), and the
// block's weight is half the E8M0 factor, a power of two.
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelmor {

// Inputs sharing one E8M0 scale.
inline constexpr size_t kMxfp4Block = 32;
// Packed word rows of one block.
inline constexpr size_t kMxfp4WordRows = kMxfp4Block / 8;

// The w13_bits / w2_bits value of MXFP4 experts: 4-bit E2M1 codes with E8M0
// block scales. Neither 4 nor 8, so every INT-only path refuses it.
inline constexpr uint8_t kMxfp4Bits = 0xF4;

namespace mxfp4 {

// Twice the E2M1 value of each code.
inline constexpr int8_t kDoubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Half the factor of an E8M0 byte (f32 bits s << 23: 2^(s-127), 0 for 0,
// infinity for 255): the weight of one unit of kDoubled. Exact.
inline float half_factor(uint8_t s) {
  const uint32_t bits = static_cast<uint32_t>(s) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return _mm_cvtss_f32(_mm_mul_ss(_mm_set_ss(f), _mm_set_ss(0.5f)));
}

// Sum over block `blk` (word rows 4blk..4blk+3) of column `col`:
// act[k] * kDoubled[code k]. w: [K/8][stride] u32.
inline int32_t block_sum(const uint32_t* w, size_t stride, size_t col, const int16_t* act, size_t blk) {
  int32_t acc = 0;
  for (size_t kb = 4 * blk; kb < 4 * blk + 4; ++kb) {
    const uint32_t word = w[kb * stride + col];
    for (int i = 0; i < 8; ++i) acc += act[8 * kb + i] * kDoubled[(word >> (4 * i)) & 0xF];
  }
  return acc;
}

}  // namespace mxfp4
}  // namespace zelmor
