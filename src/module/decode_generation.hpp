// Host entries of the decode graph's MLP calls and generation loops, for the
// CpuDecodeStore method table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "decode/decode_store.hpp"
#include "module/host_call.hpp"

namespace zelmor::host {

void set_moe_store_impl(DecodeStore& s, AnyObject engine);
PyObject* generate_batch_impl(DecodeStore& s, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                              float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids);
uint64_t generate_loop_impl(DecodeStore& s, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                            float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids,
                            std::string tokenizer_path, AnyObject callback);

}  // namespace zelmor::host
