// ModelConfig from config.json. Families name the same dimension differently,
// so several keys are tried in a fixed order; the first key present decides,
// even when its value is unusable (a null does not fall through).
#include "weights/model_config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "common/mapped_file.hpp"
#include "weights/config_hash.hpp"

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

// "model_type" of the config used, else of the wrapper around it.
std::string model_type(const json& root, const json& c) {
  for (const json* j : {&c, &root}) {
    const json* v = first_present(*j, {"model_type"});
    if (v && v->is_string()) return v->get<std::string>();
  }
  return {};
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

  auto experts = required(c, {"n_routed_experts", "num_experts", "num_local_experts", "moe_num_experts"});
  if (!experts) return make_error("Missing n_routed_experts, num_experts, or num_local_experts");
  out.n_routed_experts = *experts;

  auto topk = required(c, {"num_experts_per_tok", "experts_per_token", "moe_k", "moe_topk"});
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
    // Every step-th layer is MoE: a step of 0 names no layer at all.
    if (*step == 0) return make_error("decoder_sparse_step must be 1 or more, got 0");
    out.first_k_dense_replace = 0;
    out.decoder_sparse_step = *step;
  } else if (model_type(root, c) == "exaone_moe") {
    out.first_k_dense_replace = 1;  // the family's default
  } else if (const json* s = first_present(c, {"moe_layer_start_index"}); s || model_type(root, c) == "ernie4_5_moe") {
    // ERNIE-4.5: every moe_layer_interval-th layer from the start index
    // (default 1, as the family's own config) through the end index.
    auto start = s ? as_unsigned(*s) : std::optional<uint64_t>(1);
    if (!start) return make_error("moe_layer_start_index not a number");
    out.first_k_dense_replace = *start;
    if (const json* i = first_present(c, {"moe_layer_interval"}); i && !i->is_null()) {
      auto every = as_unsigned(*i);
      if (!every || *every == 0) return make_error("moe_layer_interval must be an integer of 1 or more, got {}", i->dump());
      out.decoder_sparse_step = *every;
    }
    if (const json* e = first_present(c, {"moe_layer_end_index"})) {
      auto end = as_unsigned(*e);
      if (end && *end < out.num_hidden_layers) {
        // Dense layers after the end index, listed one by one: a real model has a handful.
        if (out.num_hidden_layers - *end > (uint64_t{1} << 16)) return make_error("moe_layer_end_index too far below num_hidden_layers");
        for (uint64_t l = *end + 1; l < out.num_hidden_layers; ++l) out.mlp_only_layers.push_back(l);
      }
    }
  }
  if (const json* v = first_present(c, {"mlp_only_layers"}); v && !v->is_null()) {
    if (!v->is_array()) return make_error("mlp_only_layers not a list of layer numbers");
    for (const json& x : *v) {
      auto l = as_unsigned(x);
      if (!l) return make_error("mlp_only_layers not a list of layer numbers");
      out.mlp_only_layers.push_back(*l);
    }
  }

  // One "dense" or "sparse" per decoder layer (GLM-4.7-Flash): the dense ones join mlp_only_layers.
  if (const json* v = first_present(c, {"mlp_layer_types"}); v && !v->is_null()) {
    if (!v->is_array() || v->size() != out.num_hidden_layers)
      return make_error("mlp_layer_types must list \"dense\" or \"sparse\" for each of {} layers",
                        out.num_hidden_layers);
    for (size_t l = 0; l < v->size(); ++l) {
      const json& t = (*v)[l];
      if (!t.is_string() || (t != "dense" && t != "sparse"))
        return make_error("mlp_layer_types must list \"dense\" or \"sparse\" for each of {} layers",
                          out.num_hidden_layers);
      if (t == "dense") out.mlp_only_layers.push_back(l);
    }
  } else if (model_type(root, c) == "glm4_moe_lite") {
    out.mlp_only_layers.push_back(0);  // the family's default: the first layer dense
  }

  if (const json* v = first_present(c, {"n_shared_experts", "moe_num_shared_experts"})) {
    out.n_shared_experts = as_unsigned(*v).value_or(0);
  }
  out.routed_scaling_factor = number_or(c, "routed_scaling_factor", 1.0f);
  out.swiglu_limit = number_or(c, "swiglu_limit", 0.0f);
  out.swiglu_alpha = out.swiglu_limit > 0.0f ? 1.702f : 0.0f;

  if (const json* v = first_present(c, {"shared_expert_intermediate_size"})) {
    out.shared_expert_intermediate_size = as_unsigned(*v).value_or(0);
  }
  if (const json* v = first_present(c, {"topk_method"}); v && v->is_string()) out.topk_method = v->get<std::string>();
  // A null, absent or 0 group count means no grouping, as in the reference
  // routers; anything else that is not a count is refused, not read as none.
  for (auto [key, field] : {std::pair{"n_group", &out.n_group}, std::pair{"topk_group", &out.topk_group}}) {
    const json* v = first_present(c, {key});
    if (!v || v->is_null()) continue;
    auto n = as_unsigned(*v);
    if (!n) return make_error("{} must be a non-negative integer, got {}", key, v->dump());
    *field = std::max<uint64_t>(*n, 1);
  }
  // Range checks between keys, each naming its keys.
  if (out.first_k_dense_replace > out.num_hidden_layers)
    return make_error("first_k_dense_replace={} exceeds num_hidden_layers={}", out.first_k_dense_replace,
                      out.num_hidden_layers);
  if (out.topk_group > out.n_group)
    return make_error("topk_group={} exceeds n_group={}", out.topk_group, out.n_group);
  if (!(out.routed_scaling_factor > 0.0f) || !std::isfinite(out.routed_scaling_factor))
    return make_error("routed_scaling_factor must be above 0, got {}", out.routed_scaling_factor);
  return out;
}

