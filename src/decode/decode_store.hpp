// The CPU decode store: quantized non-expert weights, norms, router gates and
// the decode graph of one model.
#pragma once

#include <cstddef>

namespace zelmor {

struct DecodeStore {
  size_t group_size = 128;
  bool parallel = true;
  bool norm_bias_one = false;
  size_t max_k = 0;
};

}  // namespace zelmor
