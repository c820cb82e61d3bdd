// Engine construction.
#include "moe/engine.hpp"

#include <sys/prctl.h>

#include "common/fault.hpp"
#include "common/log.hpp"
#include "numa/topology.hpp"

namespace zelmor {

// The returned engine has no store, scratch or worker, so the compute entries throw until a load
// sets them.
std::unique_ptr<Engine> create_engine(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts) {
  // tmux and friends pass PR_SET_THP_DISABLE down; huge pages matter for the expert buffers.
  if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) {
    prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    ZLOG(Moe, info, "THP was process-disabled, re-enabled via prctl");
  }
  if (num_threads) {
    NumaTopology topo = build_numa_thread_pool(*num_threads);
    ZLOG(Moe, info, "oneTBB thread pool: {} threads, {} NUMA nodes", *num_threads, topo.num_nodes);
  }
  if (skip_shared_experts) ZLOG(Moe, info, "Shared expert computation disabled (handled by host framework)");
  auto e = std::make_unique<Engine>();
  e->parallel = parallel;
  e->skip_shared_experts = skip_shared_experts;
  return e;
}

const WeightStore& require_store(const Engine& e) {
  // Throws instead of returning null, so callers can hold the reference without checking.
  if (!e.store) throw runtime_error("Model not loaded");
  return *e.store;
}


size_t marlin_w2_padded_n(const ModelConfig& c) {
  const size_t h = c.hidden_size;
  // Example: H = I = 2880 is not a multiple of 256, so the width becomes 2944. H = 4096, or any H
  // differing from I, stays H.
  return (h == c.moe_intermediate_size && h % 256 != 0) ? h + 64 : h;
}

}  // namespace zelmor
