// Host-given indices into the store's tables (MoE layer, expert ids). An index
// outside its table stays a violated precondition, but the message names the
// argument and its bound so the host sees which of its values was wrong.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zelmor {

// Fault "moe_layer_idx {} out of range: {} MoE layers loaded" unless layer < num_layers.
void check_moe_layer(size_t layer, size_t num_layers);

// Fault "{arg}[{i}] = {id} out of range: the layer has {n} experts" for the first bad id.
void check_expert_ids(std::string_view arg, std::span<const size_t> ids, size_t num_experts);

}  // namespace zelmor
