// NUMA topology, the expert-to-node map, memory placement and the pinned
// worker pool. Every piece falls back to single-node behaviour when libnuma
// says NUMA is unavailable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numa/numa_sys.hpp"

namespace zelmor {

struct NumaTopology {
  std::vector<std::vector<size_t>> node_cpus;  // [num_nodes] ascending CPU ids
  std::vector<uint64_t> node_free_bytes;       // [num_nodes], 0 when unreadable
  size_t num_nodes = 1;

  static NumaTopology detect(const NumaSys& sys = real_numa_sys());
};

struct NumaExpertMap {
  std::vector<std::vector<size_t>> expert_node;  // [moe layer][expert] -> node
  size_t num_nodes = 0;

  // Expert e on node e mod num_nodes, the same list for every layer.
  static NumaExpertMap round_robin(size_t num_layers, size_t num_experts, size_t num_nodes);
  // The node round_robin gives `expert`.
  static size_t round_robin_node(size_t expert, size_t num_nodes) { return num_nodes ? expert % num_nodes : 0; }

  // node -> [(position in `expert_ids`, expert id)], input order kept per node.
  // Throws std::out_of_range for a layer or expert outside the map.
  std::unordered_map<size_t, std::vector<std::pair<size_t, size_t>>> group_by_node(
      size_t moe_layer, const std::vector<size_t>& expert_ids) const;
};

// Moves the pages covering [addr, addr + len) onto `node` (mbind, MPOL_MF_MOVE).
bool migrate_to_node(uintptr_t addr, size_t len, size_t node, const NumaSys& sys = real_numa_sys());

// Interleaves the calling thread's later allocations over nodes 0..count-1.
bool set_interleave_all(size_t node_count, const NumaSys& sys = real_numa_sys());

// CPU for pool thread `t` under round-robin pinning, or none (node without CPUs).
std::optional<size_t> pinned_cpu_for_thread(const NumaTopology& topo, size_t t);

// Detects the topology, installs the process-wide pool (pinned round-robin
// over the nodes when there are 2+), logs the layout and returns the topology.
// A pool installed earlier stays as it is; the records are written regardless.
NumaTopology build_numa_thread_pool(size_t num_threads, const NumaSys& sys = real_numa_sys());

// The largest worker-pool size accepted (well above the CPU count, far below
// what the pool library can start), and the check that refuses larger ones
// with ValueError.
uint64_t max_pool_threads();
void check_pool_thread_count(uint64_t num_threads);

}  // namespace zelmor
