/*
 * Turns out-of-range MoE layer indices and expert ids into faults whose messages name the
 * argument, its position and the bound.
 */
#include "moe/index_checks.hpp"

#include "common/fault.hpp"

namespace zelmor {

void check_moe_layer(size_t layer, size_t num_layers) {
  ZELMOR_ASSERT_MSG(layer < num_layers, "moe_layer_idx {} out of range: {} MoE layers loaded", layer, num_layers);
}

void check_expert_ids(std::string_view arg, std::span<const size_t> ids, size_t num_experts) {
  for (size_t i = 0; i < ids.size(); ++i) {
    ZELMOR_ASSERT_MSG(ids[i] < num_experts, "{}[{}] = {} out of range: the layer has {} experts", arg, i, ids[i],
                      num_experts);
  }
}

}  // namespace zelmor
