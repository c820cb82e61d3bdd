// Working buffers of a grouped batch forward: every token's quantized
// activation, and per computed (token, expert) column its gate/up product,
// intermediate codes and expert output. They grow to the largest batch seen
// and are kept, so steady-state batches do not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmor {

struct BatchScratch {
  std::vector<int16_t> act_codes;     // [T][H]
  std::vector<float> act_scales;      // [T][H / group_size]
  std::vector<float> w13_out;         // per column [2I] gate then up
  std::vector<int16_t> inter_codes;   // per column [I]
  std::vector<float> inter_scales;    // per column [I / group_size]
  std::vector<float> expert_out;      // per column [H]
  std::vector<float> output;          // [T][H], for callers that convert afterwards

  // Per column, the pointers the batch kernels take (one job's columns are contiguous).
  std::vector<const int16_t*> col_act;
  std::vector<const float*> col_act_scales;
  std::vector<float*> col_w13;
  std::vector<const int16_t*> col_inter;
  std::vector<const float*> col_inter_scales;
  std::vector<float*> col_out;
};

}  // namespace zelmor
