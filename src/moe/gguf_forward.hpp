// MoE layer forward over experts kept as raw GGUF blocks: one expert's MLP
// (gate and up, SiLU product, down) through the GGUF matrix-vector kernels,
// and the routed sum for one token, serial with prefetch, parallel on the
// pool, or grouped by NUMA node; the sum runs in selection order on the
// calling thread, so the result never depends on task timing.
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

// activation: [H] bf16; ids, weights: [k]; output: [H], overwritten. `pool`
// needs k entries for the parallel split; `shared` null leaves the shared
// block out (and the routed sum unscaled).
void moe_forward_gguf(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                      std::span<const size_t> expert_ids, std::span<const float> expert_weights,
                      std::span<float> output, GgufScratch& scratch, std::span<GgufScratch> pool,
                      GgufScratch* shared, bool parallel, const NumaExpertMap* numa_map);

}  // namespace zelmor
