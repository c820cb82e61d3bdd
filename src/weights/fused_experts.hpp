// Routed experts stored fused per layer in bf16 (the layout of dequantized
// GPT-OSS checkpoints):
//   {base}.gate_up_proj [E][H][2I]  x @ W; gate in even columns, up in odd ones
//   {base}.down_proj    [E][I][H]   h @ W
// split into the per-expert gate [I][H], up [I][H] and down [H][I] matrices
// the rest of the system uses, then quantized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/fault.hpp"
#include "weights/expert_weights.hpp"
#include "weights/model_config.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

namespace zelmor {

// Row-major gate, up and down of expert e, transposed out of the fused
// tensors. gate_up: [E][H][2I], down: [E][I][H], all bf16.
struct SplitExpert {
  std::vector<uint16_t> gate;  // [I][H]
  std::vector<uint16_t> up;    // [I][H]
  std::vector<uint16_t> down;  // [H][I]
};
SplitExpert split_fused_expert(std::span<const uint16_t> gate_up, std::span<const uint16_t> down, size_t expert,
                               size_t hidden, size_t inter);

// The layer's E experts, INT4 when num_bits is 4 and INT8 otherwise. The
// tensors' shapes must be [E, H, 2I] and [E, I, H].
Result<std::vector<ExpertWeights>> load_fused_layer_experts(std::string_view base, const SafetensorsIndex& index,
                                                            const OpenShards& shards, const ModelConfig& config,
                                                            size_t group_size, uint32_t num_bits);

}  // namespace zelmor
