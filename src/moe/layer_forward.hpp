// One MoE layer for one token: quantize the activation once, run the chosen
// experts (serially with prefetch, in parallel on the pool, or grouped by NUMA
// node), sum their outputs with the routing weights in position order, then
// add the shared expert. The result never depends on task timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "moe/expert_scratch.hpp"
#include "moe/gguf_scratch.hpp"
#include "numa/topology.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

// Everything a layer forward reads besides the token itself.
struct LayerForwardCtx {
  ExpertScratch& scratch;              // the caller's own
  std::span<ExpertScratch> pool;       // one per position for the parallel split
  ExpertScratch* shared = nullptr;     // null: the shared expert is not computed
  bool parallel = true;
  const NumaExpertMap* numa_map = nullptr;
  // Native GGUF experts: the caller's GGUF set (its shared block is used when
  // `shared` is set). Null: "GGUF scratch not initialized".
  GgufScratchSet* gguf = nullptr;
  // Buffers of the grouped batch forward (batch_forward.hpp). Null: batches
  // run token by token.
  BatchScratch* batch = nullptr;
};

// CPU transposed experts (`unified_experts`, else `marlin_experts`).
// activation: [H] bf16; ids, weights: [n]; output: [H], overwritten.
void moe_forward_unified(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                         std::span<const size_t> expert_ids, std::span<const float> expert_weights,
                         std::span<float> output, const LayerForwardCtx& ctx);

// Row-major experts (`experts`, `shared_experts`).
void moe_forward(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                 std::span<const size_t> expert_ids, std::span<const float> expert_weights, std::span<float> output,
                 const LayerForwardCtx& ctx);

// The records the unified forward computes with: the CPU transposed experts,
// else the Marlin ones.
struct UnifiedRecords {
  const std::vector<std::vector<UnifiedExpertWeights>>& routed;
  const std::vector<UnifiedExpertWeights>& shared;
};
UnifiedRecords unified_records(const WeightStore& store);

// Which forward a store's experts take.
enum class LayerKind { Gguf, Unified, RowMajor };
LayerKind layer_kind(const WeightStore& store);

// MoE layers the layer forward can compute: those of the records `layer_kind`
// picks (0 when the store is empty).
size_t store_num_layers(const WeightStore& s);

// The forward chosen by `layer_kind`.
void layer_forward(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                   std::span<const size_t> expert_ids, std::span<const float> expert_weights,
                   std::span<float> output, const LayerForwardCtx& ctx);

}  // namespace zelmor
