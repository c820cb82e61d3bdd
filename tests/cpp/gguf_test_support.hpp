// Random GGUF blocks for the native-kernel tests: every bit of the packed
// values and scale bytes random, with finite f16 scales of moderate size.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gguf/ggml_type.hpp"

namespace zelmor::testing {

// A finite half in roughly [-2^(hi-15), 2^(hi-15)], exponents lo..hi.
inline uint16_t random_f16(std::mt19937_64& rng, unsigned lo = 5, unsigned hi = 12) {
  const uint64_t r = rng();
  const unsigned exp = lo + static_cast<unsigned>(r % (hi - lo + 1));
  return static_cast<uint16_t>(((r >> 8) & 1) << 15 | exp << 10 | ((r >> 16) & 0x3FF));
}

// `rows` rows of `blocks_per_row` random blocks of `type`.
inline std::vector<uint8_t> random_gguf_blocks(std::mt19937_64& rng, GgmlType type, size_t rows,
                                               size_t blocks_per_row) {
  const size_t bytes = ggml_block_bytes(type), n = rows * blocks_per_row;
  std::vector<uint8_t> out(n * bytes);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  auto put = [&](uint8_t* p, uint16_t h) { std::memcpy(p, &h, 2); };
  for (size_t i = 0; i < n; ++i) {
    uint8_t* blk = out.data() + i * bytes;
    switch (type) {
      case GgmlType::Q4_K:
      case GgmlType::Q5_K:
        put(blk, random_f16(rng, 3, 9));
        put(blk + 2, random_f16(rng, 3, 9));
        break;
      case GgmlType::Q6_K:
        put(blk + 208, random_f16(rng, 3, 9));
        break;
      case GgmlType::F16:
        for (size_t k = 0; k < bytes; k += 2) put(blk + k, random_f16(rng));
        break;
      default:  // Q4_0, Q5_0, Q8_0: scale first
        put(blk, random_f16(rng));
    }
  }
  return out;
}

}  // namespace zelmor::testing
