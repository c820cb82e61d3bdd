// The streaming build shared by the CPU and Marlin caches: one MoE layer at a
// time, experts loaded from the mapped shards, converted in parallel on the
// worker pool, written through a 4 MiB buffer into a temporary file that is
// renamed into place at the end. The two kinds differ in layout, header,
// wording and the Marlin build's read-ahead and pool sizing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/cancel.hpp"
#include "common/fault.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

enum class CacheKind { Cpu, Marlin };

struct CacheBuildRequest {
  std::string model_dir;
  ModelConfig config;
  size_t group_size = 0;  // requested
  uint64_t config_hash = 0;
  uint32_t num_bits = 4;
  size_t layers = 0;  // MoE layers, from the first
  std::string path;   // final cache path
  std::string temp_path;
  CancelCheck cancelled;  // asked before each layer; the temporary goes on cancel
};

// Returns the group size the file was written with.
Result<size_t> streaming_build_expert_cache(const CacheBuildRequest& req, CacheKind kind);

}  // namespace zelmor
