// Loading a range of MoE layers from a CPU or Marlin cache file: map it and
// validate the header, size and checksums in a fixed order. Marlin experts
// stay in the mapping (read-only views that keep it alive: the page cache
// holds them, shared and evictable); CPU experts are copied out once, in
// parallel, with each layer's pages dropped behind the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fault.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/expert_cache_build.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

Result<LoadedExperts> load_expert_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                        size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                        CacheKind kind, const ExpertFinish& finish = {});

}  // namespace zelmor
