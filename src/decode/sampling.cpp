// The sampler and the generation loop.
#include "decode/sampling.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "common/fault.hpp"
#include "common/log.hpp"
#include "decode/decode_step.hpp"

namespace zelmor {

uint64_t seed_from_clock() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A non-positive count falls back to a fixed non-zero value, because a zero xorshift state would
  // stay zero forever.
  return ns > 0 ? static_cast<uint64_t>(ns) : 0xDEADBEEFull;
}

uint64_t initial_rng_state(std::optional<uint64_t> seed) {
  if (!seed) return seed_from_clock();
  // A zero seed is a fixed point of xorshift, so it is replaced by the same non-zero constant.
  return *seed != 0 ? *seed : 0xDEADBEEFull;
}

void check_sampling_settings(float temperature, float top_p, float min_p, float repeat_penalty) {
  // The negated comparisons also reject NaN, since every comparison with NaN is false.
  if (!(temperature >= 0.0f) || !std::isfinite(temperature))
    throw value_error(fmt::format("temperature must be a finite number >= 0, got {}", temperature));
  if (!(top_p >= 0.0f)) throw value_error(fmt::format("top_p must be a number >= 0, got {}", top_p));
  if (!(min_p >= 0.0f && min_p <= 1.0f)) throw value_error(fmt::format("min_p must be in [0, 1], got {}", min_p));
  if (!(repeat_penalty > 0.0f) || !std::isfinite(repeat_penalty))
    throw value_error(fmt::format("repeat_penalty must be a finite number > 0, got {}", repeat_penalty));
}

void apply_repeat_penalty(std::span<float> logits, std::span<const uint64_t> recent, float penalty) {
  if (penalty == 1.0f) return;
  std::unordered_set<uint64_t> seen;
  for (uint64_t id : recent) {
    // seen makes each id count once, however often it appears in the window. Ids beyond the
    // vocabulary are skipped.
    if (id >= logits.size() || !seen.insert(id).second) continue;
    float& v = logits[id];
    // With penalty > 1, both branches lower the logit. For example, 2.0 becomes 1.0 and -2.0
    // becomes -4.0 with a penalty of 2.
    v = v > 0.0f ? v / penalty : v * penalty;
  }
}

