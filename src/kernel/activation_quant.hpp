// INT16 activation quantization: the input side of every integer matmul.
//
// An activation vector becomes i16 codes with one f32 scale per group of
// `group_size` consecutive positions (code k stands for out[k] * scales[k / group_size]).
// The two plain quantizers round ties away from zero; the fused SiLU path
// rounds ties to even. Both are part of the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelmor {

// input: [K] bf16; out: [K] i16; scales: [K / group_size] f32. Returns the group count.
size_t quantize_activation_int16(std::span<const uint16_t> input, size_t group_size, std::span<int16_t> out,
                                 std::span<float> scales);

// Same for f32 input.
size_t quantize_activation_int16_f32(std::span<const float> input, size_t group_size, std::span<int16_t> out,
                                     std::span<float> scales);

// gate[i] <- silu(gate[i]) * up[i] with the fast exponential, then quantized
// per group. Only the n / group_size whole groups are touched; group_size is
// expected to be a multiple of 8 (callers take this path only then).
// gate, up, out: [n]; scales: [n / group_size].
void silu_quantize_int16_avx2(std::span<float> gate, std::span<const float> up, std::span<int16_t> out,
                              std::span<float> scales, size_t n, size_t group_size);

}  // namespace zelmor
