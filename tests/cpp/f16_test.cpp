// Half -> f32: every one of the 65536 patterns, software and F16C alike,
// against a reference built from the IEEE definition with ldexp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/cpu_features.hpp"
#include "common/f16.hpp"

namespace zelmor {
namespace {

// Bit patterns are compared through memcpy so that -0, infinities and NaN payloads are checked
// exactly, where == on floats would not do.
uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Value = (-1)^s * 2^(e-15) * 1.m, subnormals 2^-14 * 0.m; NaNs come out quiet.
uint32_t reference_bits(uint16_t h) {
  // Splits the half into 1 sign bit, 5 exponent bits and 10 mantissa bits.
  const bool neg = h & 0x8000;
  const int e = (h >> 10) & 31;
  const int m = h & 0x3FF;
  if (e == 31) {
    if (m == 0) return neg ? 0xFF800000u : 0x7F800000u;
    // A NaN keeps its sign, gets the quiet bit 0x7FC00000 and has its 10-bit payload shifted 13
    // bits to the top of the f32 mantissa.
    return (neg ? 0x80000000u : 0u) | 0x7FC00000u | (static_cast<uint32_t>(m) << 13);
  }
  // For normals, (1024+m)*2^(e-25) equals 1.m*2^(e-15): 0x3C00 has e=15, m=0 and gives 1024*2^-10
  // = 1. Subnormals are m*2^-24. Every half fits a float exactly, so the narrowing cast is exact.
  const double mag = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return bits_of(static_cast<float>(neg ? -mag : mag));
}

// Stores every pattern h as a little-endian byte pair at bytes 2h and 2h+1, so element i of a bulk
// conversion must decode to pattern i.
std::vector<uint8_t> all_halves() {
  std::vector<uint8_t> bytes(2 * 65536);
  for (uint32_t h = 0; h < 65536; ++h) {
    bytes[2 * h] = static_cast<uint8_t>(h);
    bytes[2 * h + 1] = static_cast<uint8_t>(h >> 8);
  }
  return bytes;
}

TEST(F16, ScalarConversionIsExactForEveryPattern) {
  for (uint32_t h = 0; h < 65536; ++h) {
    ASSERT_EQ(bits_of(f16_to_f32(static_cast<uint16_t>(h))), reference_bits(static_cast<uint16_t>(h))) << std::hex << h;
  }
  EXPECT_EQ(f16_to_f32(0x3C00), 1.0f);
  EXPECT_TRUE(std::isinf(f16_to_f32(0x7C00)));
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isnan(f16_to_f32(0xFE00)));
}

TEST(F16, BulkPathsMatchReferenceIncludingOddTailsAndOffsets) {
  const std::vector<uint8_t> bytes = all_halves();
  // One byte in: the converters must take unaligned input.
  std::vector<uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  // The F16C path is tried only when the CPU reports both F16C and AVX2. Otherwise c is left
  // unchecked.
  const bool f16c = cpu_features().f16c && cpu_features().avx2;
  // The counts cover empty input, counts just below, at and just above 8, an odd total and the
  // full 65536.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{65535}, size_t{65536}}) {
    std::vector<float> a(n, -7.0f), b(n, -7.0f), c(n, -7.0f);
    f16_to_f32_n_scalar(shifted.data() + 1, a.data(), n);
    f16_to_f32_n(shifted.data() + 1, b.data(), n);
    if (f16c) f16_to_f32_n_f16c(shifted.data() + 1, c.data(), n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t want = reference_bits(static_cast<uint16_t>(i));
      ASSERT_EQ(bits_of(a[i]), want) << "scalar n=" << n << " i=" << i;
      ASSERT_EQ(bits_of(b[i]), want) << "dispatched n=" << n << " i=" << i;
      if (f16c) ASSERT_EQ(bits_of(c[i]), want) << "f16c n=" << n << " i=" << i;
    }
  }
}

}  // namespace
}  // namespace zelmor
