// INT16 activation quantizers and the fused SiLU path against scalar
// references written from the definitions, bit for bit.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel/activation_quant.hpp"
#include "kernel_test_support.hpp"
#include "test_support.hpp"

namespace zelmor {
namespace {

using testing::fault_text;
using testing::Rng;

// Copies the 32-bit pattern into a float with memcpy, so the reference can use exact constant bits
// without an aliasing cast.
float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

struct Quantized {
  std::vector<int16_t> codes;
  std::vector<float> scales;
};

// Ties away from zero; NaN gives 0; then clamp to the i16 range.
Quantized ref_quantize(const std::vector<float>& x, size_t gs) {
  // Only whole groups are visited: codes start at zero and scales has x.size() / gs entries, so
  // any elements past the last whole group keep code 0.
  Quantized q{std::vector<int16_t>(x.size()), std::vector<float>(x.size() / gs)};
  for (size_t g = 0; g < x.size() / gs; ++g) {
    // amax starts at 0 and a comparison with NaN is false, so a NaN never becomes the group
    // maximum, while an infinity does.
    float amax = 0.0f;
    for (size_t i = g * gs; i < (g + 1) * gs; ++i) {
      if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]);
    }
    // An all-zero group gets scale 1 and multiplier 0, so all of its codes are 0. With amax 1.0
    // the scale is 1/32767 and the multiplier 32767, so 0.5 gives round(16383.5) = 16384.
    const float scale = amax > 0.0f ? amax / 32767.0f : 1.0f;
    const float mult = amax > 0.0f ? 32767.0f / amax : 0.0f;
    q.scales[g] = scale;
    for (size_t i = g * gs; i < (g + 1) * gs; ++i) {
      // When amax is infinite the multiplier is 32767/inf = 0, so finite values give 0 and the
      // infinity itself gives inf * 0 = NaN, which the next line turns into code 0.
      const float r = std::round(x[i] * mult);
      // The NaN test must come first: fmin(32767, NaN) returns 32767, so without it a NaN would
      // come out as 32767 instead of 0.
      q.codes[i] = std::isnan(r) ? 0 : static_cast<int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, r)));
    }
  }
  return q;
}

// Takes the hardware approximate reciprocal of one lane, so the reference reproduces the
// approximation rather than an exact division.
float rcp_estimate(float d) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d))); }

// The fast exponential and refined reciprocal, one lane at a time.
float ref_fast_silu_mul(float g, float u) {
  // -g is clamped to [-20, 20], which bounds the floor that is later shifted into the exponent
  // bits; the gates in the SiLU test reach both clamps.
  float t = -g;
  t = t < 20.0f ? t : 20.0f;
  t = t > -20.0f ? t : -20.0f;
  const float y = t * from_bits(0x3FB8AA3B);
  // Splits y into an integer floor and a fraction f in [0, 1); only f feeds the polynomial.
  const float fl = std::floor(y);
  const float f = y - fl;
  // Horner evaluation with fused multiply-adds, one rounding per step, so each lane's bits match a
  // kernel that also uses fma.
  float p = std::fma(f, from_bits(0x3AAEC3FF), from_bits(0x3C1D955B));
  p = std::fma(f, p, from_bits(0x3D635844));
  p = std::fma(f, p, from_bits(0x3E75FDF0));
  p = std::fma(f, p, from_bits(0x3F317218));
  p = std::fma(f, p, 1.0f);
  // Shifts the floor into the exponent field, so the product scales p by a power of two; a
  // negative floor works through the two's-complement cast.
  const uint32_t ebits = (static_cast<uint32_t>(static_cast<int32_t>(fl)) << 23) + 0x3F800000u;
  const float e = p * from_bits(ebits);
  const float d = e + 1.0f;
  const float r = rcp_estimate(d);
  // One Newton step, r * (2 - d * r), refines the reciprocal estimate toward 1 / d.
  const float r2 = r * (2.0f - d * r);
  // g / (1 + e) is the SiLU of the gate, multiplied by up; the order of the two products is fixed
  // for bit equality.
  return (g * r2) * u;
}

// nearbyint rounds half to even under the default rounding mode. A NaN or a value outside int32
// becomes INT32_MIN and saturates to -32768, and 32767.6 rounds to 32768, which saturates to
// 32767.
int16_t ref_round_even_saturate(float v) {
  const float r = std::nearbyint(v);
  int32_t i = (std::isnan(r) || r >= 2147483648.0f || r < -2147483648.0f) ? std::numeric_limits<int32_t>::min()
                                                                            : static_cast<int32_t>(r);
  return static_cast<int16_t>(std::max(-32768, std::min(32767, i)));
}

