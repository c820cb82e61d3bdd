// Decode speed of a model without loading it: a decode store, graph and
// expert store with the shapes and production layout (tiled, consolidated
// huge-page regions, NUMA interleave) of a config.json, random contents,
// timed decode steps. Everything it prints goes to standard error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

#include "decode/kv_cache.hpp"

namespace zelmor {

struct SyntheticBenchOptions {
  size_t num_steps = 100, warmup = 5;
  bool timing = false;
  uint8_t num_bits = 4;
  size_t max_experts = 0;
  size_t num_threads = 40;
  bool tiled = true;
  size_t prompt_tokens = 0;  // a prefill of this many tokens after the decode steps (0: none)
  size_t group_size = 128;   // of experts and decode-store matrices alike
  uint8_t dense_bits = 0;    // decode-store matrices (0: num_bits)
  KvDtype kv_dtype = KvDtype::F32;
  std::array<uint8_t, 4> proj_bits{};  // q, k, v, o projections (GQA; q and o of MLA); 0: dense_bits
};

struct SyntheticBenchResult {
  double seconds_per_token = 0.0;
  size_t weight_bytes_per_token = 0;  // decode-store weights and gates + topk experts per MoE layer
  double prefill_seconds_per_token = 0.0;  // 0 without a prefill
};

SyntheticBenchResult run_synthetic_decode_bench(const nlohmann::json& config, const SyntheticBenchOptions& o);

}  // namespace zelmor
