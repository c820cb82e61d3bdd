// The dimensions of an MoE model that the weight store, the caches and the
// engine need, read from a Hugging Face `config.json`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // One shared expert of its own width whose output is scaled by
  // sigmoid(shared_expert_gate . x); used when n_shared_experts is 0.
  size_t shared_expert_intermediate_size = 0;
  // Group-limited routing: n_group groups, the best topk_group kept. 1/1: none.
  size_t n_group = 1;
  size_t topk_group = 1;
  std::string topk_method;  // "noaux_tc", "group_limited_greedy", "greedy" or empty
  // Sparse-layer pattern of the Qwen MoE families: decoder layer l is MoE when
  // (l + 1) % decoder_sparse_step == 0 and l is not in mlp_only_layers.
  size_t decoder_sparse_step = 1;
  std::vector<size_t> mlp_only_layers;

  // Reads the keys of a parsed config.json (or of its "text_config" wrapper).
  // Values that would run as another model are refused with the key's name:
  // a decoder_sparse_step or moe_layer_interval of 0, a negative group count,
  // more leading dense layers than layers, a routed_scaling_factor of 0 or less.
  static Result<ModelConfig> from_json(const nlohmann::json& root);

  bool operator==(const ModelConfig&) const = default;
};

// A model directory's config.json: its raw bytes (they key the caches), their
// hash and the parsed config.
struct ModelDirConfig {
  std::string text;
  uint64_t hash = 0;
  ModelConfig config;
};

// The one reader of a model directory's config.json (a regular file only, so
// a FIFO cannot hang the load). Errors: "Failed to read config.json: {}",
// "Failed to parse config.json: {}", "Failed to extract MoE config: {}".
Result<ModelDirConfig> read_model_dir_config(const std::string& model_dir);

// MoE layers are the decoder layers holding an MoE block, in ascending order.
size_t moe_layer_count(const ModelConfig& c);
// The MoE layer index of a decoder layer, or none for a dense layer.
std::optional<size_t> moe_layer_index(const ModelConfig& c, size_t decoder_layer);
// Decoder layer of MoE layer m (m < moe_layer_count, else an internal fault).
size_t moe_decoder_layer(const ModelConfig& c, size_t m);

// Intermediate width of a layer's shared block: n_shared_experts * I when
// counted in experts, else shared_expert_intermediate_size; 0 when none.
// Saturates instead of wrapping (the cache builders refuse such sizes).
size_t shared_intermediate_size(const ModelConfig& c);
// The shared block's output is scaled by a sigmoid gate of the token.
bool shared_expert_gated(const ModelConfig& c);

}  // namespace zelmor
