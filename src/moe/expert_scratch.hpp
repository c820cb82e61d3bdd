// Per-thread working buffers of one expert's forward. Every caller of a layer
// forward brings its own set, so no buffer is shared between two forwards
// running at once and no expert computation allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "moe/batch_scratch.hpp"
#include "moe/gguf_scratch.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

struct ExpertScratch {
  std::vector<float> gate_out;        // [I] row-major path
  std::vector<float> up_out;          // [I] row-major path
  std::vector<float> expert_out;      // [H]
  std::vector<int16_t> act_codes;     // [H]
  std::vector<float> act_scales;      // [H / group_size]
  std::vector<int16_t> inter_codes;   // [I]
  std::vector<float> inter_scales;    // [I / group_size]
  std::vector<float> w13_out;         // [2I] gate then up
  size_t group_size = 0;

  // Zero-filled buffers; a zero group size is a precondition failure.
  static ExpertScratch create(size_t hidden_size, size_t intermediate_size, size_t group_size);
};

// The three roles a layer forward needs: the caller's own scratch, one per
// concurrently computed expert, and the shared expert's (absent without one).
struct ScratchSet {
  ExpertScratch main;
  std::vector<ExpertScratch> pool;     // [top_k]
  std::optional<ExpertScratch> shared; // intermediate n_shared * I
  std::optional<GgufScratchSet> gguf;  // only for a store of native GGUF experts
  BatchScratch batch;                  // grouped batch forwards, grown on demand

  // Sized from the model: main and top_k pool entries (H, I), and a shared
  // scratch when `with_shared` and the model has shared experts.
  // `with_gguf` adds the GGUF set, sized the same way.
  static ScratchSet create(const ModelConfig& config, size_t group_size, bool with_shared, bool with_gguf = false);
};

}  // namespace zelmor
