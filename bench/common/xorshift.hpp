// Cheap deterministic fill for benchmark weights and activations.
#pragma once

#include <cstdint>

namespace zelmor::bench {

struct Xorshift {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

}  // namespace zelmor::bench