size_t sample_from_logits(std::span<float> logits, size_t top_k, uint64_t& rng_state, float temperature, float top_p,
                          float min_p) {
  const size_t V = logits.size();
  ZELMOR_ASSERT(V > 0);
  // Temperature 0 means greedy: it returns the first index of the largest non-NaN logit and leaves
  // the logits unscaled.
  if (temperature == 0.0f) {
    size_t best = 0;
    for (size_t i = 1; i < V; ++i)
      if (logits[i] > logits[best] || std::isnan(logits[best])) best = std::isnan(logits[i]) ? best : i;
    return best;
  }
  const float inv_t = 1.0f / temperature;
  // The NaN check runs after scaling, so it also catches a NaN that the scaling itself produced.
  for (float& v : logits) {
    v *= inv_t;
    ZELMOR_ASSERT_MSG(!std::isnan(v), "NaN among the logits");
  }
  // A top_k of 0, or one at or above V, keeps every token as a candidate.
  const size_t k = top_k > 0 && top_k < V ? top_k : V;
  std::vector<uint32_t> cand(V);
  std::iota(cand.begin(), cand.end(), 0u);
  auto by_logit = [&](uint32_t a, uint32_t b) { return logits[a] > logits[b]; };
  // nth_element moves the k largest logits to the front. The sort then orders them descending, so
  // cand[0] holds the largest.
  if (k < V) std::nth_element(cand.begin(), cand.begin() + static_cast<ptrdiff_t>(k - 1), cand.end(), by_logit);
  cand.resize(k);
  std::sort(cand.begin(), cand.end(), by_logit);
  const float m = logits[cand[0]];
  std::vector<float> p(k);
  float sum = 0.0f;
  for (size_t j = 0; j < k; ++j) {
    // Subtracting the largest logit keeps every exp in (0, 1], and the sum is at least 1.
    p[j] = std::exp(logits[cand[j]] - m);
    sum += p[j];
  }
  const float inv = 1.0f / sum;
  for (float& v : p) v = inv * v;
  size_t kept = k;
  if (min_p > 0.0f) {
    // p is sorted descending: keep the prefix at or above min_p * p[0], renormalised.
    const float floor_p = min_p * p[0];
    // The most likely token is always kept. For example, p = {0.5, 0.3, 0.15, 0.05} with min_p 0.2
    // gives a floor of 0.1 and keeps 3 tokens, renormalised by 0.95.
    size_t n = 1;
    while (n < k && p[n] >= floor_p) ++n;
    if (n < k) {
      float t = 0.0f;
      for (size_t i = 0; i < n; ++i) t += p[i];
      const float inv_t = 1.0f / t;
      for (size_t i = 0; i < n; ++i) p[i] = inv_t * p[i];
      kept = n;
    }
  }
  // This keeps the shortest prefix whose cumulative probability reaches top_p. For example, p ≈
  // {0.526, 0.316, 0.158} with top_p 0.8 reaches 0.842 at the second token, so 2 are kept.
  if (top_p < 1.0f) {
    const size_t limit = kept;
    float c = 0.0f;
    for (size_t j = 0; j < limit; ++j) {
      c += p[j];
      if (top_p <= c) {
        kept = j + 1;
        // The kept prefix is renormalised only when tokens were actually dropped.
        if (kept < limit) {
          float t = 0.0f;
          for (size_t i = 0; i < kept; ++i) t += p[i];
          const float inv_t2 = 1.0f / t;
          for (size_t i = 0; i < kept; ++i) p[i] = inv_t2 * p[i];
        }
        break;
      }
    }
  }
  const uint64_t r = xorshift_next(rng_state);
  // r * 2^-64 lies in [0, 1) as a double. The return after the loop covers a u that float rounding
  // puts at or above the cumulative sum.
  const float u = static_cast<float>(static_cast<double>(r) * 0x1p-64);
  float a = 0.0f;
  for (size_t j = 0; j < kept; ++j) {
    a += p[j];
    if (a > u) return cand[j];
  }
  return cand[kept - 1];
}

size_t run_generation(DecodeStore& s, const GenerateParams& p, const char* what,
                      const std::function<void(size_t, FinishReason)>& on_token) {
  DecodeGraph& g = require_graph(s);
  check_sampling_settings(p.temperature, p.top_p, p.min_p, p.repeat_penalty);
  uint64_t state = initial_rng_state(p.seed);
  // The penalty's window: the prompt's tail, then every sampled token.
  std::vector<uint64_t> recent(p.penalty_ids.end() - static_cast<ptrdiff_t>(std::min(p.penalty_ids.size(), kRepeatWindow)),
                               p.penalty_ids.end());
  const std::unordered_set<uint64_t> stop(p.stop_ids.begin(), p.stop_ids.end());
  std::vector<float> logits(g.vocab_size);
  const auto start = std::chrono::steady_clock::now();
  size_t token = p.first_token, n = 0;
  while (n < p.max_tokens) {
    // Each step feeds the previously sampled token at position start_position + n and overwrites
    // logits.
    decode_step(s, token, p.start_position + n, logits.data());
    apply_repeat_penalty(logits, recent, p.repeat_penalty);
    const size_t next = sample_from_logits(logits, p.top_k, state, p.temperature, p.top_p, p.min_p);
    ++n;
    recent.push_back(next);
    // The oldest id is dropped so the window never holds more than kRepeatWindow ids.
    if (recent.size() > kRepeatWindow) recent.erase(recent.begin());
    // A stop id takes priority over the length limit when both apply to the same token.
    const FinishReason reason = stop.count(next) ? FinishReason::Stop
                                : n >= p.max_tokens ? FinishReason::Length
                                                    : FinishReason::None;
    on_token(next, reason);
    if (reason != FinishReason::None) break;
    token = next;
  }
  // Nothing is logged without a produced token, so the rate never divides a zero count.
  if (n > 0) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ZLOG(Decode, info, "{}: {} tokens in {:.2f}s ({:.1f} tok/s)", what, n, secs, static_cast<double>(n) / secs);
  }
  return n;
}

}  // namespace zelmor
