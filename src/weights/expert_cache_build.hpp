// The streaming build shared by the CPU and Marlin caches: one MoE layer at a
// time, experts loaded from the mapped shards, converted in parallel on the
// worker pool, written through a 4 MiB buffer into a temporary file that is
// renamed into place at the end. A writer thread writes layer n while the
// pool converts layer n + 1. The two kinds differ in layout, header,
// wording and the Marlin build's read-ahead and pool sizing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/cancel.hpp"
#include "common/fault.hpp"
#include "weights/cache_format.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

// Fault injection for tests. `converting` runs on a pool thread while MoE
// layer m converts (it may throw); `writing` runs on the writer thread before
// each routed layer m is written (an error stops the build).
struct CacheBuildHooks {
  std::function<void(size_t m)> converting;
  std::function<Result<void>(size_t m)> writing;
};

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
  ProgressFn progress;    // told after each routed layer
  CacheBuildHooks hooks;
};

// Returns the group size the file was written with.
Result<size_t> streaming_build_expert_cache(const CacheBuildRequest& req, CacheKind kind);

}  // namespace zelmor
