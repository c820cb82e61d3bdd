// Per-thread working buffers of one native GGUF expert's forward. Each
// concurrently computed expert has its own; `fit` resizes every buffer to the
// expert at hand, so one scratch serves routed experts and wider shared blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "weights/model_config.hpp"

namespace zelmor {

struct GgufScratch {
  std::vector<int16_t> input_codes;   // [H]
  std::vector<float> input_scales;    // [ceil(H/32)]
  std::vector<int32_t> input_sums;    // [ceil(H/32)]
  std::vector<float> input_f32;       // [H]
  std::vector<float> gate_out;        // [I]
  std::vector<float> up_out;          // [I]
  std::vector<float> act;             // [I] silu(gate) * up
  std::vector<int16_t> act_codes;     // [I]
  std::vector<float> act_scales;      // [ceil(I/32)]
  std::vector<int32_t> act_sums;      // [ceil(I/32)]
  std::vector<float> output;          // [H]

  // Zero-filled buffers of the lengths above.
  static GgufScratch create(size_t hidden_size, size_t intermediate_size);
  // Grows (with zeros) or shrinks every buffer to (H, I).
  void fit(size_t hidden_size, size_t intermediate_size);
};

// The caller's own, one per concurrently computed expert, and the shared block's.
struct GgufScratchSet {
  GgufScratch main;
  std::vector<GgufScratch> pool;       // [top_k]
  std::optional<GgufScratch> shared;   // intermediate n_shared * I

  static GgufScratchSet create(const ModelConfig& config, bool with_shared);
};

}  // namespace zelmor
