// One MoE layer for a batch of tokens with each touched expert read once:
// token-expert pairs are grouped by expert, and every expert's gate/up and
// down run for all of its tokens in one pass over its weights (the batch
// range kernels), in tile-sized tasks over the pool across all touched
// experts; the shared expert likewise takes all tokens in one pass (passes of
// up to 64 tokens, so large batches keep bounded buffers). Each
// token's output is bit-identical to the one-token layer forward: same
// kernels per column, same activation function, and the weighted sum and the
// shared expert added in the token's own position order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "moe/layer_forward.hpp"

namespace zelmor {

// One token's routed experts and their weights, in position order.
struct TokenRoute {
  std::span<const size_t> ids;
  std::span<const float> weights;
};

// The routes of a token-major [batch][topk] table of ids and weights, each
// token keeping its non-negative ids in order (negative: computed elsewhere).
// kept_ids / kept_weights hold what the routes point into.
std::vector<TokenRoute> routes_from_topk(const int32_t* ids, const float* weights, size_t batch, size_t topk,
                                         std::vector<size_t>& kept_ids, std::vector<float>& kept_weights);

// True when `layer_forward_batch` groups by expert here: CPU transposed
// experts and batch buffers in the context. With a map of two or more nodes,
// each node's experts run on that node's CPUs, one node after another.
bool batch_forward_groups(const WeightStore& store, const LayerForwardCtx& ctx);

// activations: [T][H] bf16; routes: [T]; outputs: [T][H], overwritten.
// A token without experts gets a zero row (nothing is computed for it, not
// even the shared expert); every other row equals `layer_forward` on that
// token with `ctx`. Falls back to token-by-token forwards where grouping does
// not apply.
void layer_forward_batch(const WeightStore& store, size_t layer, std::span<const uint16_t> activations,
                         std::span<const TokenRoute> routes, std::span<float> outputs, const LayerForwardCtx& ctx);

}  // namespace zelmor
