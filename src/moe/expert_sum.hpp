// A token's routed sum: each expert's output added with its routing weight.
// Every layer forward (one token, batch, GGUF) adds through this one loop so
// their results agree bit for bit.
#pragma once

#include <cstddef>
#include <span>

namespace zelmor {

// output[j] = expert_out[j] * w + output[j], rounded after the multiply.
inline void add_weighted_expert(std::span<float> output, const float* expert_out, float w) {
  float* dst = output.data();
  for (size_t j = 0; j < output.size(); ++j) {
    const float prod = expert_out[j] * w;
    dst[j] = prod + dst[j];
  }
}

}  // namespace zelmor
