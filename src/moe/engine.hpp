// The MoE engine's state and its construction. The host class is a thin
// shell over this record; load, compute, routing and export live beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "moe/expert_scratch.hpp"
#include "moe/layer_forward.hpp"
#include "moe/moe_worker.hpp"
#include "moe/routing.hpp"
#include "numa/topology.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

struct Engine {
  bool parallel = true;
  bool skip_shared_experts = false;
  std::shared_ptr<const WeightStore> store;  // absent until a load succeeds
  std::optional<ScratchSet> scratch;         // the calling thread's: main, pool, shared
  std::vector<float> output_buf;             // [H] the synchronous forwards' result
  std::optional<NumaExpertMap> numa_map;     // absent on a single-node machine
  RoutingState routing;                      // independent of load
  // Declared last so it is stopped and joined before anything else goes.
  std::unique_ptr<MoeWorker> worker;
};

// Re-enables THP for the process, builds the worker pool when a thread count
// is given, and returns an engine with nothing loaded.
std::unique_ptr<Engine> create_engine(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts);

// The loaded store, or RuntimeError "Model not loaded".
const WeightStore& require_store(const Engine& e);


// H + 64 when H == I and H is not a multiple of 256, else H.
size_t marlin_w2_padded_n(const ModelConfig& c);

}  // namespace zelmor
