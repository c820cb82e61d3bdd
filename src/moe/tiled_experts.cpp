// Tiled repack of CPU experts, one pool task per expert.
#include "moe/tiled_experts.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "common/fault.hpp"
#include "common/huge_page_arena.hpp"
#include "kernel/mxfp4_block.hpp"
#include "kernel/tiled_repack.hpp"
#include "numa/run_on_node.hpp"
#include "numa/topology.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Reads the source buffers (owned or mapped) and replaces them with owned tiled ones.
// MXFP4 scale buffers hold E8M0 bytes, two per u16 value.
std::span<const uint8_t> scale_bytes(const ExpertBuffer<uint16_t>& scales) {
  return {reinterpret_cast<const uint8_t*>(scales.data()), scales.size() * 2};
}

void repack_projection(ExpertBuffer<uint32_t>& packed, ExpertBuffer<uint16_t>& scales, unsigned bits, size_t k,
                       size_t n, size_t group_size) {
  ZELMOR_ASSERT_MSG(bits == 4 || bits == 8 || bits == kMxfp4Bits, "Unsupported num_bits: {}", bits);
  ZELMOR_ASSERT_MSG(group_size != 0, "attempt to divide by zero");
  packed = bits == 8 ? repack_tiled_int8_packed(packed, k, n) : repack_tiled_int4_packed(packed, k, n);
  if (bits == kMxfp4Bits) {
    std::vector<uint16_t> tiled(tiled_scale_count(k / kMxfp4Block, n) / 2);
    repack_tiled_scale_bytes_into(scale_bytes(scales), k / kMxfp4Block, n, reinterpret_cast<uint8_t*>(tiled.data()));
    scales = std::move(tiled);
    return;
  }
  scales = repack_tiled_scales(scales, k / group_size, n);
}

// One projection's tiled buffers inside an arena block.
struct PlacedProjection {
  size_t words = 0, scales = 0;  // elements
  unsigned bits = 4;
  size_t k = 0, n = 0, groups = 0;

  PlacedProjection(unsigned b, size_t k_, size_t n_, size_t group_size) : bits(b), k(k_), n(n_) {
    ZELMOR_ASSERT_MSG(bits == 4 || bits == 8 || bits == kMxfp4Bits, "Unsupported num_bits: {}", bits);
    ZELMOR_ASSERT_MSG(group_size != 0, "attempt to divide by zero");
    groups = bits == kMxfp4Bits ? k / kMxfp4Block : k / group_size;
    words = bits == 8 ? tiled_int8_words(k, n) : tiled_int4_words(k, n);
    // MXFP4: E8M0 bytes, two per u16 value (the byte count is a multiple of 256).
    scales = bits == kMxfp4Bits ? tiled_scale_count(groups, n) / 2 : tiled_scale_count(groups, n);
  }
  static size_t aligned(size_t bytes) {
    return (bytes + HugePageArena::kAlign - 1) / HugePageArena::kAlign * HugePageArena::kAlign;
  }
  size_t bytes() const { return aligned(words * 4) + aligned(scales * 2); }

  // Fills the block at `at` and points the buffers there.
  void place(ExpertBuffer<uint32_t>& packed, ExpertBuffer<uint16_t>& sc, const std::shared_ptr<const void>& keep,
             uint8_t* at) const {
    auto* w = reinterpret_cast<uint32_t*>(at);
    auto* s = reinterpret_cast<uint16_t*>(at + aligned(words * 4));
    if (bits == 8)
      repack_tiled_int8_packed_into(packed, k, n, w);
    else
      repack_tiled_int4_packed_into(packed, k, n, w);
    if (bits == kMxfp4Bits)
      repack_tiled_scale_bytes_into(scale_bytes(sc), groups, n, reinterpret_cast<uint8_t*>(s));
    else
      repack_tiled_scales_into(sc, groups, n, s);
    packed = ExpertBuffer<uint32_t>::placed(keep, w, words);
    sc = ExpertBuffer<uint16_t>::placed(keep, s, scales);
  }
};

void repack_expert_into(UnifiedExpertWeights& e, HugePageArena& arena) {
  if (e.tiled) return;
  const PlacedProjection w13(e.w13_bits, e.hidden_size, 2 * e.intermediate_size, e.group_size);
  const PlacedProjection w2(e.w2_bits, e.intermediate_size, e.hidden_size, e.group_size);
  const HugePageArena::Block b = arena.allocate(w13.bytes() + w2.bytes());
  w13.place(e.w13_packed, e.w13_scales, b.keep, b.data);
  w2.place(e.w2_packed, e.w2_scales, b.keep, b.data + w13.bytes());
  e.tiled = true;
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
  // One arena per node, so that neighbouring experts in a mapping share a node.
  auto arenas = std::make_shared<std::vector<std::unique_ptr<HugePageArena>>>();
  const HugePageArena::Pages pages = HugePageArena::pages_from_env();
  for (size_t n = 0; n < std::max<size_t>(num_nodes, 1); ++n)
    arenas->push_back(std::make_unique<HugePageArena>(size_t{256} << 20, pages));
  if (num_nodes < 2) return [arenas](UnifiedExpertWeights& x, size_t, size_t) { repack_expert_into(x, *(*arenas)[0]); };
  return [num_nodes, &sys, arenas](UnifiedExpertWeights& x, size_t, size_t expert) {
    const size_t node = NumaExpertMap::round_robin_node(expert, num_nodes);
    {
      // First touch from the node's CPUs puts fresh pages there.
      NodeAffinityScope on_node(node);
      repack_expert_into(x, *(*arenas)[node]);
    }
    // Binds the buffers to the node; moves only pages touched from elsewhere.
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
