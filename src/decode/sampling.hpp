// Token sampling (greedy, temperature, top-k, top-p) with a xorshift64
// generator, and the generation loop shared by both host loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "decode/decode_store.hpp"

namespace zelmor {

// xorshift64 (13, 7, 17): advances the state and returns it.
inline uint64_t xorshift_next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Wall-clock nanoseconds since the epoch; 0xDEADBEEF when that is 0.
uint64_t seed_from_clock();

// The generator's start: `seed` when given, else the clock; a zero seed (a
// fixed point of xorshift) becomes 0xDEADBEEF.
uint64_t initial_rng_state(std::optional<uint64_t> seed);

// One token index. Modifies the logits in place unless temperature is 0.
// min_p > 0 drops candidates below min_p times the most likely one's
// probability (after top-k, before top-p).
// An empty vector, or a NaN logit with temperature != 0, is an internal fault.
size_t sample_from_logits(std::span<float> logits, size_t top_k, uint64_t& rng_state, float temperature, float top_p,
                          float min_p = 0.0f);

// The repeat penalty over the ids in `recent` (each id once): a positive
// logit is divided by `penalty`, a negative one multiplied. Ids outside the
// logits are ignored.
void apply_repeat_penalty(std::span<float> logits, std::span<const uint64_t> recent, float penalty);

// Rejects settings the sampler cannot mean (ValueError naming the setting):
// temperature negative or not finite, top_p outside [0, 1] or NaN, min_p
// outside [0, 1], repeat_penalty not finite and positive.
void check_sampling_settings(float temperature, float top_p, float min_p, float repeat_penalty);

enum class FinishReason { None, Stop, Length };

struct GenerateParams {
  size_t first_token = 0, start_position = 0, max_tokens = 0;
  float temperature = 0.0f;
  size_t top_k = 0;
  float top_p = 1.0f;
  std::vector<uint64_t> stop_ids;
  std::optional<uint64_t> seed;  // none: from the clock
  float min_p = 0.0f;
  float repeat_penalty = 1.0f;         // 1: off
  std::vector<uint64_t> penalty_ids;   // the prompt's last tokens, the penalty's starting window
};

// Tokens the repeat penalty looks back over.
inline constexpr size_t kRepeatWindow = 64;

// Decodes and samples until a stop id or max_tokens; on_token sees every
// sampled id with its finish reason (an exception from it ends the loop).
// Logs "<what>: N tokens in ..." when at least one token was produced.
size_t run_generation(DecodeStore& s, const GenerateParams& p, const char* what,
                      const std::function<void(size_t, FinishReason)>& on_token);

}  // namespace zelmor
