// Routed experts stored fused per layer in bf16, in one of three orders:
//   Interleaved (GPT-OSS): gate_up [E][H][2I], x @ W, gate in even columns and
//     up in odd ones; down [E][I][H], h @ W.
//   Halves (Qwen3.5-MoE, Qwen3-VL-MoE as transformers saves it, Granite, ...):
//     gate_up [E][2I][H], W @ x, all gate rows then all up rows; down [E][H][I].
//   TransposedHalves (Llama-4, Qwen3-VL-MoE releases): gate_up [E][H][2I],
//     x @ W, all gate columns then all up columns; down [E][I][H].
// Split into the per-expert gate [I][H], up [I][H] and down [H][I] matrices
// the rest of the system uses, then quantized, one layer at a time.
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

enum class FusedOrder { Interleaved, Halves, TransposedHalves };

// The order of a layer's fused tensors from their shapes: [E, 2I, H] with
// [E, H, I] is Halves; [E, H, 2I] with [E, I, H] is Interleaved when
// `interleaved_columns` (the family stores GPT-OSS's order), else
// TransposedHalves. Other shapes are an error naming both.
Result<FusedOrder> fused_order_from_shapes(std::span<const size_t> gate_up, std::span<const size_t> down, size_t E,
                                           size_t H, size_t I, bool interleaved_columns);

// Row-major gate, up and down of expert e, taken out of the fused tensors
// (bf16, shapes of `order`).
struct SplitExpert {
  std::vector<uint16_t> gate;  // [I][H]
  std::vector<uint16_t> up;    // [I][H]
  std::vector<uint16_t> down;  // [H][I]
};
SplitExpert split_fused_expert(FusedOrder order, std::span<const uint16_t> gate_up, std::span<const uint16_t> down,
                               size_t expert, size_t hidden, size_t inter);

// The layer's E experts, INT4 when num_bits is 4 and INT8 otherwise.
Result<std::vector<ExpertWeights>> load_fused_layer_experts(std::string_view base, const SafetensorsIndex& index,
                                                            const OpenShards& shards, const ModelConfig& config,
                                                            bool interleaved_columns, size_t group_size,
                                                            uint32_t num_bits);

}  // namespace zelmor
