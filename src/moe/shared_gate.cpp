/*
 * Computes a token's sigmoid gate from bf16 gate and activation vectors, then folds a shared
 * expert's output into the scaled routed sum, applying the gate only when one is given.
 */
#include "moe/shared_gate.hpp"

#include <cmath>

#include "common/bf16.hpp"
#include "kernel/kernel_checks.hpp"

namespace zelmor {

float shared_gate_factor(std::span<const uint16_t> gate, std::span<const uint16_t> activation) {
  require_eq(gate.size(), activation.size());
  float acc = 0.0f;
  for (size_t k = 0; k < gate.size(); ++k) {
    const float prod = bf16_to_f32(gate[k]) * bf16_to_f32(activation[k]);
    acc = acc + prod;
  }
  // A large positive sum drives expf(-acc) toward 0 and the factor toward 1; a very negative sum
  // overflows expf to infinity, giving 0.
  return 1.0f / (1.0f + expf(-acc));
}

void add_shared_expert(std::span<float> output, const float* shared, float routed_scaling_factor,
                       std::optional<float> gate_factor) {
  // shared must hold at least output.size() floats; its length is not checked.
  const size_t h = output.size();
  if (!gate_factor) {
    for (size_t j = 0; j < h; ++j) {
      const float scaled = output[j] * routed_scaling_factor;
      output[j] = scaled + shared[j];
    }
    return;
  }
  const float g = *gate_factor;
  for (size_t j = 0; j < h; ++j) {
    const float scaled = output[j] * routed_scaling_factor;
    const float gated = g * shared[j];
    output[j] = scaled + gated;
  }
}

}  // namespace zelmor
