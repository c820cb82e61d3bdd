// Building the decode graph (configure, state, finalize) and one decode step
// from the embedding row to the logits, with the optional timing report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode_store.hpp"

namespace zelmor {

struct DecodeConfig {
  size_t hidden_size = 0, num_layers = 0;
  float eps = 1e-6f;
  size_t final_norm_id = 0, lm_head_wid = 0, vocab_size = 0;
  size_t topk = 1;
  uint8_t scoring_func = 0;
  bool norm_topk_prob = false;
  float routed_scaling_factor = 1.0f;
  uint64_t embedding_ptr = 0;
  GroupLimit group;
};

// The two timing variables, parsed: on exactly for "1"; the interval an
// unsigned decimal with an optional '+', anything else (or 0) the default 20.
struct TimingEnv {
  bool on = false;
  size_t interval = 20;
};
TimingEnv parse_timing_env(const char* timing, const char* interval);

void configure_decode(DecodeStore& s, const DecodeConfig& c);
void set_decode_state(DecodeStore& s, size_t seq_len, size_t kv_max_seq, std::vector<uint64_t> kv_k,
                      std::vector<uint64_t> kv_v, std::vector<uint64_t> conv_state, std::vector<uint64_t> recur_state,
                      std::optional<std::vector<uint64_t>> mla_ckv, std::optional<std::vector<uint64_t>> mla_kpe,
                      KvDtype kv_dtype = KvDtype::F32);
void finalize_decode(DecodeStore& s);

// Checks everything the step would otherwise read or write outside host
// memory or its scratch; throws before anything is written.
void validate_decode_step(const DecodeStore& s, const DecodeGraph& g, size_t token_id, size_t position);

// output: vocab_size f32 logits.
void decode_step(DecodeStore& s, size_t token_id, size_t position, float* output);

// The timer's line prefix ("  norm:         "), for every timer but the total.
const char* timer_line_prefix(Timer t);

// The report lines for the accumulators so far (c timed steps).
std::vector<std::string> timing_report_lines(const DecodeTiming& t);

}  // namespace zelmor
