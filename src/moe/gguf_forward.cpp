/*
 * Runs one expert's MLP over raw GGUF blocks. The bf16 token is widened to f32, gate and up are
 * formed by matrix-vector products, their SiLU product is taken, and down maps it back to H values
 * in scratch.output. Each product uses the integer kernel when use_int allows it and the f32
 * kernel otherwise. That choice is made separately for gate/up and for down, since their block
 * types and input lengths differ. All intermediate state lives in the scratch, which is first
 * fitted to this expert.
 */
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
    // The token is quantized once, and the same codes, scales and sums feed both the gate and the
    // up product.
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
    // silu(g) = g / (1 + e^-g), multiplied by the up value. With g = 0 the result is 0 whatever up
    // holds.
    s.act[k] = g / (1.0f + std::exp(-g)) * s.up_out[k];
  }

  if (use_int(expert.down_type, inter)) {
    gguf_quantize_activation(s.act, s.act_codes, s.act_scales, s.act_sums);
    gguf_matvec_int(expert.down_type, expert.down, s.act_codes, s.act_scales, s.act_sums, h, inter, s.output);
  } else {
    gguf_matvec_f32(expert.down_type, expert.down, s.act, h, inter, s.output);
  }
}

}  // namespace zelmor
