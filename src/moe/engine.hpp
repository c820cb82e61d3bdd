// The MoE engine's state and its construction. The host class is a thin
// shell over this record; compute, routing and export live beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "weights/weight_store.hpp"

namespace zelmor {

struct Engine {
  bool parallel = true;
  bool skip_shared_experts = false;
  std::shared_ptr<const WeightStore> store;  // absent until a load succeeds
};

// Re-enables THP for the process, builds the worker pool when a thread count
// is given, and returns an engine with nothing loaded.
std::unique_ptr<Engine> create_engine(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts);

// The loaded store, or RuntimeError "Model not loaded".
const WeightStore& require_store(const Engine& e);

}  // namespace zelmor
