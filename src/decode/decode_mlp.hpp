// The MLP part of a decode layer: registration (dense, MoE, the borrowed
// expert store), the dense and MoE steps of the decode step, and the host's
// stand-alone router and shared-expert entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "decode/decode_store.hpp"
#include "decode/router.hpp"

namespace zelmor {

void set_decode_layer_dense(DecodeStore& s, size_t layer_idx, size_t gate_proj, size_t up_proj, size_t down_proj);
void set_decode_layer_moe(DecodeStore& s, size_t layer_idx, size_t route_id, size_t moe_layer_idx,
                          std::optional<size_t> shared_gate_up, std::optional<size_t> shared_down,
                          std::optional<size_t> shared_gate);

// Borrows the engine's expert store (the engine keeps its own reference) and
// builds the layer forward's scratch: one set for the caller, `topk` for the pool.
void set_moe_store(DecodeStore& s, std::shared_ptr<const WeightStore> store, bool engine_parallel);

// Sizes the router and MLP scratch for the layers present and grows the
// activation buffer to the MLP weights and the LM head.
void size_mlp_scratch(const DecodeStore& s, DecodeGraph& g);

// The steps: x is in g.hidden on entry, the MLP output on return.
void dense_mlp_step(const DecodeStore& s, DecodeGraph& g, size_t layer);
void moe_mlp_step(const DecodeStore& s, DecodeGraph& g, size_t layer);

// Host router on the store's scratch: ids_out, weights_out receive topk values.
void moe_route(DecodeStore& s, size_t route_id, const float* hidden, int32_t* ids_out, float* weights_out,
               const RouterSettings& st);

// output[H] = down . (silu(gate) * up), gate and up the halves of gate_up . input.
void fused_shared_expert(DecodeStore& s, size_t gate_up_wid, size_t down_wid, const float* input, float* output);

// The routed experts of the borrowed store, tiled when nobody else holds the
// store; returns how many experts were repacked.
size_t repack_borrowed_experts_tiled(DecodeStore& s);

}  // namespace zelmor
