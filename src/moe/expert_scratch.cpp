// Scratch buffer creation.
#include "moe/expert_scratch.hpp"

#include "common/fault.hpp"

namespace zelmor {

// Sizes every buffer from (H, I, group_size). The scale buffers hold one slot per group by floor
// division: H = 4096 with group_size = 128 gives 32 act_scales. w13_out is 2I long because it
// holds the gate product followed by the up product.
ExpertScratch ExpertScratch::create(size_t hidden_size, size_t intermediate_size, size_t group_size) {
  ZELMOR_ASSERT_MSG(group_size != 0, "attempt to divide by zero");
  ExpertScratch s;
  s.gate_out.assign(intermediate_size, 0.0f);
  s.up_out.assign(intermediate_size, 0.0f);
  s.expert_out.assign(hidden_size, 0.0f);
  s.act_codes.assign(hidden_size, 0);
  s.act_scales.assign(hidden_size / group_size, 0.0f);
  s.inter_codes.assign(intermediate_size, 0);
  s.inter_scales.assign(intermediate_size / group_size, 0.0f);
  s.w13_out.assign(2 * intermediate_size, 0.0f);
  s.group_size = group_size;
  return s;
}

// main and every pool entry get the routed sizes (hidden_size, moe_intermediate_size). The pool
// gets exactly num_experts_per_tok entries, one per selected expert, which the layer forward's
// parallel branch needs.
ScratchSet ScratchSet::create(const ModelConfig& config, size_t group_size, bool with_shared, bool with_gguf) {
  const size_t h = config.hidden_size;
  const size_t i = config.moe_intermediate_size;
  ScratchSet set{ExpertScratch::create(h, i, group_size), {}, std::nullopt, std::nullopt, {}};
  set.pool.reserve(config.num_experts_per_tok);
  for (size_t k = 0; k < config.num_experts_per_tok; ++k) set.pool.push_back(ExpertScratch::create(h, i, group_size));
  // The shared scratch exists only when the caller asks for it and the model's shared intermediate
  // size is positive. Otherwise `shared` stays nullopt.
  if (with_shared && shared_intermediate_size(config) > 0) {
    set.shared = ExpertScratch::create(h, shared_intermediate_size(config), group_size);
  }
  if (with_gguf) set.gguf = GgufScratchSet::create(config, with_shared);
  return set;
}

}  // namespace zelmor
