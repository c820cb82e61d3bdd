// One expert's gated MLP over a token's quantized activation: gate and up,
// the activation function, down. The layer forwards call these per selected
// expert; the result is left in the scratch's expert output (H values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "moe/expert_scratch.hpp"
#include "weights/expert_weights.hpp"

namespace zelmor {

// CPU transposed layout (plain or tiled, INT4, INT8 or MXFP4 per projection), with
// the optional biases and the clamped SwiGLU when swiglu_limit > 0.
// act: [H] i16; act_scales: [H / group_size].
void expert_forward_unified(const UnifiedExpertWeights& expert, std::span<const int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, float swiglu_limit,
                            float swiglu_alpha, bool parallel);

// The steps of expert_forward_unified between and after the two products, for
// callers that run the products themselves: biases on the gate/up product in
// scratch.w13_out, the activation function, and its quantization into
// scratch.inter_codes / inter_scales; then the down bias on scratch.expert_out.
void expert_unified_activation(const UnifiedExpertWeights& expert, ExpertScratch& scratch, float swiglu_limit,
                               float swiglu_alpha);
void expert_unified_down_bias(const UnifiedExpertWeights& expert, ExpertScratch& scratch);
// The same two steps on bare buffers: w13_out [2I], codes [I], scales [I / group_size]; out [H].
void expert_unified_activation(const UnifiedExpertWeights& expert, std::span<float> w13_out,
                               std::span<int16_t> codes, std::span<float> scales, size_t group_size,
                               float swiglu_limit, float swiglu_alpha);
void expert_unified_down_bias(const UnifiedExpertWeights& expert, std::span<float> out);

// Throws Fault("Unsupported num_bits: b") / ("Unsupported w2_bits: b") unless 4, 8 or kMxfp4Bits.
void require_unified_bits(const UnifiedExpertWeights& expert);

// Row-major layout (separate gate, up, down); no biases, plain SiLU.
void expert_forward_integer(const ExpertWeights& expert, std::span<const int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, bool parallel);

// 2^(clamp(x, -20, 20) * log2 e) by the kernels' polynomial: e^x for the SiLU tails.
float fast_exp_clamped(float x);

// gate[j] <- silu(gate[j]) * up[j] one lane at a time (true division), then
// quantized with ties away from zero. gate, up, codes: [n]; scales: [n / group_size].
void silu_mul_quantize_scalar(std::span<float> gate, std::span<const float> up, std::span<int16_t> codes,
                              std::span<float> scales, size_t group_size);

}  // namespace zelmor
