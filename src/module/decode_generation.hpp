// Host entries of the decode graph's MLP calls and generation loops, for the
// CpuDecodeStore method table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "decode/decode_store.hpp"
#include "module/host_call.hpp"

namespace zelmor::host {

// The sampling keywords both loops take beyond the positional settings.
struct SamplingExtras {
  std::optional<uint64_t> seed;
  float min_p = 0.0f;
  float repeat_penalty = 1.0f;
  std::optional<std::vector<uint64_t>> penalty_ids;
};

void set_moe_store_impl(DecodeStore& s, AnyObject engine);
PyObject* generate_batch_impl(DecodeStore& s, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                              float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids,
                              std::optional<uint64_t> seed, float min_p, float repeat_penalty,
                              std::optional<std::vector<uint64_t>> penalty_ids);
uint64_t generate_loop_impl(DecodeStore& s, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                            float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids,
                            std::string tokenizer_path, AnyObject callback, std::optional<uint64_t> seed,
                            float min_p, float repeat_penalty, std::optional<std::vector<uint64_t>> penalty_ids);

}  // namespace zelmor::host
