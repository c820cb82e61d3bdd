// Tiled repack of CPU experts, one pool task per expert.
#include "moe/tiled_experts.hpp"

#include <atomic>

#include "common/fault.hpp"
#include "kernel/tiled_repack.hpp"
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
