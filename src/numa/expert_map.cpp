// Expert-to-node placement and per-node grouping of a token's experts.
#include "numa/topology.hpp"

namespace zelmor {

NumaExpertMap NumaExpertMap::round_robin(size_t num_layers, size_t num_experts, size_t num_nodes) {
  NumaExpertMap map;
  map.num_nodes = num_nodes;
  std::vector<size_t> layer(num_experts);
  // Each layer gets the same list; with 3 nodes, experts 0..4 map to nodes 0,1,2,0,1, and with
  // zero nodes every expert maps to node 0.
  for (size_t e = 0; e < num_experts; ++e) layer[e] = round_robin_node(e, num_nodes);
  map.expert_node.assign(num_layers, layer);
  return map;
}

std::unordered_map<size_t, std::vector<std::pair<size_t, size_t>>> NumaExpertMap::group_by_node(
    size_t moe_layer, const std::vector<size_t>& expert_ids) const {
  const auto& nodes = expert_node.at(moe_layer);
  std::unordered_map<size_t, std::vector<std::pair<size_t, size_t>>> groups;
  // operator[] creates a node's vector on its first expert, so only nodes that receive experts
  // appear; duplicate ids each get their own entry.
  for (size_t i = 0; i < expert_ids.size(); ++i) groups[nodes.at(expert_ids[i])].emplace_back(i, expert_ids[i]);
  return groups;
}

}  // namespace zelmor
