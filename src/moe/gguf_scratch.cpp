/*
 * Builds and resizes the buffers of a GGUF expert forward. create goes through fit, so both paths
 * produce the same lengths. The set holds main, one pool entry per selected expert, and an
 * optional shared scratch whose intermediate width is n_shared_experts times I.
 */
#include "moe/gguf_scratch.hpp"

namespace zelmor {
namespace {
// Per-block buffers get one slot per 32 values, rounded up: 4096 gives 128 and 100 gives 4.
constexpr size_t blocks_of(size_t n) { return (n + 31) / 32; }
}  // namespace

GgufScratch GgufScratch::create(size_t hidden_size, size_t intermediate_size) {
  GgufScratch s;
  s.fit(hidden_size, intermediate_size);
  return s;
}

void GgufScratch::fit(size_t h, size_t i) {
  input_codes.resize(h, 0);
  input_scales.resize(blocks_of(h), 0.0f);
  input_sums.resize(blocks_of(h), 0);
  input_f32.resize(h, 0.0f);
  gate_out.resize(i, 0.0f);
  up_out.resize(i, 0.0f);
  act.resize(i, 0.0f);
  act_codes.resize(i, 0);
  act_scales.resize(blocks_of(i), 0.0f);
  act_sums.resize(blocks_of(i), 0);
  output.resize(h, 0.0f);
}

GgufScratchSet GgufScratchSet::create(const ModelConfig& config, bool with_shared) {
  const size_t h = config.hidden_size, i = config.moe_intermediate_size;
  GgufScratchSet set{GgufScratch::create(h, i), {}, std::nullopt};
  set.pool.reserve(config.num_experts_per_tok);
  for (size_t k = 0; k < config.num_experts_per_tok; ++k) set.pool.push_back(GgufScratch::create(h, i));
  if (with_shared && config.n_shared_experts > 0) set.shared = GgufScratch::create(h, config.n_shared_experts * i);
  return set;
}

}  // namespace zelmor
