// Rearranges a store's CPU experts into the kernels' tiled layout, in place.
#pragma once

#include <cstddef>

#include "weights/weight_store.hpp"

namespace zelmor {

// Every routed expert of `unified_experts` not yet tiled; returns how many were repacked.
size_t repack_unified_to_tiled(WeightStore& store);

// One expert: w13 (N = 2I, K = H) and w2 (N = H, K = I), packed data and scales.
void repack_expert_to_tiled(UnifiedExpertWeights& e);

}  // namespace zelmor
