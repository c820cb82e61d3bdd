// The process-wide worker pool, pinned round-robin over the NUMA nodes when
// the machine has two or more.
#include <tbb/info.h>

#include "common/log.hpp"
#include "numa/topology.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {

std::optional<size_t> pinned_cpu_for_thread(const NumaTopology& topo, size_t t) {
  if (topo.num_nodes == 0) return std::nullopt;
  const auto& cpus = topo.node_cpus.at(t % topo.num_nodes);
  if (cpus.empty()) return std::nullopt;
  return cpus[(t / topo.num_nodes) % cpus.size()];
}

NumaTopology build_numa_thread_pool(size_t num_threads, const NumaSys& sys) {
  NumaTopology topo = NumaTopology::detect(sys);
  const size_t threads = num_threads ? num_threads : static_cast<size_t>(tbb::info::default_concurrency());
  if (topo.num_nodes < 2) {
    pool::install(num_threads);  // false when a pool exists already: keep it
    ZLOG(Numa, info, "NUMA: single node, worker pool of {} threads (no pinning)", threads);
    return topo;
  }
  // The hook holds its own copy of the CPU lists: it runs on pool threads later.
  pool::install(num_threads, [topo, &sys](size_t t) {
    if (auto cpu = pinned_cpu_for_thread(topo, t)) sys.pin_current_thread(*cpu);
  });
  ZLOG(Numa, info, "NUMA: {} nodes, worker pool of {} threads (pinned round-robin)", topo.num_nodes, threads);
  for (size_t n = 0; n < topo.num_nodes; ++n) {
    size_t count = threads / topo.num_nodes + (n < threads % topo.num_nodes ? 1 : 0);
    ZLOG(Numa, info, "  Node {}: {} threads, {} CPUs available", n, count, topo.node_cpus[n].size());
  }
  return topo;
}

}  // namespace zelmor
