// The Marlin half of every model load (Hugging Face directory or GGUF): map
// a valid Marlin cache at a group size the request asks for, else build one
// under the inter-process lock and map that. Its group size then picks the
// CPU cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

struct MarlinSettleRequest {
  std::string model_dir;
  std::string cache_dir;
  size_t requested_group_size = 0;
  size_t effective_group_size = 0;  // the model's own hint, else the requested one
  size_t start = 0, count = 0;      // loaded MoE layers
  uint64_t config_hash = 0;
  uint8_t gpu_num_bits = 4;
};

// The group sizes a cache may be mapped at: the effective and requested ones
// and what a build settles the requested one to for these dimensions; never
// a size nobody asked for.
std::vector<size_t> marlin_group_size_candidates(const ModelConfig& config, size_t effective, size_t requested);

// Fills store.marlin_experts / marlin_shared (and the shared gates when
// absent) for [start, start + count); returns the group size of the loaded cache.
Result<size_t> settle_marlin_cache(WeightStore& store, const MarlinSettleRequest& req, const CacheBuildEnv& env);

// The CPU cache's group size, set on the store: the settled Marlin cache's, or
// the effective one when the load skips the Marlin cache (CPU-only).
Result<size_t> settle_cpu_group_size(WeightStore& store, const MarlinSettleRequest& req, const CacheBuildEnv& env,
                                     bool build_marlin);

}  // namespace zelmor
