// MXFP4 experts (OCP Microscaling FP4): E2M1 elements in blocks of 32 that
// share one E8M0 power-of-two scale. They are widened to bf16 (exactly) and
// quantized like bf16 weights, one expert at a time.
//
// Per MoE layer "{prefix}.layers.{L}.mlp.experts" holds, experts back to back:
//   .gate_up_proj_blocks  [E][2I][H/32][16] u8, two elements per byte, low nibble first
//   .gate_up_proj_scales  [E][2I][H/32] u8
//   .down_proj_blocks     [E][H][I/32][16] u8
//   .down_proj_scales     [E][H][I/32] u8
// Gate-up rows interleave: row 2j is gate row j, row 2j+1 is up row j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/fault.hpp"
#include "kernel/mxfp4_block.hpp"
#include "weights/expert_weights.hpp"
#include "weights/model_config.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

namespace zelmor {

// Factor of an E8M0 scale byte: 2^(s-127), +0.0 for 0, +inf for 255.
float e8m0_factor(uint8_t scale);

// blocks: [rows][blocks_per_row][16] u8, scales: [rows][blocks_per_row] u8.
// Returns [rows][blocks_per_row*32] bf16. Both spans must be long enough.
std::vector<uint16_t> dequantize_mxfp4_to_bf16(std::span<const uint8_t> blocks, std::span<const uint8_t> scales,
                                               size_t rows, size_t blocks_per_row);

// The layer's experts, quantized with `group_size` to INT4 (num_bits 4) or
// INT8 (otherwise), in expert order.
Result<std::vector<ExpertWeights>> load_mxfp4_layer_experts(size_t layer, std::string_view prefix,
                                                            const SafetensorsIndex& index, const OpenShards& shards,
                                                            const ModelConfig& config, size_t group_size,
                                                            uint32_t num_bits);

// The layer's experts with their MXFP4 blocks kept (no requantization): E2M1
// codes in the CPU transposed layout and E8M0 scale bytes per column and
// block of 32 inputs (kernel/mxfp4_block.hpp), w13_bits = w2_bits =
// kMxfp4Bits. The scale bytes are held in the u16 scale buffers, two per value.
Result<std::vector<UnifiedExpertWeights>> load_mxfp4_layer_native(size_t layer, std::string_view prefix,
                                                                  const SafetensorsIndex& index,
                                                                  const OpenShards& shards, const ModelConfig& config,
                                                                  size_t group_size);

// One expert of that layout from its slices of the layer's four tensors:
// gate_up blocks [2I][H/32][16], gate_up scales [2I][H/32], down blocks
// [H][I/32][16], down scales [H][I/32]; H and I multiples of 32.
UnifiedExpertWeights mxfp4_expert_native(const uint8_t* gate_up_blocks, const uint8_t* gate_up_scales,
                                         const uint8_t* down_blocks, const uint8_t* down_scales, size_t hidden,
                                         size_t inter, size_t group_size);

}  // namespace zelmor
