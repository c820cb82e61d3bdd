// Tiled repack of CPU experts, one pool task per expert.
#include "moe/tiled_experts.hpp"

#include <atomic>

#include "common/fault.hpp"
#include "kernel/tiled_repack.hpp"
#include "numa/run_on_node.hpp"
#include "numa/topology.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Reads the source buffers (owned or mapped) and replaces them with owned tiled ones.
void repack_projection(ExpertBuffer<uint32_t>& packed, ExpertBuffer<uint16_t>& scales, unsigned bits, size_t k,
                       size_t n, size_t group_size) {
  ZELMOR_ASSERT_MSG(bits == 4 || bits == 8, "Unsupported num_bits: {}", bits);
  ZELMOR_ASSERT_MSG(group_size != 0, "attempt to divide by zero");
  packed = bits == 4 ? repack_tiled_int4_packed(packed, k, n) : repack_tiled_int8_packed(packed, k, n);
  scales = repack_tiled_scales(scales, k / group_size, n);
}

}  // namespace

void repack_expert_to_tiled(UnifiedExpertWeights& e) {
  if (e.tiled) return;
  const size_t h = e.hidden_size;
  const size_t inter = e.intermediate_size;
  repack_projection(e.w13_packed, e.w13_scales, e.w13_bits, h, 2 * inter, e.group_size);
  repack_projection(e.w2_packed, e.w2_scales, e.w2_bits, inter, h, e.group_size);
  e.tiled = true;
}

ExpertFinish tiled_expert_finish(size_t num_nodes, const NumaSys& sys) {
  if (num_nodes < 2) return [](UnifiedExpertWeights& x, size_t, size_t) { repack_expert_to_tiled(x); };
  return [num_nodes, &sys](UnifiedExpertWeights& x, size_t, size_t expert) {
    const size_t node = NumaExpertMap::round_robin_node(expert, num_nodes);
    {
      // First touch from the node's CPUs puts fresh pages there.
      NodeAffinityScope on_node(node);
      repack_expert_to_tiled(x);
    }
    // Binds the buffers to the node; moves only pages malloc recycled from elsewhere.
    auto bind = [&](const auto& b) {
      return b.empty() || migrate_to_node(reinterpret_cast<uintptr_t>(b.data()), b.size() * sizeof(b[0]), node, sys);
    };
    const bool ok = bind(x.w13_packed) && bind(x.w13_scales) && bind(x.w2_packed) && bind(x.w2_scales);
    x.numa_node = ok ? static_cast<int16_t>(node) : int16_t{-1};
  };
}

size_t repack_unified_to_tiled(WeightStore& store) {
  std::atomic<size_t> count{0};
  for (auto& layer : store.unified_experts) {
    pool::for_each_index(layer.size(), [&](size_t i) {
      if (layer[i].tiled) return;
      repack_expert_to_tiled(layer[i]);
      count.fetch_add(1, std::memory_order_relaxed);
    });
  }
  return count.load();
}

}  // namespace zelmor
