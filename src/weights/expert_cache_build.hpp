// The streaming build shared by every expert cache (CPU and Marlin from the
// shards, the GGUF-derived CPU cache from a GGUF file): one MoE layer at a
// time, read from an ExpertLayerSource, converted in parallel on the worker
// pool, written through a 4 MiB buffer into this builder's temporary file
// that is renamed into place at the end. A writer thread writes layer n while
// the pool converts layer n + 1. Cancel is asked before each layer, progress
// told after each routed one, and the checksums cover every byte written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/fault.hpp"
#include "weights/cache_format.hpp"
#include "weights/expert_weights.hpp"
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

// Where a build takes its experts from, one MoE layer at a time.
class ExpertLayerSource {
 public:
  virtual ~ExpertLayerSource() = default;
  // Reads MoE layer m's routed experts (the I/O half of the layer).
  virtual Result<void> read_layer(size_t m) = 0;
  // Expert e of the layer just read, in the cache's layout. Runs on the pool,
  // once per expert; a fault the checks could not rule out throws.
  virtual UnifiedExpertWeights convert(size_t e) = 0;
  // MoE layer m's shared block in the cache's layout (asked only when the
  // header declares one).
  virtual Result<UnifiedExpertWeights> shared(size_t m) = 0;
  // MoE layer m's shared-expert gate vector, [H] bf16 (asked only when gated).
  virtual Result<std::vector<uint16_t>> shared_gate(size_t m) = 0;
};

// What one build writes: the header, the record sizes, where, and the
// caller's cancel, progress and hooks.
struct CacheBuildPlan {
  CacheKind kind = CacheKind::Cpu;
  CacheHeader header;  // layers, widths, shared width and gating say what the body holds
  std::string path;    // final cache path
  std::string temp_path;
  std::string progress_label;  // "building CPU cache"
  CancelCheck cancelled;
  ProgressFn progress;
  CacheBuildHooks hooks;
};

// Writes the whole cache from `source` and renames it into place (checksums
// first); the temporary goes on every failure. Returns the file's bytes.
Result<uint64_t> build_expert_cache_file(const CacheBuildPlan& plan, ExpertLayerSource& source);

// The CPU or Marlin cache from the model directory's shards. Returns the
// group size the file was written with.
Result<size_t> streaming_build_expert_cache(const CacheBuildRequest& req, CacheKind kind);

}  // namespace zelmor
