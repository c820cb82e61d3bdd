// Names of expert tensors in a Hugging Face model directory, with L the
// decoder layer and `prefix` found from the index ("model",
// "model.language_model", ...). Routed experts come in three layouts:
//   "{prefix}.layers.{L}.mlp.experts.{e}.{gate,up,down}_proj.weight"    per expert
//   "{prefix}.layers.{L}.block_sparse_moe.experts.{e}.{w1,w3,w2}.weight" Mixtral
//   "{prefix}.layers.{L}.mlp.experts.{gate_up_proj,down_proj}"           fused, all experts
// Shared blocks: "{prefix}.layers.{L}.mlp.shared_experts.{proj}.weight", or the
// gated "mlp.shared_expert.{proj}.weight" with "mlp.shared_expert_gate.weight".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/fault.hpp"
#include "weights/safetensors_io/safetensors_index.hpp"

namespace zelmor {

enum class ExpertLayout {
  PerExpert,  // mlp.experts.{e}.{gate,up,down}_proj.weight (also pre-quantized / MXFP4 names)
  Mixtral,    // block_sparse_moe.experts.{e}.{w1,w3,w2}.weight
  FusedBf16,  // mlp.experts.gate_up_proj [E, H, 2I] gate/up interleaved, mlp.experts.down_proj [E, I, H]
};

struct ExpertNaming {
  std::string prefix;
  ExpertLayout layout = ExpertLayout::PerExpert;
};

// The prefix and layout of the routed experts. The error names the layouts
// tried and a few tensor names of the index.
Result<ExpertNaming> detect_expert_layout(const SafetensorsIndex& index);

// The prefix of detect_expert_layout.
Result<std::string> detect_expert_prefix(const SafetensorsIndex& index);

// For per-expert layouts: the index must hold experts 0 to `experts`-1 of
// decoder layer `layer` (their highest number tells), so a config naming more
// experts than the shards hold fails before anything scales with its count.
// Layouts without numbered experts (fused, MXFP4) are checked by their shapes.
Result<void> check_expert_count(const SafetensorsIndex& index, const ExpertNaming& naming, size_t layer,
                                size_t experts);

// Projection names of one routed expert: gate, up, down.
struct ProjectionNames {
  const char* gate;
  const char* up;
  const char* down;
};
ProjectionNames projection_names(ExpertLayout layout);

// Base name of one routed expert of a per-expert layout.
std::string expert_base_name(const ExpertNaming& naming, size_t layer, size_t expert);
// "{prefix}.layers.{layer}.mlp.experts": the fused tensors' and biases' base.
std::string fused_experts_base_name(std::string_view prefix, size_t layer);
// "{prefix}.layers.{layer}.mlp.shared_expert" (gated, singular) and its gate
// "{prefix}.layers.{layer}.mlp.shared_expert_gate.weight".
std::string gated_shared_expert_base_name(std::string_view prefix, size_t layer);
std::string shared_expert_gate_name(std::string_view prefix, size_t layer);

// The decoder layer of "….layers.{L}.…", or none.
std::optional<size_t> parse_layer_number(std::string_view name);

// "{prefix}.layers.{layer}.mlp.experts.{expert}"
std::string expert_base_name(std::string_view prefix, size_t layer, size_t expert);
// "{prefix}.layers.{layer}.mlp.shared_experts"
std::string shared_expert_base_name(std::string_view prefix, size_t layer);

// Unsigned decimal with an optional leading '+', no other characters, no overflow.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace zelmor
