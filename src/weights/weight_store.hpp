// All loaded experts of a model in their layouts, with the configuration,
// group size and bit widths. Filled by the loading sequences; shared
// read-only (engine, its worker, the decode graph) once loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "numa/numa_sys.hpp"

#include "weights/cache_rebuild.hpp"
#include "weights/expert_weights.hpp"
#include "weights/gguf_expert_weights.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

struct WeightStore {
  // Layer lists hold the loaded range only: entry k is MoE layer start + k.
  std::vector<std::vector<ExpertWeights>> experts;                // row-major; empty after load_from_hf
  std::vector<ExpertWeights> shared_experts;                      // row-major, one per layer
  std::vector<std::vector<UnifiedExpertWeights>> unified_experts; // CPU transposed layout
  std::vector<UnifiedExpertWeights> unified_shared;               // one per layer; empty without shared experts
  std::vector<std::vector<UnifiedExpertWeights>> marlin_experts;  // Marlin layout; empty without a Marlin cache
  std::vector<UnifiedExpertWeights> marlin_shared;
  std::vector<std::vector<GgufExpertWeights>> gguf_experts;  // raw GGUF blocks; filled by a native GGUF load only
  std::vector<GgufExpertWeights> gguf_shared;                // one per layer; empty record (I 0) when it has none
  // [layer][H] bf16 gate of a gated shared expert (its output is scaled by
  // sigmoid(gate . x)); empty when the shared expert is ungated or absent.
  std::vector<std::vector<uint16_t>> shared_gates;
  ModelConfig config;  // all zero except routed_scaling_factor 1.0
  size_t group_size = 128;
  uint8_t cpu_num_bits = 4;
  uint8_t gpu_num_bits = 4;

  // Maps valid caches of the model directory or builds them from its shards.
  // Every failure is an error text; a missing or stale cache is rebuilt.
  // `cache_root`: where the caches go instead of the model directory
  // (weights/cache_location.hpp); none means the environment decides.
  static Result<WeightStore> load_from_hf(const std::string& model_dir, size_t group_size,
                                          std::optional<size_t> max_layers, std::optional<size_t> start_layer,
                                          uint8_t cpu_num_bits, uint8_t gpu_num_bits,
                                          const std::optional<std::string>& cache_root = std::nullopt);

  // CPU experts from a GGUF file (converted through their own cache, or kept
  // as raw blocks when `gguf_native`), Marlin experts from the model directory.
  static Result<WeightStore> load_from_gguf(const std::string& model_dir, const std::string& gguf_path,
                                            bool gguf_native, size_t group_size, std::optional<size_t> max_layers,
                                            std::optional<size_t> start_layer, uint8_t cpu_num_bits,
                                            uint8_t gpu_num_bits,
                                            const std::optional<std::string>& cache_root = std::nullopt,
                                            const CacheBuildEnv& lock_env = CacheBuildEnv::real(),
                                            bool build_marlin = true);

  // Group size imposed by the model's own storage (MXFP4 dimensions or the
  // pre-quantized scales), or none. Never fails: failures mean no hint.
  static std::optional<size_t> detect_group_size_hint(const std::string& model_dir, const ModelConfig& config);

  // Moves each expert's six buffers of `experts` to `expert_node[layer][expert]`;
  // returns how many experts moved completely. An expert without a node entry
  // counts as failed.
  static size_t migrate_numa(const std::vector<std::vector<ExpertWeights>>& experts,
                             const std::vector<std::vector<size_t>>& expert_node,
                             const NumaSys& sys = real_numa_sys());
};

}  // namespace zelmor
