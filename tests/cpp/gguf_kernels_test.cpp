// Native GGUF matrix-vector kernels: the AVX2 integer kernels against plain
// scalar loops of the same lane layout (bit for bit), the integer path
// against the f32 path, the f32 path against the dequantizer, and the
// block quantizer of the activation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/f16.hpp"
#include "gguf/dequant.hpp"
#include "gguf/dequant_blocks.hpp"
#include "gguf_kernels/gguf_matvec.hpp"
#include "gguf_test_support.hpp"
#include "kernel_test_support.hpp"

namespace zelmor {
namespace {

using testing::fault_text;
using testing::random_gguf_blocks;
using testing::same_bits;

// ---- scalar references of the integer kernels

// Lane l of a 32-value block holds values 2l, 2l+1, 16+2l, 17+2l.
int32_t lane_dot(const int16_t* w, const int16_t* x, int l) {
  // Each product of two int16 values fits easily in int32, and so does a sum of four, so the lane
  // dot is exact. The 8 lanes cover the block once: lane 0 takes 0, 1, 16, 17 and lane 7 takes 14,
  // 15, 30, 31.
  int32_t s = 0;
  for (int i : {2 * l, 2 * l + 1, 16 + 2 * l, 17 + 2 * l}) s += int32_t{w[i]} * x[i];
  return s;
}

// The grouping is fixed: lanes 0+4, 2+6, 1+5 and 3+7 first, then the pairs. This is the order the
// comparison with same_bits depends on, because float addition is not associative and another tree
// can round to a different last bit.
float lanes_total(const float* a) {
  return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
}

// The two accumulators added lane by lane, then the lanes.
float accs_total(const float (&acc)[2][8]) {
  // The sum is taken per lane before the horizontal total, so the rounding happens at the same
  // steps as in the two-accumulator kernel.
  float a[8];
  for (int l = 0; l < 8; ++l) a[l] = acc[0][l] + acc[1][l];
  return lanes_total(a);
}

// Reference for Q8_0 rows, whose 34-byte blocks hold an f16 scale followed by 32 signed bytes.
// Block j of a row meets activation block j, so the two scales fold into one factor c = d * s[j]
// before the exact integer lane dots are applied with fma. If cols is not a multiple of 32, nb
// truncates and the tail columns are never read.
std::vector<float> ref_q8_0(const std::vector<uint8_t>& w, const std::vector<int16_t>& x,
                            const std::vector<float>& s, size_t rows, size_t cols) {
  const size_t nb = cols / 32;
  std::vector<float> out(rows);
  for (size_t r = 0; r < rows; ++r) {
    float acc[2][8] = {};
    for (size_t j = 0; j < nb; ++j) {
      const uint8_t* b = w.data() + (r * nb + j) * 34;
      int16_t q[32];
      // The cast through int8_t reads each byte as signed, so 0xFF becomes -1 and 0x80 becomes
      // -128.
      for (int i = 0; i < 32; ++i) q[i] = static_cast<int8_t>(b[2 + i]);
      const float c = load_f16(b) * s[j];
      // Even blocks feed acc[0] and odd blocks feed acc[1]. Folding every block into one
      // accumulator would change the rounding, and the bitwise check would then fail.
      float* a = acc[j % 2];
      for (int l = 0; l < 8; ++l) a[l] = std::fma(c, static_cast<float>(lane_dot(q, x.data() + 32 * j, l)), a[l]);
    }
    out[r] = accs_total(acc);
  }
  return out;
}

// Reference for Q4_0, whose 18-byte blocks hold an f16 scale and 16 bytes of nibbles. The low
// nibble of byte i is value i and the high nibble is value 16 + i, each shifted down by 8 into the
// range -8..7. For example, byte 0x3A gives q[i] = 10 - 8 = 2 and q[16 + i] = 3 - 8 = -5.
std::vector<float> ref_q4_0(const std::vector<uint8_t>& w, const std::vector<int16_t>& x,
                            const std::vector<float>& s, size_t rows, size_t cols) {
  const size_t nb = cols / 32;
  std::vector<float> out(rows);
  for (size_t r = 0; r < rows; ++r) {
    float acc[2][8] = {};
    for (size_t j = 0; j < nb; ++j) {
      const uint8_t* b = w.data() + (r * nb + j) * 18;
      int16_t q[32];
      for (int i = 0; i < 16; ++i) {
        q[i] = static_cast<int16_t>((b[2 + i] & 15) - 8);
        q[16 + i] = static_cast<int16_t>((b[2 + i] >> 4) - 8);
      }
      const float c = load_f16(b) * s[j];
      float* a = acc[j % 2];
      for (int l = 0; l < 8; ++l) a[l] = std::fma(c, static_cast<float>(lane_dot(q, x.data() + 32 * j, l)), a[l]);
    }
    out[r] = accs_total(acc);
  }
  return out;
}

// Reference for Q4_K super-blocks of 256 values in 144 bytes: d at byte 0, dmin at byte 2, 12
// bytes of packed scales and mins from byte 4, and 128 nibble bytes from byte 16. Each weight is
// d*sc*q - dmin*m. The min term therefore multiplies only the activation block sum, sums[a]. It is
// gathered in corr and subtracted once at the end, which keeps the inner loop purely on integers.
std::vector<float> ref_q4_k(const std::vector<uint8_t>& w, const std::vector<int16_t>& x,
                            const std::vector<float>& s, const std::vector<int32_t>& sums, size_t rows, size_t cols) {
  const size_t nb = cols / 256;
  std::vector<float> out(rows);
  for (size_t r = 0; r < rows; ++r) {
    float acc[2][8] = {}, corr[8] = {};
    for (size_t j = 0; j < nb; ++j) {
      const uint8_t* b = w.data() + (r * nb + j) * 144;
      const float d = load_f16(b), dmin = load_f16(b + 2);
      for (int t = 0; t < 8; ++t) {
        uint8_t sc, m;
        k_scale_min(b + 4, t, sc, m);
        int16_t q[32];
        for (int i = 0; i < 32; ++i) {
          // Sub-blocks 2k and 2k+1 share the same 32 bytes: the even sub-block takes the low
          // nibbles and the odd one takes the high nibbles.
          const uint8_t byte = b[16 + 32 * (t / 2) + i];
          q[i] = t % 2 == 0 ? (byte & 15) : (byte >> 4);
        }
        // Super-block j spans activation blocks 8j through 8j+7, so a selects the activation scale
        // and sum for this sub-block of 32.
        const size_t a = 8 * j + t;
        const float c = (d * static_cast<float>(sc)) * s[a];
        // Here the accumulator alternates by sub-block parity t, not by super-block, which matches
        // the order the reference has to reproduce.
        float* ac = acc[t % 2];
        for (int l = 0; l < 8; ++l) ac[l] = std::fma(c, static_cast<float>(lane_dot(q, x.data() + 32 * a, l)), ac[l]);
        // The eight corr slots are reduced with the same lanes_total tree as the accumulators, so
        // the correction rounds the same way as the kernel's correction.
        corr[t] = std::fma((dmin * static_cast<float>(m)) * s[a], static_cast<float>(sums[a]), corr[t]);
      }
    }
    out[r] = accs_total(acc) - lanes_total(corr);
  }
  return out;
}

// Holds one activation in both forms. codes has one entry per column, while scales and sums have
// one entry per block of 32. as_f32 lets the f32 path see exactly the values the integer path
// sees.
struct QuantAct {
  std::vector<int16_t> codes;
  std::vector<float> scales;
  std::vector<int32_t> sums;
  std::vector<float> as_f32;  // codes * block scale
};

QuantAct quantized_activation(std::mt19937_64& rng, size_t cols) {
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> x(cols);
  for (auto& v : x) v = nd(rng);
  // The outputs are sized before the call (cols / 32 blocks), so any tail past the last full block
  // is not covered by scales or sums.
  QuantAct q{std::vector<int16_t>(cols), std::vector<float>(cols / 32), std::vector<int32_t>(cols / 32), {}};
  gguf_quantize_activation(x, q.codes, q.scales, q.sums);
  // Index i / 32 selects the block scale. For example, column 40 uses scales[1].
  for (size_t i = 0; i < cols; ++i) q.as_f32.push_back(static_cast<float>(q.codes[i]) * q.scales[i / 32]);
  return q;
}

// ---- integer kernels

struct IntCase {
  GgmlType type;
  size_t rows;
  size_t cols;
};

// Builds a distinct test name from the type name, the row count and the column count, so every
// shape shows up on its own in the report.
std::string int_case_name(const ::testing::TestParamInfo<IntCase>& info) {
  return std::string(ggml_type_name(info.param.type)) + "_r" + std::to_string(info.param.rows) + "_c" +
         std::to_string(info.param.cols);
}

class GgufIntKernel : public ::testing::TestWithParam<IntCase> {};

TEST_P(GgufIntKernel, Avx2MatchesScalarAndF32Path) {
  // The test fails outright, rather than skipping, on a host without AVX2 and FMA, so a missing
  // kernel cannot pass unnoticed.
  ASSERT_TRUE(gguf_int_kernel_available(GetParam().type)) << "the kernels need AVX2 and FMA";
  const auto [type, rows, cols] = GetParam();
  // The seed is derived from the shape, for example 7 rows and 96 columns give 7096, so every case
  // is reproducible and the cases differ.
  std::mt19937_64 rng(rows * 1000 + cols);
  // Blocks per row come from integer division. For Q4_K with 288 columns that gives 1 super-block,
  // leaving 32 columns the kernel must ignore.
  const auto w = random_gguf_blocks(rng, type, rows, cols / ggml_block_elems(type));
  const QuantAct x = quantized_activation(rng, cols);

  std::vector<float> got(rows);
  gguf_matvec_int(type, w, x.codes, x.scales, x.sums, rows, cols, got);
  const std::vector<float> want = type == GgmlType::Q8_0   ? ref_q8_0(w, x.codes, x.scales, rows, cols)
                                  : type == GgmlType::Q4_0 ? ref_q4_0(w, x.codes, x.scales, rows, cols)
                                                           : ref_q4_k(w, x.codes, x.scales, x.sums, rows, cols);
  // same_bits demands identical bits, which holds only while the reference keeps the kernel's lane
  // layout and summation order.
  EXPECT_TRUE(same_bits(want, got));

  // Same products through dequantized weights: the block formulas agree.
  std::vector<float> f32(rows);
  gguf_matvec_f32(type, w, x.as_f32, rows, cols, f32);
  // The dequantizer gets the exact count of values covered by whole blocks, matching the w the
  // test built.
  auto deq = dequantize_raw_data(type, w, rows * (cols / ggml_block_elems(type)) * ggml_block_elems(type));
  ASSERT_TRUE(deq.ok());
  const size_t used = cols / ggml_block_elems(type) * ggml_block_elems(type);
  for (size_t r = 0; r < rows; ++r) {
    double mag = 0;
    // The tolerance scales with the sum of |w*x|, not with the result, because cancellation can
    // make a row's result tiny while its rounding error stays proportional to the magnitudes. The
    // 1e-6 floor covers rows where that sum is zero.
    for (size_t i = 0; i < used; ++i) mag += std::fabs(double((*deq)[r * used + i]) * x.as_f32[i]);
    EXPECT_NEAR(got[r], f32[r], 1e-5 * mag + 1e-6) << "row " << r;
  }
}

// The shapes cover a single row of one block, odd block counts (96 columns is 3 blocks, 160 is 5,
// 768 is 3 super-blocks), a Q4_K row with a 32-column tail (288) and long 2048-column rows.
INSTANTIATE_TEST_SUITE_P(Shapes, GgufIntKernel,
                         ::testing::Values(IntCase{GgmlType::Q8_0, 1, 32}, IntCase{GgmlType::Q8_0, 7, 96},
                                           IntCase{GgmlType::Q8_0, 9, 2048}, IntCase{GgmlType::Q4_0, 1, 32},
                                           IntCase{GgmlType::Q4_0, 7, 160}, IntCase{GgmlType::Q4_0, 9, 2048},
                                           IntCase{GgmlType::Q4_K, 1, 256}, IntCase{GgmlType::Q4_K, 7, 768},
                                           IntCase{GgmlType::Q4_K, 3, 288}, IntCase{GgmlType::Q4_K, 5, 2048}),
                         int_case_name);

// Byte 0x88 packs nibble 8 twice, and each nibble decodes to 8 - 8 = 0. That makes every weight
// zero whatever the random scale is. The 6 blocks are 2 rows of 3 blocks each (96 columns). The
// output starts at 1.0 to show the kernel overwrites it instead of adding to it.
TEST(GgufIntKernel, Q4_0AllEightsContributeNothing) {
  std::mt19937_64 rng(3);
  auto w = random_gguf_blocks(rng, GgmlType::Q4_0, 2, 3);
  for (size_t b = 0; b < 6; ++b)
    for (size_t i = 0; i < 16; ++i) w[b * 18 + 2 + i] = 0x88;
  const QuantAct x = quantized_activation(rng, 96);
  std::vector<float> out(2, 1.0f);
  gguf_matvec_int(GgmlType::Q4_0, w, x.codes, x.scales, x.sums, 2, 96, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

// ---- f32 path

TEST(GgufMatvecF32, MatchesDequantizedDotProduct) {
  // Q5_0 and Q6_K appear only here, so for them the f32 path is checked against the dequantizer
  // alone.
  for (GgmlType type : {GgmlType::Q4_0, GgmlType::Q5_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
    SCOPED_TRACE(ggml_type_name(type));
    std::mt19937_64 rng(11);
    // For Q8_0 that means 71 columns over 2 blocks. The 7 extra activations must not enter the
    // product, which is why the reference sums only 2 * elems terms.
    const size_t rows = 5, elems = ggml_block_elems(type), cols = 2 * elems + 7;  // a tail past the last block
    const auto w = random_gguf_blocks(rng, type, rows, 2);
    std::vector<float> x(cols);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    std::vector<float> out(rows);
    gguf_matvec_f32(type, w, x, rows, cols, out);
    auto deq = dequantize_raw_data(type, w, rows * 2 * elems);
    ASSERT_TRUE(deq.ok());
    for (size_t r = 0; r < rows; ++r) {
      double want = 0, mag = 0;
      for (size_t i = 0; i < 2 * elems; ++i) {
        want += double((*deq)[r * 2 * elems + i]) * x[i];
        mag += std::fabs(double((*deq)[r * 2 * elems + i]) * x[i]);
      }
      EXPECT_NEAR(out[r], want, 1e-5 * mag) << "row " << r;
    }
  }
}

// 31 columns is less than one 32-value block, so no block is read. The outputs, preset to 5, must
// come back as 0 rather than left untouched.
TEST(GgufMatvecF32, ColsBelowOneBlockGiveZeros) {
  std::vector<uint8_t> w(34 * 3, 0x11);
  std::vector<float> x(31, 1.0f), out(3, 5.0f);
  gguf_matvec_f32(GgmlType::Q8_0, w, x, 3, 31, out);
  EXPECT_EQ(out, std::vector<float>(3, 0.0f));
}

TEST(GgufMatvec, Faults) {
  // The buffer holds 68 bytes, which is two Q8_0 blocks of 34. That is enough for 2 rows of 32 but
  // not 3.
  std::vector<uint8_t> w(34 * 2, 0);
  std::vector<float> x(32, 1.0f), out(3);
  EXPECT_EQ(fault_text([&] { gguf_matvec_f32(GgmlType::F16, w, x, 2, 32, out); }),
            "GGUF matvec not implemented for F16");
  EXPECT_EQ(fault_text([&] { gguf_matvec_f32(GgmlType::Q5_K, w, x, 2, 32, out); }),
            "GGUF matvec not implemented for Q5_K");
  // Three rows of one block need 102 bytes.
  EXPECT_EQ(fault_text([&] { gguf_matvec_f32(GgmlType::Q8_0, w, x, 3, 32, out); }),
            "range end index 102 out of range for slice of length 68");
  // The integer path gets inputs for one block, so only the weight size can trigger its fault, and
  // it reports the same slice text as the f32 path.
  std::vector<int16_t> codes(32);
  std::vector<float> scales(1, 1.0f);
  std::vector<int32_t> sums(1);
  EXPECT_EQ(fault_text([&] { gguf_matvec_int(GgmlType::Q8_0, w, codes, scales, sums, 3, 32, out); }),
            "range end index 102 out of range for slice of length 68");
}

// ---- activation quantization

TEST(GgufActivationQuant, Blocks) {
  // Block 0 stays all zero. In block 1 the largest magnitude is 1.0, so its scale is 1/32767 and
  // each code is round(x * 32767).
  std::vector<float> x(64, 0.0f);
  x[32] = 1.0f;
  x[33] = -0.5f;
  x[34] = std::numeric_limits<float>::quiet_NaN();
  x[35] = 0.25f;
  // Codes are preset to 7 and sums to 9 so the checks prove every slot is overwritten, including
  // the all-zero block.
  std::vector<int16_t> codes(64, 7);
  std::vector<float> scales(2);
  std::vector<int32_t> sums(2, 9);
  gguf_quantize_activation(x, codes, scales, sums);
  // All zero: codes 0, scale 1, sum 0.
  EXPECT_EQ(std::vector<int16_t>(codes.begin(), codes.begin() + 32), std::vector<int16_t>(32, 0));
  EXPECT_EQ(scales[0], 1.0f);
  EXPECT_EQ(sums[0], 0);
  // -16383.5 rounds away from zero; NaN gives 0 and does not count for amax.
  EXPECT_EQ(codes[32], 32767);
  EXPECT_EQ(codes[33], -16384);
  EXPECT_EQ(codes[34], 0);
  EXPECT_EQ(codes[35], 8192);  // 8191.75
  EXPECT_EQ(scales[1], 1.0f / 32767.0f);
  // The sum counts only codes 32767, -16384 and 8192, which gives 24575. NaN contributes 0 and the
  // zeros add nothing.
  EXPECT_EQ(sums[1], 32767 - 16384 + 8192);
}

}  // namespace
}  // namespace zelmor
