// Group quantizers against a plain reference written from the quantization
// rule (roundf, float clamp), plus the hand-checked edge cases and the
// precondition messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "weights/marlin/group_quant.hpp"

namespace zelmor {
namespace {

// Rounds to the nearest bf16 with ties to even, as ScaleRoundingTiesToEven checks.
uint16_t bf(float f) { return f32_to_bf16(f); }

// Reference: codes q (unpacked) and bf16 scales, straight from the rule.
struct RefQuant {
  std::vector<int> q;             // [rows][cols]
  std::vector<uint16_t> scales;  // [rows][cols/gs]
};

// Per row and group: take the largest magnitude with NaN skipped, set scale = amax / qmax rounded
// to bf16, and derive codes from the reciprocal of that rounded scale, so the codes fit the stored
// scale. Example: amax 7 with qmax 7 gives scale 1.0, and the codes are the values rounded.
RefQuant ref_quantize(const std::vector<uint16_t>& x, size_t rows, size_t cols, size_t gs, int qmax) {
  RefQuant r;
  r.q.resize(rows * cols);
  r.scales.resize(rows * (cols / gs));
  for (size_t n = 0; n < rows; ++n) {
    for (size_t g = 0; g < cols / gs; ++g) {
      float amax = 0.0f;
      for (size_t i = 0; i < gs; ++i) {
        const float a = std::fabs(bf16_to_f32(x[n * cols + g * gs + i]));
        if (a > amax) amax = a;  // a NaN never compares greater
      }
      // An all-zero group has amax 0, negative zero included since its fabs is 0. It gets scale 1
      // rather than 0, so every code comes out 0.
      const float scale = amax == 0.0f ? 1.0f : amax / static_cast<float>(qmax);
      const uint16_t sb = f32_to_bf16(scale);
      r.scales[n * (cols / gs) + g] = sb;
      const float s = bf16_to_f32(sb);
      // If the rounded scale is zero, the multiplier is 0 and every code 0. A nonzero subnormal
      // scale can give an infinite reciprocal, which the clamp and NaN test below absorb.
      const float m = s == 0.0f ? 0.0f : 1.0f / s;
      for (size_t i = 0; i < gs; ++i) {
        const size_t k = g * gs + i;
        // roundf sends halves away from zero: 2.5 -> 3, -2.5 -> -3.
        const float y = std::roundf(bf16_to_f32(x[n * cols + k]) * m);
        // NaN, from a NaN input or from 0 times an infinite multiplier, becomes code 0. Anything
        // else is clamped in float to [-8, 7] for INT4 or [-128, 127] for INT8.
        r.q[n * cols + k] = std::isnan(y) ? 0 : static_cast<int>(std::fmin(std::fmax(y, -qmax - 1.0f), float(qmax)));
      }
    }
  }
  return r;
}

// Each row holds cols/8 words, and code k sits in nibble k%8 counting from the low bits, stored
// with an offset of 8. Codes 0..7 thus pack to 0xFEDCBA98.
int int4_code(const QuantizedInt4& q, size_t n, size_t k) {
  const uint32_t w = q.packed[n * (q.cols / 8) + k / 8];
  return static_cast<int>((w >> (4 * (k % 8))) & 0xF) - 8;
}

// Random bf16 matrix: mixed magnitudes per row, some groups on exact halves
// (ties after scaling), a few all-zero runs.
std::vector<uint16_t> random_matrix(size_t rows, size_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> halves(-14, 14);
  std::vector<uint16_t> x(rows * cols);
  for (size_t n = 0; n < rows; ++n) {
    // Row magnitudes cycle through 2^-6 .. 2^2, so scales span several binades.
    const float mag = std::ldexp(1.0f, static_cast<int>(n % 9) - 6);
    const int kind = static_cast<int>(n % 4);
    for (size_t k = 0; k < cols; ++k) {
      float v = normal(rng) * mag;
      if (kind == 1) v = 0.5f * static_cast<float>(halves(rng));  // amax 7 -> scale 1, many .5 ties
      // Columns 0-7 of every 24 are zero; with group sizes 4 and 8 these fill whole groups and
      // reach the unit-scale case.
      if (kind == 2 && k % 24 < 8) v = 0.0f;
      x[n * cols + k] = bf(v);
    }
  }
  return x;
}

struct Shape {
  size_t rows, cols, gs;
};

TEST(GroupQuant, MatchesReference) {
  // gs 4 and 12 are not multiples of 8: words then mix two groups' scales.
  for (Shape s : {Shape{1, 8, 8}, Shape{3, 64, 32}, Shape{17, 256, 128}, Shape{9, 96, 96}, Shape{5, 48, 4},
                  Shape{4, 48, 12}, Shape{8, 384, 64}}) {
    // The seed depends on the shape, so each shape gets its own but repeatable data.
    const auto x = random_matrix(s.rows, s.cols, static_cast<uint32_t>(s.rows * 1000 + s.cols + s.gs));
    SCOPED_TRACE(testing::Message() << "rows=" << s.rows << " cols=" << s.cols << " gs=" << s.gs);

    const QuantizedInt4 q4 = quantize_int4(x, s.rows, s.cols, s.gs);
    const RefQuant r4 = ref_quantize(x, s.rows, s.cols, s.gs, 7);
    EXPECT_EQ(q4.rows, s.rows);
    EXPECT_EQ(q4.cols, s.cols);
    EXPECT_EQ(q4.group_size, s.gs);
    ASSERT_EQ(q4.packed.size(), s.rows * s.cols / 8);
    ASSERT_EQ(q4.scales, r4.scales);
    for (size_t n = 0; n < s.rows; ++n)
      for (size_t k = 0; k < s.cols; ++k)
        ASSERT_EQ(int4_code(q4, n, k), r4.q[n * s.cols + k]) << "n=" << n << " k=" << k;

    // INT8 keeps one code per byte in row order, so packed compares directly with the reference
    // codes.
    const QuantizedInt8 q8 = quantize_int8(x, s.rows, s.cols, s.gs);
    const RefQuant r8 = ref_quantize(x, s.rows, s.cols, s.gs, 127);
    ASSERT_EQ(q8.packed.size(), s.rows * s.cols);
    ASSERT_EQ(q8.scales, r8.scales);
    for (size_t i = 0; i < s.rows * s.cols; ++i) ASSERT_EQ(q8.packed[i], r8.q[i]) << "i=" << i;
  }
  // INT8 only: widths that leave a tail after the 16-wide steps
  for (Shape s : {Shape{3, 20, 5}, Shape{2, 7, 7}, Shape{4, 45, 15}}) {
    const auto x = random_matrix(s.rows, s.cols, static_cast<uint32_t>(s.cols));
    const QuantizedInt8 q8 = quantize_int8(x, s.rows, s.cols, s.gs);
    const RefQuant r8 = ref_quantize(x, s.rows, s.cols, s.gs, 127);
    ASSERT_EQ(q8.scales, r8.scales) << s.cols;
    for (size_t i = 0; i < s.rows * s.cols; ++i) ASSERT_EQ(q8.packed[i], r8.q[i]) << "cols=" << s.cols << " i=" << i;
  }
}

TEST(GroupQuant, F32QuantizersEqualTheBf16OnesOnBf16Values) {
  for (Shape s : {Shape{3, 64, 32}, Shape{17, 256, 128}, Shape{4, 48, 12}}) {
    SCOPED_TRACE(testing::Message() << "rows=" << s.rows << " cols=" << s.cols << " gs=" << s.gs);
    auto x = random_matrix(s.rows, s.cols, static_cast<uint32_t>(s.cols + 7));
    // Index 5 lies in the first group of row 0 for every shape listed, so that group's scale must
    // come from its other values in both quantizers.
    x[5] = 0x7FC1;  // a NaN is ignored by the maximum and quantizes to zero
    std::vector<float> f(x.size());
    // Widening bf16 to f32 is exact, so both quantizers see identical values.
    for (size_t i = 0; i < x.size(); ++i) f[i] = bf16_to_f32(x[i]);
    const QuantizedInt4 a4 = quantize_int4(x, s.rows, s.cols, s.gs), b4 = quantize_int4_f32(f, s.rows, s.cols, s.gs);
    EXPECT_EQ(a4.scales, b4.scales);
    EXPECT_EQ(a4.packed, b4.packed);
    const QuantizedInt8 a8 = quantize_int8(x, s.rows, s.cols, s.gs), b8 = quantize_int8_f32(f, s.rows, s.cols, s.gs);
    EXPECT_EQ(a8.scales, b8.scales);
    EXPECT_EQ(a8.packed, b8.packed);
  }
}

TEST(GroupQuant, ZeroToSevenPacksToKnownWord) {
  std::vector<uint16_t> x;
  for (int i = 0; i < 8; ++i) x.push_back(bf(static_cast<float>(i)));
  const auto q = quantize_int4(x, 1, 8, 8);
  // A maximum of 7 over qmax 7 gives scale 1.0, and each code i is stored as i + 8.
  EXPECT_EQ(q.scales, std::vector<uint16_t>{0x3F80});
  EXPECT_EQ(q.packed, std::vector<uint32_t>{0xFEDCBA98u});
}

TEST(GroupQuant, AllZeroGroupGetsUnitScale) {
  // Second group all zero (including a negative zero), first group not.
  std::vector<uint16_t> x(16, 0);
  x[3] = bf(2.0f);
  x[9] = 0x8000;
  const auto q4 = quantize_int4(x, 1, 16, 8);
  // The all-zero second group gets scale 1.0 and INT4 codes 0, each stored as 8.
  EXPECT_EQ(q4.scales[1], 0x3F80);
  EXPECT_EQ(q4.packed[1], 0x88888888u);
  const auto q8 = quantize_int8(x, 1, 16, 8);
  EXPECT_EQ(q8.scales[1], 0x3F80);
  // INT8 stores zero codes without an offset.
  for (size_t k = 8; k < 16; ++k) EXPECT_EQ(q8.packed[k], 0);
}

TEST(GroupQuant, HalvesRoundAwayFromZero) {
  const std::vector<float> v = {7.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f, -6.5f, 0.0f};
  std::vector<uint16_t> x;
  for (float f : v) x.push_back(bf(f));
  const auto q = quantize_int4(x, 1, 8, 8);
  // A maximum of 7 gives scale 1.0, so the codes are the values rounded half away from zero.
  EXPECT_EQ(q.scales[0], 0x3F80);
  const int want[8] = {7, 3, -3, 1, -1, 2, -7, 0};
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(int4_code(q, 0, k), want[k]) << k;
  // Nibble 1 holds code 3 + 8 = 11, and nibble 2 holds -3 + 8 = 5.
  EXPECT_EQ((q.packed[0] >> 4) & 0xF, 11u);
  EXPECT_EQ((q.packed[0] >> 8) & 0xF, 5u);
}

// A subnormal group maximum gives a subnormal scale whose reciprocal is
// infinite: the extremes clamp to the code range, zeros (0 * inf) stay zero.
TEST(GroupQuant, SubnormalScaleClampsAndKeepsZeros) {
  std::vector<uint16_t> x4 = {0x0004, 0x8004, 0x0000, 0x0001, 0x8000, 0x0000, 0x0000, 0x0000};
  const auto q4 = quantize_int4(x4, 1, 8, 8);
  // Entries 0 and 1 clamp to 7 and -8, entry 3 also saturates to 7, and the zero entries stay 0.
  const int want4[8] = {7, -8, 0, 7, 0, 0, 0, 0};
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(int4_code(q4, 0, k), want4[k]) << k;

  std::vector<uint16_t> x8 = {0x0040, 0x8040, 0x0000, 0x0000};
  const auto q8 = quantize_int8(x8, 1, 4, 4);
  EXPECT_EQ(q8.packed, (std::vector<int8_t>{127, -128, 0, 0}));
}

TEST(GroupQuant, NanIsIgnoredByTheMaximumAndQuantizesToZero) {
  std::vector<uint16_t> x = {bf(7.0f), 0x7FC0, 0xFFC1, bf(-3.0f), bf(1.0f), 0x7F81, 0, 0};
  const auto q4 = quantize_int4(x, 1, 8, 8);
  // The three NaNs do not count toward the maximum, so 7 still gives scale 1.0.
  EXPECT_EQ(q4.scales[0], 0x3F80);
  const int want[8] = {7, 0, 0, -3, 1, 0, 0, 0};
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(int4_code(q4, 0, k), want[k]) << k;
  const auto q8 = quantize_int8(x, 1, 8, 8);
  EXPECT_EQ(q8.packed[1], 0);
  EXPECT_EQ(q8.packed[0], 127);
}

TEST(GroupQuant, ScaleRoundingTiesToEven) {
  auto from_bits = [](uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  };
  // An exact tie whose kept low bit is even stays down, one bit past the tie rounds up, and a tie
  // with an odd kept bit rounds up to even.
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F808000u)), 0x3F80);
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F808001u)), 0x3F81);
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F818000u)), 0x3F82);
  // amax 9 -> 9/7 = 1.2857 (0x3FA49249) rounds up to 0x3FA5
  std::vector<uint16_t> x(8, 0);
  x[0] = bf(9.0f);
  EXPECT_EQ(quantize_int4(x, 1, 8, 8).scales[0], 0x3FA5);
}

