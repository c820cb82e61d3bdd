// The decode router: expert logits from the f32 gate (one pool task per
// expert), scoring (sigmoid, softmax, top-k-then-softmax), the optional
// correction vector and group limit, the top-k choice and normalisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "moe/group_limit.hpp"

namespace zelmor {

struct RouteWeight;

// Indices of the k largest values, largest first. A min-heap over the first k
// (stable-sorted ascending) takes a later value only when strictly greater, so
// among equal values an earlier index is never displaced; the result is then
// stable-sorted descending from the heap order. k > n, out shorter than k or a
// NaN among the values is an internal fault.
void topk_indices(std::span<const float> values, size_t k, std::span<int32_t> out);

// Two 8-lane FMA accumulators over 16-value chunks, one more 8-block into the
// first, lanes summed as (l, l+4) pairs, then (0, 2) (1, 3), then the two. Only
// whole groups of 8 take part. Needs AVX2 + FMA.
float router_dot_avx2(const float* a, const float* b, size_t n);

struct RouterSettings {
  size_t topk = 1;
  uint8_t scoring_func = 0;  // 0 sigmoid, 1 softmax, 2 top-k then softmax
  bool norm_topk_prob = false;
  GroupLimit group;          // applied to the choice values of scorings 0 and 1
};

struct RouterBuffers {
  std::span<float> logits, scores, choice;  // [>= num_experts]
  std::span<int32_t> ids;                   // [>= topk]
  std::span<float> weights;                 // [>= topk]
};

// logits[e] = gate_e . hidden for every expert, on the pool.
void router_logits(const RouteWeight& r, const float* hidden, std::span<float> logits);

// Routes `hidden` (r.hidden_dim values) into buf.ids / buf.weights. An unknown
// scoring function is a ValueError, raised after the logits are computed.
void route_hidden(const RouteWeight& r, const float* hidden, const RouterSettings& st, const RouterBuffers& buf);

}  // namespace zelmor