// Inputs with the awkward cases planted: a zero group, NaN, an infinity, -0.0, huge values.
std::vector<float> planted_input(Rng& rng, size_t k, size_t gs) {
  std::vector<float> x(k);
  for (auto& v : x) v = rng.uniform(-3.0f, 3.0f);
  // The gs check keeps a zero group size from dividing; with k = 0 there are no groups and nothing
  // is planted.
  const size_t groups = gs ? k / gs : 0;
  if (groups > 0) std::fill_n(x.begin(), gs, 0.0f);
  // A NaN in the middle of group 1 and an infinity at the start of group 2, so that group's
  // multiplier becomes 0.
  if (groups > 1) x[gs + gs / 2] = std::numeric_limits<float>::quiet_NaN();
  if (groups > 2) x[2 * gs] = std::numeric_limits<float>::infinity();
  if (groups > 3) {
    // In group 3, 1e30 becomes the maximum, so every other value there rounds to a tiny code, and
    // -0.0 gives code 0.
    x[3 * gs] = -0.0f;
    x[3 * gs + 1] = 1e30f;
  }
  return x;
}

struct QuantCase {
  size_t k, gs;
};
std::string describe(const QuantCase& c) { return testing::fields({{"k", c.k}, {"gs", c.gs}}); }
ZELMOR_PRINT_AS_DESCRIBED(QuantCase)

class ActivationQuantTable : public ::testing::TestWithParam<QuantCase> {};

TEST_P(ActivationQuantTable, Bf16AndF32MatchReference) {
  const auto [k, gs] = GetParam();
  // The seed comes from the shape, so each case is reproducible and differs from the others.
  Rng rng(k * 131 + gs);
  std::vector<float> xf = planted_input(rng, k, gs);
  std::vector<uint16_t> xb(k);
  std::vector<float> xb_wide(k);
  for (size_t i = 0; i < k; ++i) {
    xb[i] = f32_to_bf16(xf[i]);
    // The bf16 reference quantizes the widened bf16 values, because the input was already rounded
    // to bf16.
    xb_wide[i] = bf16_to_f32(xb[i]);
  }
  for (bool bf16 : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "k=" << k << " gs=" << gs << (bf16 ? " bf16" : " f32"));
    const Quantized want = ref_quantize(bf16 ? xb_wide : xf, gs);
    // Outputs are pre-filled with 123 and -1, so a slot the quantizer leaves unwritten shows up as
    // a mismatch.
    std::vector<int16_t> codes(k, 123);
    std::vector<float> scales(k / gs, -1.0f);
    const size_t groups = bf16 ? quantize_activation_int16(xb, gs, codes, scales)
                               : quantize_activation_int16_f32(xf, gs, codes, scales);
    EXPECT_EQ(groups, k / gs);
    EXPECT_EQ(codes, want.codes);
    // Scales are compared by bit pattern, so the infinite scale of the group holding the infinity
    // compares equal.
    EXPECT_TRUE(testing::same_bits(want.scales, scales));
  }
}

// Shapes cover k = 0 (no groups), a single group the size of k, and many groups; every k is a
// multiple of gs.
INSTANTIATE_TEST_SUITE_P(Shapes, ActivationQuantTable,
                         ::testing::Values(QuantCase{0, 8}, QuantCase{8, 8}, QuantCase{5, 5}, QuantCase{30, 10},
                                           QuantCase{48, 12}, QuantCase{64, 16}, QuantCase{96, 32},
                                           QuantCase{256, 128}, QuantCase{7168, 128}, QuantCase{1000, 1000}),
                         testing::ParamName());

TEST(ActivationQuant, ZeroGroupUnitMaxAndTiesAwayFromZero) {
  // bf16: a group whose largest magnitude is 1.0, next to an all-zero group.
  std::vector<uint16_t> in = {f32_to_bf16(1.0f), f32_to_bf16(-1.0f), f32_to_bf16(0.5f), 0, 0, 0, 0, 0};
  std::vector<int16_t> codes(8);
  std::vector<float> scales(2);
  ASSERT_EQ(quantize_activation_int16(in, 4, codes, scales), 2u);
  // 0.5 * 32767 = 16383.5 rounds away from zero to 16384, and -1.0 maps to -32767, never -32768.
  EXPECT_EQ(codes, (std::vector<int16_t>{32767, -32767, 16384, 0, 0, 0, 0, 0}));
  EXPECT_EQ(scales[0], 1.0f / 32767.0f);
  EXPECT_EQ(scales[1], 1.0f);

  // f32 with amax 32767: the multiplier is exactly 1, so halves are ties.
  std::vector<float> f = {32767.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f, 3.5f, -0.0f};
  // Exactly one scale for eight elements in one group of 8.
  ASSERT_EQ(quantize_activation_int16_f32(f, 8, codes, std::span<float>(scales).first(1)), 1u);
  // 2.5 → 3, -2.5 → -3, 0.5 → 1 and 3.5 → 4 show ties rounded away from zero, not to even; -0.0
  // gives 0.
  EXPECT_EQ(codes, (std::vector<int16_t>{32767, 3, -3, 1, -1, 2, 4, 0}));
}

