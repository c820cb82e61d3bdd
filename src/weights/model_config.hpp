// The dimensions of an MoE model that the weight store, the caches and the
// engine need, read from a Hugging Face `config.json`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>

#include "common/fault.hpp"

namespace zelmor {

struct ModelConfig {
  size_t hidden_size = 0;            // H
  size_t moe_intermediate_size = 0;  // I, one routed expert
  size_t n_routed_experts = 0;
  size_t num_experts_per_tok = 0;    // top-k
  size_t num_hidden_layers = 0;      // dense and MoE
  size_t first_k_dense_replace = 0;  // leading dense layers
  size_t n_shared_experts = 0;
  float routed_scaling_factor = 1.0f;
  float swiglu_limit = 0.0f;  // 0 when the model has no clamped SwiGLU
  float swiglu_alpha = 0.0f;  // 1.702 when swiglu_limit > 0

  // Reads the keys of a parsed config.json (or of its "text_config" wrapper).
  // No value is range-checked here; users check what they need.
  static Result<ModelConfig> from_json(const nlohmann::json& root);

  bool operator==(const ModelConfig&) const = default;
};

}  // namespace zelmor
