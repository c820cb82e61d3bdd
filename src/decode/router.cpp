// The decode router (scoring, top-k, normalisation).
#include "decode/router.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/fault.hpp"
#include "decode/decode_store.hpp"
#include "kernel/kernel_checks.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {

void topk_indices(std::span<const float> values, size_t k, std::span<int32_t> out) {
  const size_t n = values.size();
  ZELMOR_ASSERT(k <= n);
  ZELMOR_ASSERT(out.size() >= k);
  // With k = 0 the function returns before it reads or writes out.
  if (k == 0) return;
  for (size_t i = 0; i < n; ++i)
    ZELMOR_ASSERT_MSG(!std::isnan(values[i]), "NaN among the values ranked by top-k (index {})", i);
  using Pair = std::pair<float, int32_t>;
  // heap holds the k best values seen so far as a min-heap, so heap[0] is always the smallest
  // value kept.
  std::vector<Pair> heap(k);
  for (size_t i = 0; i < k; ++i) heap[i] = {values[i], static_cast<int32_t>(i)};
  // An ascending sorted array already satisfies the min-heap order, so no separate heapify is
  // needed.
  std::stable_sort(heap.begin(), heap.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
  for (size_t i = k; i < n; ++i) {
    // Only a strictly greater value replaces the root. An equal value keeps the entry already
    // held.
    if (!(values[i] > heap[0].first)) continue;
    heap[0] = {values[i], static_cast<int32_t>(i)};
    size_t p = 0;
    // Sift-down: the new root swaps with its smaller child until neither child is smaller.
    for (;;) {
      size_t c = p;
      const size_t l = 2 * p + 1, r = 2 * p + 2;
      if (l < k && heap[c].first > heap[l].first) c = l;
      if (r < k && heap[c].first > heap[r].first) c = r;
      if (c == p) break;
      std::swap(heap[p], heap[c]);
      p = c;
    }
  }
  // For example, values {0.1, 0.7, 0.3, 0.9} with k = 2 start the heap as [(0.1,0),(0.7,1)]. Then
  // 0.3 replaces the root, and 0.9 replaces it again and sifts below 0.7. The descending sort
  // gives out = {3, 1}.
  std::stable_sort(heap.begin(), heap.end(), [](const Pair& a, const Pair& b) { return a.first > b.first; });
  for (size_t j = 0; j < k; ++j) out[j] = heap[j].second;
}

void router_logits(const RouteWeight& r, const float* hidden, std::span<float> logits) {
  require_avx2_fma();
  require_at_least(logits.size(), r.num_experts, "router logits");
  const size_t d = r.hidden_dim;
  // Gate rows are hidden_dim floats apart, and each task writes a different logit.
  pool::for_each_index(r.num_experts,
                       [&](size_t e) { logits[e] = router_dot_avx2(r.data.data() + e * d, hidden, d); });
}

void route_hidden(const RouteWeight& r, const float* hidden, const RouterSettings& st, const RouterBuffers& buf) {
  const size_t n = r.num_experts, k = st.topk;
  std::span<float> logits = buf.logits.first(n);
  router_logits(r, hidden, logits);
  if (r.bias) {
    ZELMOR_ASSERT_MSG(r.bias->size() >= n, "router bias has {} values for {} experts", r.bias->size(), n);
    // The bias is added to the raw logits before any scoring, so it also affects the
    // top-k-then-softmax path.
    for (size_t e = 0; e < n; ++e) logits[e] = (*r.bias)[e] + logits[e];
  }
  require_at_least(buf.ids.size(), k, "router ids");
  require_at_least(buf.weights.size(), k, "router weights");
  // Top-k runs on the raw logits, then softmax runs over only the k chosen ones. For example,
  // chosen logits 2 and 1 give weights e^0 and e^-1, normalised to about 0.731 and 0.269.
  if (st.scoring_func == 2) {
    topk_indices(logits, k, buf.ids);
    if (k == 0) return;
    // Subtracting the largest chosen logit keeps every exp at or below 1.
    float m = -std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < k; ++j) m = std::max(m, logits[buf.ids[j]]);
    float sum = 0.0f;
    for (size_t j = 0; j < k; ++j) {
      buf.weights[j] = std::exp(logits[buf.ids[j]] - m);
      sum += buf.weights[j];
    }
    const float inv = 1.0f / sum;
    for (size_t j = 0; j < k; ++j) buf.weights[j] = inv * buf.weights[j];
    return;
  }
  std::span<float> scores = buf.scores.first(n);
  if (st.scoring_func == 0) {
    // Sigmoid, written as 1 / (e^-x + 1).
    for (size_t e = 0; e < n; ++e) scores[e] = 1.0f / (std::exp(-logits[e]) + 1.0f);
  } else if (st.scoring_func == 1) {
    // The maximum is subtracted before exp so that the largest term is exactly 1 and sum is at
    // least 1.
    float m = -std::numeric_limits<float>::infinity();
    for (float v : logits)
      if (v > m) m = v;  // NaN never compares greater
    float sum = 0.0f;
    for (size_t e = 0; e < n; ++e) {
      scores[e] = std::exp(logits[e] - m);
      sum += scores[e];
    }
    const float inv = 1.0f / sum;
    for (float& v : scores) v = inv * v;
  } else {
    throw value_error(fmt::format("Unknown scoring_func: {}", st.scoring_func));
  }
  // Selection uses choice, but the weights come from the unmodified scores. The copy keeps scores
  // intact while the correction and group limit change choice.
  std::span<float> choice = scores;
  if (r.e_score_corr || st.group.active()) {
    choice = buf.choice.first(n);
    std::copy(scores.begin(), scores.end(), choice.begin());
    if (r.e_score_corr) {
      const auto& c = *r.e_score_corr;
      ZELMOR_ASSERT_MSG(c.size() >= n, "score correction has {} values for {} experts", c.size(), n);
      for (size_t e = 0; e < n; ++e) choice[e] = scores[e] + c[e];
    }
    // The group limit acts only on the values used for selection.
    apply_group_limit(choice, st.group);
  }
  topk_indices(choice, k, buf.ids);
  // Each weight is the chosen expert's uncorrected score.
  for (size_t j = 0; j < k; ++j) buf.weights[j] = scores[buf.ids[j]];
  if (st.norm_topk_prob) {
    // If all chosen weights are zero, s stays at or below zero and the weights are left as they
    // are, without dividing.
    float s = -0.0f;
    for (size_t j = 0; j < k; ++j) s += buf.weights[j];
    if (s > 0.0f)
      for (size_t j = 0; j < k; ++j) buf.weights[j] = buf.weights[j] / s;
  }
}

}  // namespace zelmor
