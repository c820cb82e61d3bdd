// Names of expert tensors in a Hugging Face model directory:
//   "{prefix}.layers.{L}.mlp.experts.{e}.{proj}.weight"  routed expert
//   "{prefix}.layers.{L}.mlp.shared_experts.{proj}.weight" shared block
// with L the decoder layer and `prefix` found from the index ("model",
// "model.language_model", ...).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/fault.hpp"
#include "weights/safetensors_io/safetensors_index.hpp"

namespace zelmor {

// The part before ".layers." of some tensor name that holds ".mlp.experts.".
// Error: "Could not detect expert weight prefix from safetensors index".
Result<std::string> detect_expert_prefix(const SafetensorsIndex& index);

// The decoder layer of "….layers.{L}.…", or none.
std::optional<size_t> parse_layer_number(std::string_view name);

// "{prefix}.layers.{layer}.mlp.experts.{expert}"
std::string expert_base_name(std::string_view prefix, size_t layer, size_t expert);
// "{prefix}.layers.{layer}.mlp.shared_experts"
std::string shared_expert_base_name(std::string_view prefix, size_t layer);

// Unsigned decimal with an optional leading '+', no other characters, no overflow.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace zelmor
