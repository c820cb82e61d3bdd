// Restricts the calling thread to one NUMA node's CPUs for a scope and puts
// its own affinity back afterwards (pool threads may be pinned to one CPU,
// which numa_run_on_node(-1) would forget).
#pragma once

#include <numa.h>
#include <sched.h>

#include <cstddef>

#include "numa/numa_sys.hpp"

namespace zelmor {

class NodeAffinityScope {
 public:
  explicit NodeAffinityScope(size_t node) {
    if (numa_available() < 0) return;
    prime_libnuma_node_masks();
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    active_ = numa_run_on_node(static_cast<int>(node)) == 0;
  }
  ~NodeAffinityScope() {
    if (active_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  NodeAffinityScope(const NodeAffinityScope&) = delete;
  NodeAffinityScope& operator=(const NodeAffinityScope&) = delete;

 private:
  cpu_set_t saved_{};
  bool active_ = false;
};

}  // namespace zelmor
