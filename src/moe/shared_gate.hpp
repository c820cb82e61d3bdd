// Adding a layer's shared expert to the routed sum. Ungated shared experts
// are added as they are; a gated one (Qwen2-MoE / Qwen3-Next) is scaled by
// sigmoid(gate . x) of the token first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zelmor {

// sigmoid(sum_k gate[k] * x[k]), both bf16, products summed in f32 in order.
float shared_gate_factor(std::span<const uint16_t> gate, std::span<const uint16_t> activation);

// output[j] = output[j] * routed_scaling_factor + shared[j], or with a gate
// factor g: output[j] * routed_scaling_factor + g * shared[j].
void add_shared_expert(std::span<float> output, const float* shared, float routed_scaling_factor,
                       std::optional<float> gate_factor);

}  // namespace zelmor
