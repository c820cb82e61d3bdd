// The process-wide worker pool, pinned round-robin over the NUMA nodes when
// the machine has two or more.
#include <tbb/info.h>

#include <algorithm>
#include <thread>

#include "common/fault.hpp"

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

namespace {

size_t machine_cpus() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

// Logged when the pool is actually built, which happens once per process.
void note_oversubscription(bool installed, size_t threads) {
  if (installed && threads > machine_cpus()) {
    ZLOG(Numa, warn, "Worker pool of {} threads on {} CPUs: threads will share cores and run slower", threads,
         machine_cpus());
  }
}

}  // namespace

uint64_t max_pool_threads() { return std::max<uint64_t>(1024, 8 * uint64_t{machine_cpus()}); }

void check_pool_thread_count(uint64_t num_threads) {
  // The pool library takes an int and cannot start millions of threads; refuse
  // instead of wrapping or crashing inside it.
  if (num_threads > max_pool_threads()) {
    throw value_error(fmt::format("num_threads must be at most {} on this machine ({} CPUs), got {}",
                                  max_pool_threads(), machine_cpus(), num_threads));
  }
}

NumaTopology build_numa_thread_pool(size_t num_threads, const NumaSys& sys) {
  check_pool_thread_count(num_threads);
  NumaTopology topo = NumaTopology::detect(sys);
  const size_t threads = num_threads ? num_threads : static_cast<size_t>(tbb::info::default_concurrency());
  if (topo.num_nodes < 2) {
    // false when a pool exists already: keep it
    note_oversubscription(pool::install(num_threads), threads);
    ZLOG(Numa, info, "NUMA: single node, worker pool of {} threads (no pinning)", threads);
    return topo;
  }
  // The hook holds its own copy of the CPU lists: it runs on pool threads later.
  const bool installed = pool::install(num_threads, [topo, &sys](size_t t) {
    if (auto cpu = pinned_cpu_for_thread(topo, t)) sys.pin_current_thread(*cpu);
  });
  note_oversubscription(installed, threads);
  ZLOG(Numa, info, "NUMA: {} nodes, worker pool of {} threads (pinned round-robin)", topo.num_nodes, threads);
  for (size_t n = 0; n < topo.num_nodes; ++n) {
    size_t count = threads / topo.num_nodes + (n < threads % topo.num_nodes ? 1 : 0);
    ZLOG(Numa, info, "  Node {}: {} threads, {} CPUs available", n, count, topo.node_cpus[n].size());
  }
  return topo;
}

}  // namespace zelmor
