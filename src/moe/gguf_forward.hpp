// One expert's MLP over raw GGUF blocks (gate and up, SiLU product, down)
// through the GGUF matrix-vector kernels. The layer forward over such experts
// is the shared one (moe/layer_forward.hpp), with this as its expert step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "moe/gguf_scratch.hpp"
#include "numa/topology.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

// activation: [H] bf16 -> scratch.output [H].
void expert_forward_gguf(const GgufExpertWeights& expert, std::span<const uint16_t> activation, GgufScratch& scratch);

// The shared layer forward over the store's GGUF experts (layer_forward.cpp).
// activation: [H] bf16; ids, weights: [k]; output: [H], overwritten. `pool`
// needs k entries for the parallel split; `shared` null leaves the shared
// block out (and the routed sum unscaled).
void moe_forward_gguf(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                      std::span<const size_t> expert_ids, std::span<const float> expert_weights,
                      std::span<float> output, GgufScratch& scratch, std::span<GgufScratch> pool,
                      GgufScratch* shared, bool parallel, const NumaExpertMap* numa_map);

}  // namespace zelmor
