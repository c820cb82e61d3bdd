// Router projection, scoring, bias-corrected top-k and the bf16 reduction.
#include "moe/routing.hpp"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "common/log.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {

namespace {
// Far above any real model; keeps a mistaken call from allocating gigabytes.
constexpr size_t kMaxRoutedExperts = size_t{1} << 16;
constexpr size_t kMaxRoutedLayers = size_t{1} << 16;
constexpr size_t kMaxRoutedHidden = size_t{1} << 20;
}  // namespace

// With a loaded model, the hidden size and expert count must match exactly, and fewer layers than
// loaded are allowed. Without a model, only the absolute caps apply. topk 0 passes. For example,
// 256 experts in 8 groups gives 32 per group, while 3 groups is refused because 256 % 3 != 0.
void check_routing_config(const RoutingConfig& c, size_t num_moe_layers, const std::optional<RoutedModelDims>& model) {
  if (model) {
    if (c.hidden_size != model->hidden_size)
      throw value_error(fmt::format("hidden_size {} does not match the loaded model's hidden size {}", c.hidden_size,
                                    model->hidden_size));
    if (c.n_experts != model->n_experts)
      throw value_error(fmt::format("n_experts {} does not match the loaded model's {} routed experts", c.n_experts,
                                    model->n_experts));
    if (num_moe_layers > model->num_moe_layers)
      throw value_error(fmt::format("num_moe_layers {} exceeds the {} MoE layers loaded", num_moe_layers,
                                    model->num_moe_layers));
  } else {
    if (c.n_experts > kMaxRoutedExperts)
      throw value_error(fmt::format("n_experts {} exceeds {}", c.n_experts, kMaxRoutedExperts));
    if (c.hidden_size > kMaxRoutedHidden)
      throw value_error(fmt::format("hidden_size {} exceeds {}", c.hidden_size, kMaxRoutedHidden));
    if (num_moe_layers > kMaxRoutedLayers)
      throw value_error(fmt::format("num_moe_layers {} exceeds {}", num_moe_layers, kMaxRoutedLayers));
  }
  if (c.topk > c.n_experts)
    throw value_error(fmt::format("topk {} exceeds n_experts {}", c.topk, c.n_experts));
  const GroupLimit& g = c.group;
  if (g.n_group == 0 || g.topk_group == 0 || g.topk_group > g.n_group)
    throw value_error(fmt::format("n_group {} and topk_group {} need 1 <= topk_group <= n_group", g.n_group,
                                  g.topk_group));
  if (g.active()) {
    if (c.n_experts % g.n_group != 0)
      throw value_error(fmt::format("n_group {} does not divide n_experts {}", g.n_group, c.n_experts));
    // Top-two-sum scoring needs at least two experts per group. 8 experts in 8 groups leaves 1 per
    // group and is refused.
    if (g.score == GroupScore::TopTwoSum && c.n_experts / g.n_group < 2)
      throw value_error(fmt::format("n_group {} leaves fewer than 2 experts per group", g.n_group));
  }
}

// Does no checking of its own. Every layer's router is reset to empty, so routers loaded under an
// earlier configuration must be set again. logits and scores are sized to n_experts for
// route_token.
void set_routing_config(RoutingState& rs, RoutingConfig config, size_t num_moe_layers) {
  ZLOG(Moe, info, "Routing config set: scoring={}, norm_topk={}, topk={}, n_experts={}, hidden={}",
       config.scoring_func, config.norm_topk_prob, config.topk, config.n_experts, config.hidden_size);
  if (config.group.active())
    ZLOG(Moe, info, "Group-limited routing: n_group={}, topk_group={}, group score={}", config.group.n_group,
         config.group.topk_group, config.group.score == GroupScore::Max ? "max" : "top-2 sum");
  rs.layers.assign(num_moe_layers, std::nullopt);
  rs.logits.assign(config.n_experts, 0.0f);
  rs.scores.assign(config.n_experts, 0.0f);
  rs.config = std::move(config);
}

