// Row-major integer matmuls against a scalar reference (eight lanes, fixed
// reduction order), serial and parallel with 1 and 2 threads, and their
// failure texts.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "kernel/matmul_rowmajor.hpp"
#include "kernel_test_support.hpp"
#include "test_support.hpp"

namespace zelmor {
namespace {

using testing::fault_text;
using testing::Rng;
using testing::same_bits;

// Only the buffer that matches variant is filled; the other stays empty.
struct RowProblem {
  QuantWeightView::Variant variant;
  size_t n, k, gs;
  std::vector<uint32_t> int4;  // [N][K/8]
  std::vector<int8_t> int8;    // [N][K]
  // bf16 scales, [N][K/gs], one per row and group.
  std::vector<uint16_t> scales;
  std::vector<int16_t> act;
  std::vector<float> act_scales;

  // The view wraps these buffers for the kernels.
  QuantWeightView view() const {
    return QuantWeightView{variant, int4, int8, scales, n, k, gs};
  }
  // INT8 weights are the signed byte; INT4 weights are the nibble minus 8, so 0 gives -8 and 0xF
  // gives 7.
  int32_t weight(size_t row, size_t kk) const {
    if (variant == QuantWeightView::Variant::Int8) return int8[row * k + kk];
    return static_cast<int32_t>((int4[row * (k / 8) + kk / 8] >> (4 * (kk % 8))) & 0xF) - 8;
  }
};

RowProblem make_rows(bool is_int8, size_t n, size_t k, size_t gs, uint64_t seed) {
  Rng rng(seed);
  RowProblem p{is_int8 ? QuantWeightView::Variant::Int8 : QuantWeightView::Variant::Int4, n, k, gs, {}, {}, {}, {},
               {}};
  if (is_int8) {
    p.int8.resize(n * k);
    for (auto& b : p.int8) b = static_cast<int8_t>(rng.u32());
  } else {
    p.int4 = rng.words(n * (k / 8));
  }
  p.scales = rng.bf16_scales(n * (k / gs));
  p.act = rng.codes(k);
  p.act_scales = rng.act_scales(k / gs);
  return p;
}

// Lane i of eight sums inputs 2i and 2i+1 of every 16-input step.
std::vector<float> reference(const RowProblem& p) {
  std::vector<float> out(p.n);
  const size_t groups = p.k / p.gs;
  for (size_t r = 0; r < p.n; ++r) {
    float lane[8] = {};
    for (size_t g = 0; g < groups; ++g) {
      // One factor per group, the activation scale times the row's bf16 scale.
      const float f = p.act_scales[g] * bf16_to_f32(p.scales[r * groups + g]);
      // Unsigned sums give the wrap-around of 32-bit integers without undefined overflow.
      uint32_t acc[8] = {};
      for (size_t kk = g * p.gs; kk < (g + 1) * p.gs; ++kk) {
        // Inputs 2i and 2i+1 of each 16 go to lane i: kk = 5 goes to lane 2, and kk = 18 goes to
        // lane 1.
        acc[(kk % 16) / 2] += static_cast<uint32_t>(p.act[kk] * p.weight(r, kk));
      }
      // Each lane is folded once per group with one fused multiply-add.
      for (int i = 0; i < 8; ++i) lane[i] = std::fma(f, static_cast<float>(static_cast<int32_t>(acc[i])), lane[i]);
    }
    // A fixed tree that pairs lanes 0 and 4, 1 and 5, 2 and 6, and 3 and 7; another order could
    // change the bits.
    out[r] = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
  }
  return out;
}

struct RowShape {
  size_t n, k, gs;
};
std::string describe(const RowShape& s) { return testing::fields({{"n", s.n}, {"k", s.k}, {"gs", s.gs}}); }
std::string describe(const std::tuple<bool, RowShape>& p) {
  return (std::get<0>(p) ? "int8_" : "int4_") + describe(std::get<1>(p));
}
ZELMOR_PRINT_AS_DESCRIBED(RowShape)

class RowMajorTable : public ::testing::TestWithParam<std::tuple<bool, RowShape>> {};

TEST_P(RowMajorTable, SerialAndParallelMatchReference) {
  const auto [is_int8, s] = GetParam();
  SCOPED_TRACE(::testing::Message() << (is_int8 ? "int8" : "int4") << " n=" << s.n << " k=" << s.k
                                    << " gs=" << s.gs);
  const RowProblem p = make_rows(is_int8, s.n, s.k, s.gs, s.n * 17 + s.k + s.gs);
  const std::vector<float> want = reference(p);
  // Filling with -3 lets an output the kernel never writes show up as a mismatch.
  std::vector<float> out(s.n, -3.0f);
  matmul_integer(p.view(), p.act, p.act_scales, out);
  EXPECT_TRUE(same_bits(want, out));
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    // The fill is renewed before each parallel run, so it cannot pass on results from the serial
    // call.
    std::fill(out.begin(), out.end(), -3.0f);
    arena.execute([&] { matmul_integer_parallel(p.view(), p.act, p.act_scales, out); });
    EXPECT_TRUE(same_bits(want, out));
  }
}

// 4000 x 2000 is exactly 8,000,000 elements (serial); 1953 x 4096 just above
// (32-row chunks, the last one shorter).
const RowShape kRowShapes[] = {{1, 16, 16},    {7, 64, 16},    {33, 128, 32},   {65, 256, 128},
                               {3, 96, 32},    {5, 0, 16},     {4000, 2000, 16}, {1953, 4096, 128}};

INSTANTIATE_TEST_SUITE_P(Int4, RowMajorTable,
                         ::testing::Combine(::testing::Values(false), ::testing::ValuesIn(kRowShapes)),
                         testing::ParamName());
INSTANTIATE_TEST_SUITE_P(Int8, RowMajorTable,
                         ::testing::Combine(::testing::Values(true), ::testing::ValuesIn(kRowShapes)),
                         testing::ParamName());

TEST(RowMajorMatmul, KernelWithShortKWritesZeros) {
  const RowProblem p = make_rows(false, 4, 16, 16, 9);
  std::vector<float> out(4, 2.0f);
  // The input count is 0, so there are no groups, and each output must be overwritten with zero
  // rather than left at 2.0.
  expert_matmul_int4_integer(p.int4, p.scales, p.act, p.act_scales, out, 0, 4, 16);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

TEST(RowMajorMatmul, FailureTexts) {
  for (bool is_int8 : {false, true}) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(::testing::Message() << is_int8 << parallel);
      auto call = [&](const RowProblem& p, size_t act_len, size_t as_len, size_t out_len) {
        std::vector<int16_t> act(act_len);
        std::vector<float> as(as_len), out(out_len);
        return fault_text([&] {
          parallel ? matmul_integer_parallel(p.view(), act, as, out) : matmul_integer(p.view(), act, as, out);
        });
      };
      const RowProblem p = make_rows(is_int8, 4, 64, 16, 1);
      EXPECT_EQ(call(p, 64, 4, 4), "<no fault>");
      // Activations one short, activation scales one short, and one output too many each fail the
      // equal-length assertion.
      EXPECT_EQ(call(p, 63, 4, 4), "assertion `left == right` failed\n  left: 63\n right: 64");
      EXPECT_EQ(call(p, 64, 3, 4), "assertion `left == right` failed\n  left: 3\n right: 4");
      EXPECT_EQ(call(p, 64, 4, 5), "assertion `left == right` failed\n  left: 5\n right: 4");
      RowProblem q = make_rows(is_int8, 4, 64, 8, 1);
      // A group size of 8 is refused by the integer kernel, which needs a multiple of 16.
      EXPECT_EQ(call(q, 64, 8, 4), "Integer kernel requires group_size divisible by 16");
      q.gs = 0;
      EXPECT_EQ(call(q, 64, 8, 4), "attempt to divide by zero");
      RowProblem shortw = make_rows(is_int8, 4, 64, 16, 1);
      // A weight buffer one entry short must fault, but its text depends on the form and is not
      // checked.
      is_int8 ? shortw.int8.pop_back() : shortw.int4.pop_back();
      EXPECT_NE(call(shortw, 64, 4, 4), "<no fault>");
    }
  }
}

}  // namespace
}  // namespace zelmor
