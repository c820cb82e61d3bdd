// The group size a model's own storage imposes on its caches: MXFP4 experts
// pick the largest of 128/64/32 dividing the smaller dimension, pre-quantized
// INT4 experts carry theirs in the scale tensors.
#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "weights/expert_names.hpp"
#include "weights/prequant.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

// Any failure reading the index or finding the expert prefix gives no hint, and the caller keeps
// its own group size.
std::optional<size_t> WeightStore::detect_group_size_hint(const std::string& model_dir, const ModelConfig& config) {
  auto index = read_model_safetensors_index(model_dir);
  if (!index.ok()) return std::nullopt;
  auto prefix = detect_expert_prefix(*index);
  if (!prefix.ok()) return std::nullopt;

  const auto& names = index->weight_map;
  // An MXFP4 model is recognised by any tensor name ending in ".gate_up_proj_blocks".
  const bool mxfp4 = std::any_of(names.begin(), names.end(), [](const auto& kv) {
    const std::string_view n = kv.first, suffix = ".gate_up_proj_blocks";
    return n.size() >= suffix.size() && n.substr(n.size() - suffix.size()) == suffix;
  });
  const size_t H = config.hidden_size, I = config.moe_intermediate_size;
  if (mxfp4) {
    const size_t m = std::min(H, I);
    // The largest of 128 and 64 dividing the smaller dimension, else 32 without a divisibility
    // check; for example 2880 % 128 = 64 and 2880 % 64 = 0, giving 64.
    const size_t gs = m % 128 == 0 ? 128 : m % 64 == 0 ? 64 : 32;
    ZLOG(Weights, info, "MXFP4 model: using group_size={} (hidden={}, intermediate={})", gs, H, I);
    return gs;
  }

  // Without MoE layers there is no expert tensor to inspect.
  if (moe_layer_count(config) == 0) return std::nullopt;
  const size_t first_moe = moe_decoder_layer(config, 0);
  const std::string base = fmt::format("{}.layers.{}.mlp.experts.0.gate_proj", *prefix, first_moe);
  // Pre-quantized only when expert 0's gate_proj of the first MoE layer has a packed weight.
  if (names.find(base + ".weight_packed") == names.end()) return std::nullopt;
  // Only the shards holding the two companions the detection reads.
  OpenShards shards;
  for (const std::string& t : {base + ".weight_scale", base + ".weight_shape"}) {
    auto it = names.find(t);
    // Companions absent from the index are skipped, and a shard holding both is opened once.
    if (it == names.end() || shards.count(it->second)) continue;
    auto st = MmapSafetensors::open(model_dir + "/" + it->second);
    if (!st.ok()) {
      ZLOG(Weights, warn, "Failed to detect pre-quantized group_size: {}",
           fmt::format("Failed to open {}/{}: {}", model_dir, it->second, st.error().message()));
      return std::nullopt;
    }
    shards.emplace(it->second, std::move(*st));
  }
  // Reads the group size from the companions of that first MoE layer.
  auto gs = detect_prequant_group_size(*index, shards, *prefix, first_moe);
  if (!gs.ok()) {
    ZLOG(Weights, warn, "Failed to detect pre-quantized group_size: {}", gs.error());
    return std::nullopt;
  }
  ZLOG(Weights, info, "Detected pre-quantized group_size={} for cache path", *gs);
  return *gs;
}

}  // namespace zelmor
