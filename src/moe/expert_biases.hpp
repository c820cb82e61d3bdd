// Per-expert biases of clamped-SwiGLU models, read from the model's shards
// and attached to the loaded CPU and Marlin experts. Missing or unreadable
// biases only warn: the model then runs without them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "weights/weight_store.hpp"

namespace zelmor {

// One MoE layer's biases, indexed by expert.
struct ExpertBiases {
  std::vector<std::vector<float>> gate;  // [E][I]
  std::vector<std::vector<float>> up;    // [E][I]
  std::vector<std::vector<float>> down;  // [E][H]
};

// Splits a [E][2I] interleaved gate-up bias (gate at 2j, up at 2j+1) and a
// [E][H] down bias into per-expert vectors.
ExpertBiases split_expert_biases(const std::vector<float>& gate_up, const std::vector<float>& down, size_t experts,
                                 size_t inter, size_t hidden);

// Reads the biases of every loaded MoE layer (store entry k is MoE layer
// first_moe_layer + k) and copies them into the experts' bias buffers.
// Returns the number of layers that got biases.
size_t attach_expert_biases(WeightStore& store, const std::string& model_dir, size_t first_moe_layer);

}  // namespace zelmor
