// Helpers for the integer-kernel tests: seeded random weights and activations,
// bit-exact float comparison, and capturing a Fault's text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bf16.hpp"
#include "common/fault.hpp"

namespace zelmor::testing {

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Bit-for-bit comparison of two float vectors, naming the first differing index.
inline ::testing::AssertionResult same_bits(const std::vector<float>& want, const std::vector<float>& got) {
  if (want.size() != got.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (float_bits(want[i]) != float_bits(got[i])) {
      return ::testing::AssertionFailure() << "index " << i << ": want " << want[i] << " (0x" << std::hex
                                           << float_bits(want[i]) << "), got " << got[i] << " (0x"
                                           << float_bits(got[i]) << ")" << std::dec;
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  uint32_t u32() { return static_cast<uint32_t>(gen()); }
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }

  std::vector<uint32_t> words(size_t n) {
    std::vector<uint32_t> v(n);
    for (auto& w : v) w = u32();
    return v;
  }
  // Activation codes over the whole i16 range, with the extremes mixed in.
  std::vector<int16_t> codes(size_t n) {
    std::vector<int16_t> v(n);
    for (auto& c : v) {
      const uint32_t r = u32();
      c = (r % 16 == 0) ? ((r >> 8) & 1 ? int16_t{32767} : int16_t{-32768}) : static_cast<int16_t>(r >> 16);
    }
    return v;
  }
  std::vector<uint16_t> bf16_scales(size_t n) {
    std::vector<uint16_t> v(n);
    for (auto& s : v) s = f32_to_bf16(uniform(-0.02f, 0.02f));
    return v;
  }
  // E8M0 scale bytes around factor 1, with 0 (a zero block), 1 (a subnormal
  // half factor) and 254 mixed in; never 255 (infinity).
  std::vector<uint8_t> e8m0_scales(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& s : v) {
      const uint32_t r = u32();
      const uint8_t edge[3] = {0, 1, 254};
      s = r % 32 == 0 ? edge[(r >> 8) % 3] : static_cast<uint8_t>(112 + (r >> 16) % 24);
    }
    return v;
  }
  std::vector<float> act_scales(size_t n) {
    std::vector<float> v(n);
    for (auto& s : v) s = uniform(1e-6f, 1e-3f);
    return v;
  }
};

}  // namespace zelmor::testing
