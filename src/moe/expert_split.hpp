// One token's selected experts computed with tasks of one 256-column chunk
// each, across all experts at once: every expert's gate/up chunks, then each
// expert's activation, then every expert's down chunks. With many small tasks
// over the whole selection, every pool thread keeps streaming weights until
// the phase ends, instead of idling at the end of each expert's product.
// Each chunk is computed exactly as the parallel kernels compute it, so every
// expert's output equals expert_forward_unified's bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "moe/expert_scratch.hpp"
#include "weights/expert_weights.hpp"

namespace zelmor {

// experts: [n] records (same H and I); act: [H] i16, act_scales: [H / group_size];
// outs: [>= n] scratches, expert i's result in outs[i].expert_out.
void forward_unified_experts_split(std::span<const UnifiedExpertWeights* const> experts,
                                   std::span<const int16_t> act, std::span<const float> act_scales,
                                   std::span<ExpertScratch> outs, float swiglu_limit, float swiglu_alpha);

}  // namespace zelmor