// Returns the text of a Fault thrown by f, or "<no fault>", so a call that does not throw fails
// the text comparison instead of passing.
template <typename F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

TEST(GroupQuant, PreconditionsFail) {
  const std::vector<uint16_t> x(24, 0);
  // Divisibility by the group size is checked first: 12 columns in groups of 8 report that, while
  // groups of 4 pass it and then fail INT4's multiple-of-8 rule.
  EXPECT_EQ(fault_text([&] { quantize_int4(x, 2, 12, 8); }), "cols (12) must be divisible by group_size (8)");
  EXPECT_EQ(fault_text([&] { quantize_int4(x, 2, 12, 4); }), "cols (12) must be divisible by 8");
  EXPECT_EQ(fault_text([&] { quantize_int8(x, 2, 12, 8); }), "cols (12) must be divisible by group_size (8)");
  // The value count must equal rows times cols: 24 values fit neither 2x8 nor 5x5, and a group
  // size of 0 is refused.
  EXPECT_THROW(quantize_int4(x, 2, 8, 8), Fault);  // 24 values for a 2x8 matrix
  EXPECT_THROW(quantize_int8(x, 5, 5, 5), Fault);
  EXPECT_THROW(quantize_int4(x, 3, 8, 0), Fault);
  EXPECT_THROW(quantize_int8(x, 2, 12, 0), Fault);
  // INT8 has no multiple-of-8 rule
  const auto q = quantize_int8(x, 2, 12, 3);
  EXPECT_EQ(q.scales.size(), 8u);
}

}  // namespace
}  // namespace zelmor
