// Chunk-granular tasks over all selected experts of one token.
#include "moe/expert_split.hpp"

#include <vector>

#include "common/fault.hpp"
#include "kernel/matmul_transposed.hpp"
#include "moe/expert_forward.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Runs body(expert, chunk) for `chunks` chunks of each of n experts as one flat set of pool tasks.
template <typename Body>
void for_expert_chunks(size_t n, size_t chunks, const Body& body) {
  // Flattens (expert, chunk) into one index. With chunks = 4, index 9 is expert 2, chunk 1. All
  // experts' chunks therefore form a single task set instead of one set per expert.
  pool::for_each_index(n * chunks, [&](size_t i) { body(i / chunks, i % chunks); });
}

}  // namespace

void forward_unified_experts_split(std::span<const UnifiedExpertWeights* const> experts,
                                   std::span<const int16_t> act, std::span<const float> act_scales,
                                   std::span<ExpertScratch> outs, float swiglu_limit, float swiglu_alpha) {
  const size_t n = experts.size();
  if (n == 0) return;
  ZELMOR_ASSERT(outs.size() >= n);
  const size_t h = experts[0]->hidden_size;
  const size_t inter = experts[0]->intermediate_size;
  // All checks run before any task is launched. A mismatched record, an undersized scratch or
  // unsupported bits therefore faults here, not inside a pool task.
  for (size_t i = 0; i < n; ++i) {
    const UnifiedExpertWeights& x = *experts[i];
    ZELMOR_ASSERT(x.hidden_size == h && x.intermediate_size == inter);
    const ExpertScratch& s = outs[i];
    ZELMOR_ASSERT(s.w13_out.size() >= 2 * inter && s.expert_out.size() >= h);
    ZELMOR_ASSERT(s.inter_codes.size() >= inter && s.group_size > 0 && s.inter_scales.size() >= inter / s.group_size);
    require_unified_bits(x);
  }

  // Gate/up phase. Each task writes one chunk of one expert's 2I-wide product into that expert's
  // own w13_out, so no two tasks write the same output range.
  for_expert_chunks(n, transposed_chunks(2 * inter), [&](size_t i, size_t c) {
    const UnifiedExpertWeights& x = *experts[i];
    ExpertScratch& s = outs[i];
    matmul_transposed_integer_chunk(x.w13_bits, x.tiled, x.w13_packed, x.w13_scales, act, act_scales,
                                    std::span<float>(s.w13_out.data(), 2 * inter), h, 2 * inter, s.group_size, c);
  });
  // This step runs after the gate/up phase because each activation reads its expert's whole
  // w13_out. It writes the inter_codes and inter_scales that the down phase consumes.
  pool::for_each_index(n, [&](size_t i) { expert_unified_activation(*experts[i], outs[i], swiglu_limit, swiglu_alpha); });
  for_expert_chunks(n, transposed_chunks(h), [&](size_t i, size_t c) {
    const UnifiedExpertWeights& x = *experts[i];
    ExpertScratch& s = outs[i];
    const size_t gs = s.group_size;
    matmul_transposed_integer_chunk(x.w2_bits, x.tiled, x.w2_packed, x.w2_scales,
                                    std::span<const int16_t>(s.inter_codes.data(), inter),
                                    std::span<const float>(s.inter_scales.data(), inter / gs),
                                    std::span<float>(s.expert_out.data(), h), inter, h, gs, c);
  });
  // Down biases are added serially after the last down chunk, because each one covers the whole
  // expert_out.
  for (size_t i = 0; i < n; ++i) expert_unified_down_bias(*experts[i], outs[i]);
}

}  // namespace zelmor
