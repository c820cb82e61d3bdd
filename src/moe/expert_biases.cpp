// Expert bias loading for clamped-SwiGLU models.
#include "moe/expert_biases.hpp"

#include <filesystem>
#include <set>

#include "common/log.hpp"
#include "weights/expert_names.hpp"
#include "weights/safetensors_io/safetensors_index.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

namespace zelmor {
namespace {

// Copies biases for the first min(experts, bias entries) experts. Any experts beyond that keep
// whatever biases they had.
void attach(std::vector<UnifiedExpertWeights>& experts, const ExpertBiases& b) {
  for (size_t e = 0; e < experts.size() && e < b.gate.size(); ++e) {
    experts[e].gate_bias = b.gate[e];
    experts[e].up_bias = b.up[e];
    experts[e].down_bias = b.down[e];
  }
}

}  // namespace

// Rows of gate_up are 2 × inter wide, with gate and up alternating. For example, with inter = 2,
// expert e's row [g0, u0, g1, u1] starts at e × 4. The caller must supply at least experts × 2 ×
// inter and experts × hidden values, since nothing here checks bounds.
ExpertBiases split_expert_biases(const std::vector<float>& gate_up, const std::vector<float>& down, size_t experts,
                                 size_t inter, size_t hidden) {
  ExpertBiases b;
  b.gate.assign(experts, std::vector<float>(inter));
  b.up.assign(experts, std::vector<float>(inter));
  b.down.assign(experts, std::vector<float>(hidden));
  for (size_t e = 0; e < experts; ++e) {
    const float* row = gate_up.data() + e * 2 * inter;
    for (size_t j = 0; j < inter; ++j) {
      b.gate[e][j] = row[2 * j];
      b.up[e][j] = row[2 * j + 1];
    }
    std::copy_n(down.data() + e * hidden, hidden, b.down[e].begin());
  }
  return b;
}

size_t attach_expert_biases(WeightStore& store, const std::string& model_dir, size_t first_moe_layer) {
  const std::filesystem::path dir(model_dir);
  auto index = read_model_safetensors_index(model_dir);
  if (!index.ok()) {
    // Either file may be the broken one; the text says which.
    if (index.error().starts_with("Failed to parse"))
      ZLOG(Weights, warn, "Cannot parse index for biases: {}", index.error());
    else
      ZLOG(Weights, warn, "Cannot read index for biases: {}", index.error());
    return 0;
  }
  auto prefix = detect_expert_prefix(*index);
  if (!prefix.ok()) {
    ZLOG(Weights, warn, "Cannot detect prefix for biases: {}", prefix.error());
    return 0;
  }

  // Only shards that hold at least one tensor named with "_bias" are mapped; the std::set opens
  // each of them once.
  std::set<std::string> shard_names;
  for (const auto& [name, shard] : index->weight_map) {
    if (name.find("_bias") != std::string::npos) shard_names.insert(shard);
  }
  OpenShards shards;
  for (const auto& shard : shard_names) {
    auto opened = MmapSafetensors::open((dir / shard).string());
    // An unopenable shard shows up below as the layer's "Failed to load".
    if (opened.ok()) shards.emplace(shard, std::move(opened).value());
  }

  const ModelConfig& c = store.config;
  const size_t e_count = c.n_routed_experts;
  const size_t inter = c.moe_intermediate_size;
  const size_t hidden = c.hidden_size;
  // Takes the longer of the two lists, so a store with only Marlin experts, or only CPU experts,
  // still gets biases.
  const size_t layers = std::max(store.unified_experts.size(), store.marlin_experts.size());
  size_t attached = 0;
  for (size_t k = 0; k < layers; ++k) {
    // Biases are named by decoder layer, which can differ from the MoE layer index first_moe_layer
    // + k.
    const size_t decoder_layer = moe_decoder_layer(c, first_moe_layer + k);
    const std::string base = fused_experts_base_name(*prefix, decoder_layer);
    const std::string gu_name = base + ".gate_up_proj_bias";
    const std::string down_name = base + ".down_proj_bias";
    auto gate_up = load_bf16_tensor_as_f32(gu_name, *index, shards);
    if (!gate_up.ok()) {
      ZLOG(Weights, warn, "Failed to load {}: {}", gu_name, gate_up.error());
      continue;
    }
    // Sizes are checked before splitting, because split_expert_biases reads without bounds checks.
    // A layer of the wrong size is skipped and keeps no biases.
    if (gate_up->size() != e_count * 2 * inter) {
      ZLOG(Weights, warn, "Failed to load {}: expected {} values, got {}", gu_name, e_count * 2 * inter,
           gate_up->size());
      continue;
    }
    auto down = load_bf16_tensor_as_f32(down_name, *index, shards);
    if (!down.ok()) {
      ZLOG(Weights, warn, "Failed to load {}: {}", down_name, down.error());
      continue;
    }
    if (down->size() != e_count * hidden) {
      ZLOG(Weights, warn, "Failed to load {}: expected {} values, got {}", down_name, e_count * hidden, down->size());
      continue;
    }
    const ExpertBiases b = split_expert_biases(*gate_up, *down, e_count, inter, hidden);
    // The same split biases go to both the CPU and the Marlin copy of the layer, when each exists.
    if (k < store.unified_experts.size()) attach(store.unified_experts[k], b);
    if (k < store.marlin_experts.size()) attach(store.marlin_experts[k], b);
    ZLOG(Weights, info, "Loaded expert biases for layer {}: {} experts, inter={}, hidden={}", decoder_layer,
         e_count, inter, hidden);
    // Counts layers, not experts.
    ++attached;
  }
  ZLOG(Weights, info, "Attached expert biases for {} MoE layers", attached);
  return attached;
}

}  // namespace zelmor
