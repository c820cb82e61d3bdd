// Router state and top-k selection for the routed forward, and the bf16
// reduction of partial layer outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "moe/group_limit.hpp"

namespace zelmor {

// Most experts per token that the pointer-based forward accepts.
inline constexpr size_t MAX_TOPK = 32;

struct RoutingConfig {
  std::string scoring_func;  // "sigmoid" or anything else (softmax)
  bool norm_topk_prob = false;
  size_t topk = 0;
  size_t n_experts = 0;
  size_t hidden_size = 0;
  GroupLimit group;  // n_group 1: plain top-k
};

// What a routing configuration must agree with once a model is loaded.
struct RoutedModelDims {
  size_t hidden_size = 0;
  size_t n_experts = 0;
  size_t num_moe_layers = 0;  // loaded MoE layers
};

// Refuses (ValueError) a configuration the forward could not run: topk above
// n_experts, a group split that does not divide the experts, and sizes that
// differ from the loaded model (more layers than loaded). Without a model,
// sizes beyond any real model are refused so nothing absurd is allocated.
void check_routing_config(const RoutingConfig& config, size_t num_moe_layers,
                          const std::optional<RoutedModelDims>& model);

struct LayerRouting {
  std::vector<uint16_t> gate;                         // [n_experts][hidden_size] bf16
  std::optional<std::vector<float>> correction_bias;  // [n_experts]
};

struct RoutingState {
  std::optional<RoutingConfig> config;
  std::vector<std::optional<LayerRouting>> layers;  // [num_moe_layers]
  std::vector<float> logits;                        // [n_experts]
  std::vector<float> scores;                        // [n_experts]
  std::vector<size_t> chosen;                       // [topk] last selection
  std::vector<float> chosen_weights;                // [topk]
};

// Replaces the configuration, clears the router weights and the scratch.
void set_routing_config(RoutingState& rs, RoutingConfig config, size_t num_moe_layers);

// Checks the sizes (host messages) and stores one layer's router.
void set_routing_weights(RoutingState& rs, size_t layer, std::span<const uint8_t> gate_bf16,
                         std::optional<std::span<const uint8_t>> correction_bias_f32);

// Router logits, scores and the top-k choice for one token. `clamped_swiglu`
// selects the softmax over the chosen logits. ids/weights receive topk entries
// in selection order. activation: [hidden_size] bf16.
void route_token(RoutingState& rs, const LayerRouting& layer, const uint16_t* activation, bool clamped_swiglu,
                 std::vector<size_t>& ids, std::vector<float>& weights);

// Repeated arg-max: topk rounds, each taking the first largest of the values
// not yet chosen (a later one must be strictly larger).
void select_topk(std::span<const float> values, size_t topk, std::vector<size_t>& ids);

// out[i] = bf16(sum over inputs in order of widen(in[i])), from +0.0; one
// input is copied unchanged, none writes nothing.
void reduce_sum_bf16(std::span<const uint16_t* const> inputs, uint16_t* output, size_t num_elements);

}  // namespace zelmor
