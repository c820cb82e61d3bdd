// Block decoders behind the dequantizers: each turns `n_blocks` whole blocks
// of one type into f32. One table per instruction set; all give the same bits
// (single-precision products in the documented order, no fused multiply-add).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmor {

// src: [n_blocks] blocks of the type, any alignment; dst: [n_blocks * block elems] f32.
using BlockDecoder = void (*)(const uint8_t* src, float* dst, size_t n_blocks);

struct DequantKernels {
  BlockDecoder f16;
  BlockDecoder bf16;
  BlockDecoder q4_0;
  BlockDecoder q5_0;
  BlockDecoder q8_0;
  BlockDecoder q4_k;
  BlockDecoder q5_k;
  BlockDecoder q6_k;
};

const DequantKernels& dequant_kernels_scalar();
// Needs AVX2 and F16C; call only when `dequant_kernels_avx2_usable()`.
const DequantKernels& dequant_kernels_avx2();
bool dequant_kernels_avx2_usable();

// The fastest table this processor runs, chosen once.
const DequantKernels& dequant_kernels();

// Scale and minimum (6 bits each) of sub-block s (0..7) of a Q4_K/Q5_K block.
// The one NaN the K-quant decoders write: which NaN operand the hardware or
// the compiler lets through `d * q - m` differs between instruction sequences,
// so every ISA maps a NaN result to this pattern (positive quiet NaN).
inline constexpr uint32_t kCanonicalNanBits = 0x7FC00000u;

inline void k_scale_min(const uint8_t* k /* [12] */, int s, uint8_t& sc, uint8_t& m) {
  if (s < 4) {
    sc = k[s] & 63;
    m = k[s + 4] & 63;
  } else {
    sc = static_cast<uint8_t>((k[s + 4] & 15) | ((k[s - 4] >> 6) << 4));
    m = static_cast<uint8_t>((k[s + 4] >> 4) | ((k[s] >> 6) << 4));
  }
}

}  // namespace zelmor
