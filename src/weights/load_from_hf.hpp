// The loading sequence of a model directory, with the Marlin lock's clock and
// liveness test as a parameter (WeightStore::load_from_hf passes the real ones).
// `cpu_finish` is applied to each routed CPU expert as it leaves the cache
// mapping (the engine passes its tiled repack, so the experts are copied once).
// Without `build_marlin` (a CPU-only host) the Marlin cache is neither loaded
// nor built, and the CPU cache keeps the requested group size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "weights/cache_file_io.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

Result<WeightStore> load_weight_store_from_hf(const std::string& model_dir, size_t group_size,
                                              std::optional<size_t> max_layers, std::optional<size_t> start_layer,
                                              uint8_t cpu_num_bits, uint8_t gpu_num_bits, const CacheBuildEnv& env,
                                              const std::optional<std::string>& cache_root, const CacheEnv& cache_env,
                                              const ExpertFinish& cpu_finish = {}, bool build_marlin = true);

}  // namespace zelmor