// All sizes are checked before anything is stored, so a refused call leaves the layer's previous
// router in place. For example, 64 experts with hidden 2048 need 262144 gate bytes and 256 bias
// bytes.
void set_routing_weights(RoutingState& rs, size_t layer, std::span<const uint8_t> gate_bf16,
                         std::optional<std::span<const uint8_t>> correction_bias_f32) {
  if (!rs.config) throw runtime_error("Call set_routing_config first");
  const RoutingConfig& c = *rs.config;
  const size_t gate_bytes = c.n_experts * c.hidden_size * 2;
  if (gate_bf16.size() != gate_bytes) {
    throw value_error(fmt::format("Expected {} gate bytes, got {}", gate_bytes, gate_bf16.size()));
  }
  if (correction_bias_f32 && correction_bias_f32->size() != c.n_experts * 4) {
    throw value_error(fmt::format("Expected {} bias bytes, got {}", c.n_experts * 4, correction_bias_f32->size()));
  }
  if (layer >= rs.layers.size()) {
    throw value_error(fmt::format("moe_layer_idx {} >= num_moe_layers {}", layer, rs.layers.size()));
  }
  LayerRouting lr;
  lr.gate.resize(gate_bytes / 2);
  std::memcpy(lr.gate.data(), gate_bf16.data(), gate_bytes);
  if (correction_bias_f32) {
    lr.correction_bias.emplace(c.n_experts);
    std::memcpy(lr.correction_bias->data(), correction_bias_f32->data(), correction_bias_f32->size());
  }
  rs.layers[layer] = std::move(lr);
}

// Costs topk passes over all values. Ties go to the lower index because a later value must be
// strictly larger. For example, values {1,3,3,2} with topk 2 give ids {1,2}. A NaN is never larger
// than the best, so it is taken only through `first_free`.
void select_topk(std::span<const float> values, size_t topk, std::vector<size_t>& ids) {
  ids.clear();
  std::vector<bool> taken(values.size(), false);
  const size_t rounds = std::min(topk, values.size());
  for (size_t round = 0; round < rounds; ++round) {
    float best = -std::numeric_limits<float>::infinity();
    size_t best_idx = values.size();
    size_t first_free = values.size();
    for (size_t e = 0; e < values.size(); ++e) {
      if (taken[e]) continue;
      if (first_free == values.size()) first_free = e;
      if (values[e] > best) {
        best = values[e];
        best_idx = e;
      }
    }
    // Nothing above -inf (all -inf or NaN): take the first free expert, never one twice.
    if (best_idx == values.size()) best_idx = first_free;
    taken[best_idx] = true;
    ids.push_back(best_idx);
  }
}

