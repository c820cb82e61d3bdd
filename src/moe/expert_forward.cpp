// Expert forwards over the CPU transposed and row-major layouts. Kernel choice
// is by bit width and the (parallel, tiled) flags; the activation between the
// projections is quantized once, fused with SiLU where the shapes allow.
#include "moe/expert_forward.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/fault.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/matmul_rowmajor.hpp"
#include "kernel/mxfp4_block.hpp"
#include "kernel/matmul_transposed.hpp"

namespace zelmor {
namespace {

// Reinterprets a 32-bit pattern as a float through memcpy.
float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Faults on any width but 4, 8 or MXFP4 before asking for a kernel.
TransposedMatmulFn pick(unsigned bits, bool parallel, bool tiled, const char* what) {
  if (bits != 4 && bits != 8 && bits != kMxfp4Bits) fail(fmt::format("Unsupported {}: {}", what, bits));
  return transposed_matmul_fn(bits, parallel, tiled);
}

// Adds over the shorter of the two lengths; an absent bias changes nothing.
void add_bias(std::span<float> v, const std::optional<std::vector<float>>& bias) {
  if (!bias) return;
  const size_t n = std::min(v.size(), bias->size());
  for (size_t j = 0; j < n; ++j) v[j] += (*bias)[j];
}

// Non-owning view of the weight. Any weight that is not int4 is read as int8.
QuantWeightView view_of(const QuantWeight& w) {
  QuantWeightView v;
  if (w.is_int4()) {
    const auto& q = w.as_int4();
    v.variant = QuantWeightView::Variant::Int4;
    v.packed_int4 = q.packed;
    v.scales = q.scales;
    v.rows = q.rows;
    v.cols = q.cols;
    v.group_size = q.group_size;
  } else {
    const auto& q = w.as_int8();
    v.variant = QuantWeightView::Variant::Int8;
    v.packed_int8 = q.packed;
    v.scales = q.scales;
    v.rows = q.rows;
    v.cols = q.cols;
    v.group_size = q.group_size;
  }
  return v;
}

}  // namespace

float fast_exp_clamped(float x) {
  // Clamping x to [-20, 20] keeps the integer part small enough for the exponent shift below.
  float t = x < 20.0f ? x : 20.0f;
  t = t > -20.0f ? t : -20.0f;
  const float y = t * from_bits(0x3FB8AA3B);
  // Splits the scaled input into an integer part fl and a fraction f in [0, 1).
  const float fl = std::floor(y);
  const float f = y - fl;
  // A polynomial in f evaluated by Horner's rule, using fused multiply-adds.
  float p = std::fma(f, from_bits(0x3AAEC3FF), from_bits(0x3C1D955B));
  p = std::fma(f, p, from_bits(0x3D635844));
  p = std::fma(f, p, from_bits(0x3E75FDF0));
  p = std::fma(f, p, from_bits(0x3F317218));
  p = std::fma(f, p, 1.0f);
  // The integer part is shifted into the float exponent bits and combined with a constant to give
  // the scale that multiplies the polynomial.
  const uint32_t ebits = (static_cast<uint32_t>(static_cast<int32_t>(fl)) << 23) + 0x3F800000u;
  return p * from_bits(ebits);
}

void silu_mul_quantize_scalar(std::span<float> gate, std::span<const float> up, std::span<int16_t> codes,
                              std::span<float> scales, size_t group_size) {
  for (size_t j = 0; j < gate.size(); ++j) {
    const float e = fast_exp_clamped(-gate[j]);
    // In-place gate × sigmoid(gate) × up, with sigmoid as 1 / (1 + e^-g); a gate of 0 gives 0. The
    // result is then quantized to int16 codes with one scale per group.
    gate[j] = (1.0f / (e + 1.0f)) * gate[j] * up[j];
  }
  quantize_activation_int16_f32(gate, group_size, codes, scales);
}

// Checks both widths; the kernels that pick returns are discarded.
void require_unified_bits(const UnifiedExpertWeights& expert) {
  pick(expert.w13_bits, false, false, "num_bits");
  pick(expert.w2_bits, false, false, "w2_bits");
}

void expert_unified_activation(const UnifiedExpertWeights& expert, ExpertScratch& scratch, float swiglu_limit,
                               float swiglu_alpha) {
  const size_t inter = expert.intermediate_size;
  const size_t gs = scratch.group_size;
  // Slices scratch to this expert: 2 × inter outputs, inter codes and inter / gs scales. For
  // example, inter 1536 with gs 128 gives 12 scales.
  expert_unified_activation(expert, std::span<float>(scratch.w13_out.data(), 2 * inter),
                            std::span<int16_t>(scratch.inter_codes.data(), inter),
                            std::span<float>(scratch.inter_scales.data(), inter / gs), gs, swiglu_limit,
                            swiglu_alpha);
}

void expert_unified_activation(const UnifiedExpertWeights& expert, std::span<float> w13_out,
                               std::span<int16_t> codes, std::span<float> scales, size_t gs, float swiglu_limit,
                               float swiglu_alpha) {
  const size_t inter = expert.intermediate_size;
  std::span<float> gate = w13_out.first(inter);
  std::span<float> up = w13_out.subspan(inter, inter);
  add_bias(gate, expert.gate_bias);
  add_bias(up, expert.up_bias);
  // The clamped form caps the gate from above only and clamps up to [-lim, lim], then uses g ×
  // sigmoid(alpha × g) × (u + 1). For example, with lim 7, a gate of 9 becomes 7 and an up of -9
  // becomes -7.
  if (swiglu_limit > 0.0f) {
    const float lim = swiglu_limit;
    for (size_t j = 0; j < inter; ++j) {
      const float g = std::min(gate[j], lim);
      const float u = std::max(-lim, std::min(lim, up[j]));
      const float e = fast_exp_clamped(-swiglu_alpha * g);
      gate[j] = (1.0f / (e + 1.0f)) * g * (u + 1.0f);
    }
    // The clamped path always uses the generic quantizer.
    quantize_activation_int16_f32(gate, gs, codes, scales);
  } else if (inter % 8 == 0 && gs % 8 == 0) {
    silu_quantize_int16_avx2(gate, up, codes, scales, inter, gs);
  } else {
    silu_mul_quantize_scalar(gate, up, codes, scales, gs);
  }
}

void expert_unified_down_bias(const UnifiedExpertWeights& expert, ExpertScratch& scratch) {
  expert_unified_down_bias(expert, std::span<float>(scratch.expert_out.data(), expert.hidden_size));
}

void expert_unified_down_bias(const UnifiedExpertWeights& expert, std::span<float> out) {
  add_bias(out.first(expert.hidden_size), expert.down_bias);
}

void expert_forward_unified(const UnifiedExpertWeights& expert, std::span<const int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, float swiglu_limit,
                            float swiglu_alpha, bool parallel) {
  const size_t h = expert.hidden_size;
  const size_t inter = expert.intermediate_size;
  const size_t gs = scratch.group_size;
  // The scratch must hold this expert's widest shapes, or the spans below would run past their
  // buffers.
  ZELMOR_ASSERT(scratch.w13_out.size() >= 2 * inter && scratch.expert_out.size() >= h);
  ZELMOR_ASSERT(scratch.inter_codes.size() >= inter && scratch.inter_scales.size() >= inter / gs);

  // Gate and up in one product: [0, I) gate, [I, 2I) up.
  const auto w13 = pick(expert.w13_bits, parallel, expert.tiled, "num_bits");
  std::span<float> w13_out(scratch.w13_out.data(), 2 * inter);
  // Input length h and output length 2 × inter, with the activation scales grouped by gs.
  w13(expert.w13_packed, expert.w13_scales, act, act_scales, w13_out, h, 2 * inter, gs);
  // Biases, activation and requantization all write into the same scratch slices that w2 reads
  // next.
  expert_unified_activation(expert, scratch, swiglu_limit, swiglu_alpha);

  const auto w2 = pick(expert.w2_bits, parallel, expert.tiled, "w2_bits");
  std::span<float> out(scratch.expert_out.data(), h);
  // The down projection reads the requantized intermediate, not the float gate.
  w2(expert.w2_packed, expert.w2_scales, std::span<const int16_t>(scratch.inter_codes.data(), inter),
     std::span<const float>(scratch.inter_scales.data(), inter / gs), out, inter, h, gs);
  // The down bias is added last, onto the h outputs.
  expert_unified_down_bias(expert, scratch);
}

// Separate gate and up products, with no biases and no clamp. The intermediate size comes from the
// gate's rows and the hidden size from the down weight's rows.
void expert_forward_integer(const ExpertWeights& expert, std::span<const int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, bool parallel) {
  const QuantWeightView gate_w = view_of(expert.gate);
  const QuantWeightView up_w = view_of(expert.up);
  const QuantWeightView down_w = view_of(expert.down);
  const size_t inter = gate_w.rows;
  const size_t h = down_w.rows;
  const size_t gs = scratch.group_size;
  ZELMOR_ASSERT(scratch.gate_out.size() >= inter && scratch.up_out.size() >= inter && scratch.expert_out.size() >= h);
  ZELMOR_ASSERT(scratch.inter_codes.size() >= inter && scratch.inter_scales.size() >= inter / gs);
  const auto mm = parallel ? matmul_integer_parallel : matmul_integer;

  std::span<float> gate(scratch.gate_out.data(), inter);
  std::span<float> up(scratch.up_out.data(), inter);
  mm(gate_w, act, act_scales, gate);
  mm(up_w, act, act_scales, up);

  std::span<int16_t> codes(scratch.inter_codes.data(), inter);
  std::span<float> scales(scratch.inter_scales.data(), inter / gs);
  // Uses the same shape test as the unified path to choose the AVX2 or the scalar SiLU quantizer.
  if (inter % 8 == 0 && gs % 8 == 0) {
    silu_quantize_int16_avx2(gate, up, codes, scales, inter, gs);
  } else {
    silu_mul_quantize_scalar(gate, up, codes, scales, gs);
  }
  mm(down_w, codes, scales, std::span<float>(scratch.expert_out.data(), h));
}

}  // namespace zelmor