namespace {

size_t sparse_step(const ModelConfig& c) { return c.decoder_sparse_step == 0 ? 1 : c.decoder_sparse_step; }

bool is_moe_layer(const ModelConfig& c, size_t l) {
  return l >= c.first_k_dense_replace && l < c.num_hidden_layers && (l + 1) % sparse_step(c) == 0 &&
         std::find(c.mlp_only_layers.begin(), c.mlp_only_layers.end(), l) == c.mlp_only_layers.end();
}

}  // namespace

// Counted and indexed without walking every decoder layer: a config may name
// any layer count, and only the MoE layers actually used are ever visited.
size_t moe_layer_count(const ModelConfig& c) {
  const size_t step = sparse_step(c);
  const size_t first = std::min(c.num_hidden_layers, c.first_k_dense_replace);
  // Layers l in [first, N) with (l + 1) a multiple of step.
  size_t n = c.num_hidden_layers / step - first / step;
  std::vector<size_t> excluded(c.mlp_only_layers);
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  for (size_t l : excluded) {
    if (l >= first && l < c.num_hidden_layers && (l + 1) % step == 0) --n;
  }
  return n;
}

std::optional<size_t> moe_layer_index(const ModelConfig& c, size_t decoder_layer) {
  if (!is_moe_layer(c, decoder_layer)) return std::nullopt;
  const size_t step = sparse_step(c);
  const size_t first = std::min(c.num_hidden_layers, c.first_k_dense_replace);
  // MoE layers below this one: step multiples in [first + 1, l], less the dense-only ones.
  size_t index = (decoder_layer + 1) / step - first / step - 1;
  std::vector<size_t> excluded(c.mlp_only_layers);
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  for (size_t l : excluded) {
    if (l >= first && l < decoder_layer && (l + 1) % step == 0) --index;
  }
  return index;
}

size_t moe_decoder_layer(const ModelConfig& c, size_t m) {
  ZELMOR_ASSERT(m < moe_layer_count(c));
  const size_t step = sparse_step(c);
  const size_t first = std::min(c.num_hidden_layers, c.first_k_dense_replace);
  // The first candidate is the smallest l >= first with (l + 1) % step == 0.
  size_t l = (first / step) * step + step - 1;
  if (l < first) l += step;
  for (size_t seen = 0;; l += step) {
    if (!is_moe_layer(c, l)) continue;
    if (seen == m) return l;
    ++seen;
  }
}

size_t shared_intermediate_size(const ModelConfig& c) {
  if (c.n_shared_experts == 0) return c.shared_expert_intermediate_size;
  size_t out = 0;
  if (__builtin_mul_overflow(c.n_shared_experts, c.moe_intermediate_size, &out)) return SIZE_MAX;
  return out;
}

bool shared_expert_gated(const ModelConfig& c) { return c.n_shared_experts == 0 && c.shared_expert_intermediate_size > 0; }

Result<ModelDirConfig> read_model_dir_config(const std::string& model_dir) {
  std::error_code ec;
  const MappedFile file = MappedFile::open_read_only(model_dir + "/config.json", ec);
  if (ec) return make_error("Failed to read config.json: {}", ec.message());
  ModelDirConfig out;
  out.text.assign(reinterpret_cast<const char*>(file.data()), file.size());
  out.hash = config_hash(out.text);
  json root;
  try {
    root = json::parse(out.text);
  } catch (const json::exception& e) {
    return make_error("Failed to parse config.json: {}", e.what());
  }
  auto parsed = ModelConfig::from_json(root);
  if (!parsed.ok()) return make_error("Failed to extract MoE config: {}", parsed.error());
  out.config = *parsed;
  return out;
}

}  // namespace zelmor
