// ModelConfig from config.json. Families name the same dimension differently,
// so several keys are tried in a fixed order; the first key present decides,
// even when its value is unusable (a null does not fall through).
#include "weights/model_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/log.hpp"

namespace zelmor {
namespace {

using nlohmann::json;

// A JSON integer in [0, 2^64). Floats (2048.0) and negatives do not qualify.
std::optional<uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

// The value of the first of `keys` present in `obj`, or null when none is.
const json* first_present(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return nullptr;
  for (std::string_view k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

std::optional<uint64_t> required(const json& obj, std::initializer_list<std::string_view> keys) {
  const json* v = first_present(obj, keys);
  if (!v) return std::nullopt;
  return as_unsigned(*v);
}

float number_or(const json& obj, std::string_view key, float fallback) {
  const json* v = first_present(obj, {key});
  if (v && v->is_number()) return static_cast<float>(v->get<double>());
  return fallback;
}

}  // namespace

Result<ModelConfig> ModelConfig::from_json(const json& root) {
  const json* cfg = &root;
  if (root.is_object()) {
    auto it = root.find("text_config");
    if (it != root.end()) {
      // Vision-language wrappers keep the language model's keys inside.
      ZLOG(Weights, info, "Found text_config wrapper (VL model), using inner config");
      cfg = &*it;
    }
  }
  const json& c = *cfg;

  ModelConfig out;
  auto hidden = required(c, {"hidden_size"});
  if (!hidden) return make_error("Missing hidden_size");
  out.hidden_size = *hidden;

  auto inter = required(c, {"moe_intermediate_size", "intermediate_size"});
  if (!inter) return make_error("Missing moe_intermediate_size or intermediate_size");
  out.moe_intermediate_size = *inter;

  auto experts = required(c, {"n_routed_experts", "num_experts", "num_local_experts"});
  if (!experts) return make_error("Missing n_routed_experts, num_experts, or num_local_experts");
  out.n_routed_experts = *experts;

  auto topk = required(c, {"num_experts_per_tok", "experts_per_token"});
  if (!topk) return make_error("Missing num_experts_per_tok or experts_per_token");
  out.num_experts_per_tok = *topk;

  auto layers = required(c, {"num_hidden_layers"});
  if (!layers) return make_error("Missing num_hidden_layers");
  out.num_hidden_layers = *layers;

  if (const json* v = first_present(c, {"first_k_dense_replace"})) {
    auto k = as_unsigned(*v);
    if (!k) return make_error("first_k_dense_replace not a number");
    out.first_k_dense_replace = *k;
  } else if (const json* s = first_present(c, {"decoder_sparse_step"})) {
    auto step = as_unsigned(*s);
    if (!step) return make_error("decoder_sparse_step not a number");
    if (*step >= 2) return make_error("decoder_sparse_step={} (interleaved MoE) not yet supported", *step);
    out.first_k_dense_replace = 0;
  }

  if (const json* v = first_present(c, {"n_shared_experts"})) {
    out.n_shared_experts = as_unsigned(*v).value_or(0);
  }
  out.routed_scaling_factor = number_or(c, "routed_scaling_factor", 1.0f);
  out.swiglu_limit = number_or(c, "swiglu_limit", 0.0f);
  out.swiglu_alpha = out.swiglu_limit > 0.0f ? 1.702f : 0.0f;
  return out;
}

}  // namespace zelmor
