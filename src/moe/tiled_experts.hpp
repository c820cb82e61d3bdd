// Rearranges a store's CPU experts into the kernels' tiled layout, in place.
#pragma once

#include <cstddef>

#include "numa/numa_sys.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

// Every routed expert of `unified_experts` not yet tiled; returns how many were repacked.
size_t repack_unified_to_tiled(WeightStore& store);

// One expert: w13 (N = 2I, K = H) and w2 (N = H, K = I), packed data and scales.
// Reads owned or mapped buffers; the tiled ones are owned.
void repack_expert_to_tiled(UnifiedExpertWeights& e);

// What a load does with each routed CPU expert as it leaves the cache
// mapping: the tiled repack into huge-page arenas (one per node, living as
// long as any expert in them), and with two or more nodes, written from the
// expert's node (round-robin, as the engine's expert map) and bound there, so
// the engine's migration finds it placed.
ExpertFinish tiled_expert_finish(size_t num_nodes, const NumaSys& sys);

}  // namespace zelmor
