// `load`: resolve the bit widths, run the startup checks, build the weight
// store, then scratch, NUMA placement, biases, tiling, and a fresh worker.
// Nothing of the engine changes before the new store exists, so a failed
// load leaves an earlier model in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "moe/engine.hpp"
#include "numa/numa_sys.hpp"

namespace zelmor {

struct LoadRequest {
  std::string model_dir;
  std::optional<size_t> group_size;
  std::optional<size_t> max_layers;
  std::optional<size_t> start_layer;
  std::optional<uint8_t> num_bits;
  std::optional<uint8_t> cpu_num_bits;
  std::optional<uint8_t> gpu_num_bits;
  std::optional<std::string> gguf_path;
  bool gguf_native = false;
  std::optional<std::string> cache_dir;  // root for the expert caches; none: the environment decides
  bool mxfp4_native = false;  // MXFP4 experts kept in their blocks for the CPU instead of requantized
  CancelCheck cancelled;  // asked between cache-build layers and waits
  ProgressFn progress;    // told after each cache-build layer
  bool build_marlin = true;  // false: a CPU-only host, no GPU (Marlin) cache
};

// The weight loader (model_dir, group_size, max_layers, start_layer, cpu bits, gpu bits).
using StoreLoader = std::function<Result<WeightStore>(const std::string&, size_t, std::optional<size_t>,
                                                      std::optional<size_t>, uint8_t, uint8_t)>;

// The GGUF loader (model_dir, gguf_path, gguf_native, group_size, max_layers, start_layer, cpu bits, gpu bits,
// cache root, lock env, build_marlin).
using GgufStoreLoader =
    std::function<Result<WeightStore>(const std::string&, const std::string&, bool, size_t, std::optional<size_t>,
                                      std::optional<size_t>, uint8_t, uint8_t, const std::optional<std::string>&,
                                      const CacheBuildEnv&, bool)>;

// The machine-facing parts of a load, replaceable in tests.
struct LoadEnv {
  StoreLoader load_hf;
  const NumaSys* numa = nullptr;  // null: the real machine
  GgufStoreLoader load_gguf = &WeightStore::load_from_gguf;
};

// The host's load, with WeightStore::load_from_hf on the real machine.
void load_engine(Engine& engine, const LoadRequest& req);

// The same with a given loader and machine.
void load_engine_with(Engine& engine, const LoadRequest& req, const LoadEnv& env);

// Bytes of one expert in the CPU layout at `bits` (4, else 8).
double cpu_expert_bytes(size_t hidden, size_t inter, size_t group_size, unsigned bits);

// Moves every CPU expert's four buffers to its node; returns (migrated, failed).
std::pair<size_t, size_t> migrate_unified_experts(const WeightStore& store, const NumaExpertMap& map,
                                                  const NumaSys& sys);

}  // namespace zelmor