TEST(ActivationQuant, FailureTexts) {
  std::vector<float> x(12);
  std::vector<uint16_t> xb(12);
  std::vector<int16_t> out12(12), out11(11);
  std::vector<float> s3(3), s2(2);
  EXPECT_EQ(fault_text([&] { quantize_activation_int16_f32(x, 4, out11, s3); }),
            "assertion `left == right` failed\n  left: 11\n right: 12");
  EXPECT_EQ(fault_text([&] { quantize_activation_int16(xb, 4, out12, s2); }),
            "assertion `left == right` failed\n  left: 2\n right: 3");
  // 12 / 8 truncates to 1, which matches the one scale given, so only the divisibility rule is
  // broken.
  EXPECT_EQ(fault_text([&] { quantize_activation_int16_f32(x, 8, out12, std::span<float>(s3).first(1)); }),
            "assertion failed: k % group_size == 0");
  // A group size of 0 ends in a divide-by-zero fault rather than an assertion text.
  EXPECT_EQ(fault_text([&] { quantize_activation_int16(xb, 0, out12, s3); }), "attempt to divide by zero");
}

struct SiluCase {
  size_t n, gs;
};
std::string describe(const SiluCase& c) { return testing::fields({{"n", c.n}, {"gs", c.gs}}); }
ZELMOR_PRINT_AS_DESCRIBED(SiluCase)

class SiluQuantTable : public ::testing::TestWithParam<SiluCase> {};

TEST_P(SiluQuantTable, MatchesReference) {
  const auto [n, gs] = GetParam();
  SCOPED_TRACE(::testing::Message() << "n=" << n << " gs=" << gs);
  Rng rng(n * 7 + gs);
  std::vector<float> gate(n), up(n);
  for (size_t i = 0; i < n; ++i) {
    gate[i] = rng.uniform(-30.0f, 30.0f);  // reaches both clamps of the exponent
    up[i] = rng.uniform(-4.0f, 4.0f);
  }
  std::fill_n(gate.begin(), std::min(gs, n), 0.0f);  // first group: all zero activations
  // The division truncates: n = 130 with gs = 32 gives 4 groups and leaves 2 tail elements, and n
  // = 7 with gs = 8 gives none.
  const size_t groups = n / gs;

  // want_gate starts as a copy, so elements past the last whole group keep their input values.
  std::vector<float> want_gate = gate;
  std::vector<int16_t> want_codes(n, 77);
  std::vector<float> want_scales(groups);
  for (size_t g = 0; g < groups; ++g) {
    float amax = 0.0f;
    for (size_t i = g * gs; i < (g + 1) * gs; ++i) {
      // The SiLU product replaces the gate value, and amax is taken over these new values, not the
      // raw gates.
      want_gate[i] = ref_fast_silu_mul(gate[i], up[i]);
      amax = std::fmax(amax, std::fabs(want_gate[i]));
    }
    // Unlike ref_quantize, this path rounds half to even and saturates.
    const float mult = amax > 0.0f ? 32767.0f / amax : 0.0f;
    want_scales[g] = amax > 0.0f ? amax / 32767.0f : 1.0f;
    for (size_t i = g * gs; i < (g + 1) * gs; ++i) want_codes[i] = ref_round_even_saturate(want_gate[i] * mult);
  }

  std::vector<int16_t> codes(n, 77);
  std::vector<float> scales(groups);
  // The gate buffer is overwritten in place with the SiLU products.
  silu_quantize_int16_avx2(gate, up, codes, scales, n, gs);
  EXPECT_TRUE(testing::same_bits(want_gate, gate));  // includes the untouched tail
  EXPECT_EQ(codes, want_codes);
  EXPECT_TRUE(testing::same_bits(want_scales, scales));
  if (groups > 0) {
    // SiLU(0) * up is 0, so the all-zero first group has amax 0 and a scale of exactly 1.
    EXPECT_EQ(scales[0], 1.0f);
  }
}

// SiluCase{7, 8} has no whole group, so nothing may change.
INSTANTIATE_TEST_SUITE_P(Shapes, SiluQuantTable,
                         ::testing::Values(SiluCase{8, 8}, SiluCase{64, 16}, SiluCase{130, 32}, SiluCase{256, 64},
                                           SiluCase{2048, 128}, SiluCase{7, 8}),
                         testing::ParamName());

}  // namespace
}  // namespace zelmor
