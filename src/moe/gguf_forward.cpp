#include "moe/gguf_forward.hpp"

#include <algorithm>
#include <cmath>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "gguf_kernels/gguf_matvec.hpp"
#include "moe/expert_sum.hpp"
#include "numa/run_on_node.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

constexpr size_t kPrefetchStride = 512;

void prefetch_nta(const std::vector<uint8_t>& buf) {
  for (size_t off = 0; off < buf.size(); off += kPrefetchStride) __builtin_prefetch(buf.data() + off, 0, 0);
}

// Integer path when the kernel exists and the inputs fill whole activation blocks.
bool use_int(GgmlType type, size_t cols) { return cols % kGgufActBlock == 0 && gguf_int_kernel_available(type); }

}  // namespace

void expert_forward_gguf(const GgufExpertWeights& expert, std::span<const uint16_t> activation,
                         GgufScratch& scratch) {
  const size_t h = expert.hidden_size, inter = expert.intermediate_size;
  ZELMOR_ASSERT(activation.size() >= h);
  scratch.fit(h, inter);
  GgufScratch& s = scratch;
  for (size_t j = 0; j < h; ++j) s.input_f32[j] = bf16_to_f32(activation[j]);

  if (use_int(expert.gate_up_type, h)) {
    gguf_quantize_activation(s.input_f32, s.input_codes, s.input_scales, s.input_sums);
    gguf_matvec_int(expert.gate_up_type, expert.gate, s.input_codes, s.input_scales, s.input_sums, inter, h,
                    s.gate_out);
    gguf_matvec_int(expert.gate_up_type, expert.up, s.input_codes, s.input_scales, s.input_sums, inter, h, s.up_out);
  } else {
    gguf_matvec_f32(expert.gate_up_type, expert.gate, s.input_f32, inter, h, s.gate_out);
    gguf_matvec_f32(expert.gate_up_type, expert.up, s.input_f32, inter, h, s.up_out);
  }

  for (size_t k = 0; k < inter; ++k) {
    const float g = s.gate_out[k];
    s.act[k] = g / (1.0f + std::exp(-g)) * s.up_out[k];
  }

  if (use_int(expert.down_type, inter)) {
    gguf_quantize_activation(s.act, s.act_codes, s.act_scales, s.act_sums);
    gguf_matvec_int(expert.down_type, expert.down, s.act_codes, s.act_scales, s.act_sums, h, inter, s.output);
  } else {
    gguf_matvec_f32(expert.down_type, expert.down, s.act, h, inter, s.output);
  }
}

void moe_forward_gguf(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                      std::span<const size_t> ids, std::span<const float> weights, std::span<float> output,
                      GgufScratch& scratch, std::span<GgufScratch> pool, GgufScratch* shared, bool parallel,
                      const NumaExpertMap* numa_map) {
  const size_t h = store.config.hidden_size;
  ZELMOR_ASSERT_MSG(ids.size() == weights.size(), "assertion `left == right` failed\n  left: {}\n right: {}",
                    ids.size(), weights.size());
  ZELMOR_ASSERT_MSG(activation.size() == h, "assertion `left == right` failed\n  left: {}\n right: {}",
                    activation.size(), h);
  ZELMOR_ASSERT_MSG(output.size() == h, "assertion `left == right` failed\n  left: {}\n right: {}", output.size(),
                    h);
  ZELMOR_ASSERT_MSG(layer < store.gguf_experts.size(), "index out of range: the len is {} but the index is {}",
                    store.gguf_experts.size(), layer);
  const auto& experts = store.gguf_experts[layer];
  for (size_t id : ids)
    ZELMOR_ASSERT_MSG(id < experts.size(), "index out of range: the len is {} but the index is {}", experts.size(),
                      id);
  std::fill(output.begin(), output.end(), 0.0f);

  const size_t n = ids.size();
  if (parallel && n > 1 && pool.size() >= n) {
    auto task = [&](size_t i) { expert_forward_gguf(experts[ids[i]], activation, pool[i]); };
    if (numa_map && numa_map->num_nodes >= 2) {
      const auto groups = numa_map->group_by_node(layer, std::vector<size_t>(ids.begin(), ids.end()));
      std::vector<size_t> nodes;
      for (const auto& [node, _] : groups) nodes.push_back(node);
      std::sort(nodes.begin(), nodes.end());
      for (size_t node : nodes) {
        const auto& members = groups.at(node);
        pool::for_each_index(members.size(), [&](size_t m) {
          NodeAffinityScope pin(node);
          task(members[m].first);
        });
      }
    } else {
      pool::for_each_index(n, task);
    }
    for (size_t i = 0; i < n; ++i) add_weighted_expert(output, pool[i].output.data(), weights[i]);
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n) {
        const GgufExpertWeights& next = experts[ids[i + 1]];
        prefetch_nta(next.gate);
        prefetch_nta(next.up);
        prefetch_nta(next.down);
      }
      expert_forward_gguf(experts[ids[i]], activation, scratch);
      add_weighted_expert(output, scratch.output.data(), weights[i]);
    }
  }

  // A layer without a shared block holds an empty record in its slot.
  if (shared && layer < store.gguf_shared.size() && store.gguf_shared[layer].intermediate_size > 0) {
    expert_forward_gguf(store.gguf_shared[layer], activation, *shared);
    const float rsf = store.config.routed_scaling_factor;
    for (size_t j = 0; j < h; ++j) {
      const float scaled = output[j] * rsf;
      output[j] = scaled + shared->output[j];
    }
  }
}

}  // namespace zelmor
