// The engine's synchronous compute entries: the host's `moe_forward` with
// lists, and the pointer-based direct and routed forwards that write bf16 in
// place. All use the engine's own scratch set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "moe/engine.hpp"

namespace zelmor {

// activation_bf16: 2H bytes. Returns the H f32 values of the layer output.
std::span<const float> engine_moe_forward(Engine& e, size_t layer, std::span<const uint8_t> activation_bf16,
                                          std::span<const size_t> expert_indices,
                                          std::span<const float> expert_weights);

// Addresses as the host passes them; sizes are the caller's guarantee.
void forward_moe_direct(Engine& e, size_t layer, uintptr_t activation_ptr, uintptr_t topk_ids_ptr,
                        uintptr_t topk_weights_ptr, uintptr_t output_ptr, size_t batch_size, size_t topk);
void forward_moe_routed(Engine& e, size_t layer, uintptr_t activation_ptr, uintptr_t output_ptr);

// Repack of the engine's store, allowed only while the engine is its only holder.
void engine_repack_to_tiled(Engine& e);

}  // namespace zelmor