// Requires a configuration and the scratch sized by set_routing_config. Each logit is a dot
// product of a gate row with the activation, accumulated in f32 in index order. In the clamped
// path, the bias shifts the logits before top-k and the weights are a softmax over the chosen
// logits only. For example, chosen logits 2 and 0 give weights 0.881 and 0.119. Otherwise the
// choice may use biased or group-limited values, but the weights always come from the unbiased
// scores.
void route_token(RoutingState& rs, const LayerRouting& layer, const uint16_t* activation, bool clamped_swiglu,
                 std::vector<size_t>& ids, std::vector<float>& weights) {
  const RoutingConfig& c = *rs.config;
  const size_t n = c.n_experts;
  const size_t hs = c.hidden_size;
  float* logits = rs.logits.data();
  float* scores = rs.scores.data();
  for (size_t e = 0; e < n; ++e) {
    const uint16_t* row = layer.gate.data() + e * hs;
    float acc = 0.0f;
    for (size_t k = 0; k < hs; ++k) {
      const float prod = bf16_to_f32(row[k]) * bf16_to_f32(activation[k]);
      acc = acc + prod;
    }
    logits[e] = acc;
  }
  weights.clear();
  if (clamped_swiglu) {
    if (layer.correction_bias) {
      for (size_t e = 0; e < n; ++e) logits[e] = logits[e] + (*layer.correction_bias)[e];
    }
    select_topk(std::span<const float>(logits, n), c.topk, ids);
    // With topk 0 nothing is chosen, and `weights` stays empty.
    if (ids.empty()) return;
    float m = -std::numeric_limits<float>::infinity();
    for (size_t id : ids) m = std::max(m, logits[id]);
    float sum = 0.0f;
    for (size_t id : ids) {
      // Subtracting the largest chosen logit keeps every expf at or below 1, so nothing overflows.
      // The largest term is 1, so `sum` is at least 1.
      weights.push_back(expf(logits[id] - m));
      sum += weights.back();
    }
    for (float& w : weights) w = w / sum;
    return;
  }
  if (c.scoring_func == "sigmoid") {
    // Each expert is scored on its own, so these scores need not sum to 1.
    for (size_t e = 0; e < n; ++e) scores[e] = 1.0f / (expf(-logits[e]) + 1.0f);
  } else {
    float m = -std::numeric_limits<float>::infinity();
    for (size_t e = 0; e < n; ++e) m = std::max(m, logits[e]);
    float sum = 0.0f;
    for (size_t e = 0; e < n; ++e) {
      scores[e] = expf(logits[e] - m);
      sum += scores[e];
    }
    for (size_t e = 0; e < n; ++e) scores[e] = scores[e] / sum;
  }
  if (layer.correction_bias || c.group.active()) {
    // Choice values live in the logits buffer; the logits are not needed any
    // more, and the scores stay intact for the weights.
    for (size_t e = 0; e < n; ++e) logits[e] = layer.correction_bias ? scores[e] + (*layer.correction_bias)[e] : scores[e];
    apply_group_limit(std::span<float>(logits, n), c.group);
    select_topk(std::span<const float>(logits, n), c.topk, ids);
  } else {
    select_topk(std::span<const float>(scores, n), c.topk, ids);
  }
  // Weights follow the selection order of `ids`.
  for (size_t id : ids) weights.push_back(scores[id]);
  if (c.norm_topk_prob) {
    // Starting from -0.0 adds nothing to the first term. An all-zero weight set fails the `sum >
    // 0` test and is left unnormalized rather than divided by zero. For example, 0.6 and 0.2
    // become 0.75 and 0.25.
    float sum = -0.0f;
    for (float w : weights) sum += w;
    if (sum > 0.0f) {
      for (float& w : weights) w = w / sum;
    }
  }
}

namespace {

// Elements are handled in blocks of 8. 512 blocks, or 4096 elements, is the chunk size passed to
// pool::for_chunks.
constexpr size_t kLanes = 8;
constexpr size_t kBlocksPerTask = 512;

// Elements [b, e) of the sum, lane by lane in input order.
void sum_range(std::span<const uint16_t* const> inputs, uint16_t* out, size_t b, size_t e) {
  // Each element adds its inputs in the same fixed order wherever the range boundaries fall, so
  // the result does not depend on how the work is split.
  for (size_t i = b; i < e; ++i) {
    float acc = 0.0f;
    for (const uint16_t* in : inputs) acc = acc + bf16_to_f32(in[i]);
    out[i] = f32_to_bf16(acc);
  }
}

}  // namespace

void reduce_sum_bf16(std::span<const uint16_t* const> inputs, uint16_t* output, size_t num_elements) {
  if (inputs.empty()) return;
  // memmove tolerates an output that overlaps the single input.
  if (inputs.size() == 1) {
    std::memmove(output, inputs[0], num_elements * 2);
    return;
  }
  const size_t blocks = num_elements / kLanes;
  // For example, 20 elements give 2 full blocks (elements 0–15) for the pool, and the tail is
  // summed below.
  pool::for_chunks(blocks, kBlocksPerTask, [&](size_t b0, size_t b1) {
    sum_range(inputs, output, b0 * kLanes, b1 * kLanes);
  });
  // Handles the elements after the last full block; with fewer than 8 elements, everything is
  // summed here on the caller's thread.
  sum_range(inputs, output, blocks * kLanes, num_elements);
}

}  // namespace zelmor
