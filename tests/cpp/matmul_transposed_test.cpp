// Transposed INT4/INT8 integer matmuls (all eight forms and the range kernel)
// against a scalar reference written from the definition, bit for bit, and
// every failure text of the wrappers.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "kernel/matmul_transposed.hpp"
#include "kernel/tiled_repack.hpp"
#include "test_support.hpp"
#include "kernel_test_support.hpp"

namespace zelmor {
namespace {

using testing::fault_text;
using testing::Rng;
using testing::same_bits;

struct Problem {
  bool int8 = false;
  size_t k = 0, n = 0, gs = 0;
  std::vector<uint32_t> packed;  // INT4 [K/8][N] words, INT8 [K][N] bytes in words
  std::vector<uint16_t> scales;  // [G][N] bf16
  std::vector<int16_t> act;      // [K]
  std::vector<float> act_scales; // [G]

  // INT4 weights are nibble kk%8 of word kk/8*n + col, minus 8; INT8 weight (kk, col) is byte kk*n
  // + col of the words, lowest byte first, read as signed, so with n = 3, kk = 1 and col = 2 it is
  // byte 1 of word 1.
  int32_t weight(size_t kk, size_t col) const {
    if (!int8) return static_cast<int32_t>((packed[kk / 8 * n + col] >> (4 * (kk % 8))) & 0xF) - 8;
    const size_t b = kk * n + col;
    return static_cast<int8_t>((packed[b / 4] >> (8 * (b % 4))) & 0xFF);
  }
};

Problem make_problem(bool int8, size_t k, size_t n, size_t gs, uint64_t seed) {
  Rng rng(seed);
  Problem p;
  p.int8 = int8;
  p.k = k;
  p.n = n;
  p.gs = gs;
  const size_t groups = k / gs;
  // INT8 rounds up to whole words: k = 30 and n = 33 give 990 bytes in 248 words, with 2 bytes
  // left over.
  p.packed = rng.words(int8 ? (k * n + 3) / 4 : k / 8 * n);
  // With (k*n) % 4 = 2 the mask is 0xFFFF, which clears the two unused high bytes.
  if (int8 && (k * n) % 4 != 0) p.packed.back() &= (1u << (8 * ((k * n) % 4))) - 1;  // unused bytes are zero
  p.scales = rng.bf16_scales(groups * n);
  p.act = rng.codes(k);
  p.act_scales = rng.act_scales(groups);
  return p;
}

// Columns in 256-column ranges; within a range, blocks of 8 fold each group with
// one fused multiply-add, the last (< 8) columns with separate rounded steps.
std::vector<float> reference(const Problem& p) {
  std::vector<float> out(p.n, 0.0f);
  const size_t groups = p.k / p.gs;
  for (size_t c0 = 0; c0 < p.n; c0 += 256) {
    const size_t cnt = std::min<size_t>(256, p.n - c0);
    for (size_t j = 0; j < cnt; ++j) {
      const size_t col = c0 + j;
      // With n = 300, the first range has 256 columns, all fused; the second has 44, of which the
      // first 40 are fused and the last 4 are not.
      const bool fused = j < cnt / 8 * 8;
      float r = 0.0f;
      for (size_t g = 0; g < groups; ++g) {
        uint32_t acc = 0;  // i32 with wrap-around
        for (size_t kk = g * p.gs; kk < (g + 1) * p.gs; ++kk) {
          acc += static_cast<uint32_t>(p.act[kk] * p.weight(kk, col));
        }
        const float accf = static_cast<float>(static_cast<int32_t>(acc));
        const float ws = bf16_to_f32(p.scales[g * p.n + col]);
        // The fused step rounds once; the other step rounds the scale product, then the product
        // with accf, then the sum, so the two forms can differ in the last bit.
        if (fused) {
          r = std::fma(accf, p.act_scales[g] * ws, r);
        } else {
          r = r + (ws * p.act_scales[g]) * accf;
        }
      }
      out[col] = r;
    }
  }
  return out;
}

struct Tiled {
  std::vector<uint32_t> packed;
  std::vector<uint16_t> scales;
};

Tiled tile(const Problem& p) {
  return {p.int8 ? repack_tiled_int8_packed(p.packed, p.k, p.n) : repack_tiled_int4_packed(p.packed, p.k, p.n),
          repack_tiled_scales(p.scales, p.k / p.gs, p.n)};
}

// transposed_matmul_fn picks one of eight forms by bit width, parallel and tiled; the tiled forms
// get the tiled buffers.
std::vector<float> run(const Problem& p, bool parallel, bool tiled, const Tiled& t) {
  std::vector<float> out(p.n, -7.0f);
  transposed_matmul_fn(p.int8 ? 8 : 4, parallel, tiled)(tiled ? t.packed : p.packed, tiled ? t.scales : p.scales,
                                                          p.act, p.act_scales, out, p.k, p.n, p.gs);
  return out;
}

struct Shape {
  size_t k, n, gs;
};
std::string describe(const Shape& s) { return testing::fields({{"k", s.k}, {"n", s.n}, {"gs", s.gs}}); }
std::string describe(const std::tuple<bool, Shape>& p) {
  return (std::get<0>(p) ? "int8_" : "int4_") + describe(std::get<1>(p));
}
ZELMOR_PRINT_AS_DESCRIBED(Shape)

class TransposedTable : public ::testing::TestWithParam<std::tuple<bool, Shape>> {};

TEST_P(TransposedTable, EveryFormMatchesReference) {
  const auto [int8, s] = GetParam();
  // The offset for INT8 keeps INT4 and INT8 runs of the same shape on different data.
  const Problem p = make_problem(int8, s.k, s.n, s.gs, s.k * 1000003 + s.n * 31 + s.gs + (int8 ? 7 : 0));
  const Tiled t = tile(p);
  const std::vector<float> want = reference(p);
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(::testing::Message() << (int8 ? "int8" : "int4") << " k=" << s.k << " n=" << s.n << " gs=" << s.gs
                                      << (tiled ? " tiled" : ""));
    EXPECT_TRUE(same_bits(want, run(p, false, tiled, t)));
    for (int threads : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "parallel, threads=" << threads);
      tbb::task_arena arena(threads);
      std::vector<float> got;
      // The call runs inside the arena, so the parallel form uses at most that many threads.
      arena.execute([&] { got = run(p, true, tiled, t); });
      EXPECT_TRUE(same_bits(want, got));
    }
  }
}

// Several activations through the batch chunks (every width of one pass, and
// more than one pass), each against the reference of its own product.
TEST_P(TransposedTable, BatchChunksMatchReference) {
  const auto [int8, s] = GetParam();
  Problem p = make_problem(int8, s.k, s.n, s.gs, s.k * 7919 + s.n * 13 + s.gs + (int8 ? 5 : 0));
  const Tiled t = tile(p);
  Rng rng(s.k + s.n);
  const size_t batch = 40;  // past the 8 of the register-blocked kernels and two 16-row tiles
  std::vector<Problem> each(batch, p);
  std::vector<const int16_t*> acts;
  std::vector<const float*> act_scales;
  for (Problem& q : each) {
    q.act = rng.codes(q.k);
    q.act_scales = rng.act_scales(q.k / q.gs);
    acts.push_back(q.act.data());
    act_scales.push_back(q.act_scales.data());
  }
  for (bool tiled : {false, true}) {
    for (size_t width : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{8},
                         size_t{11}, size_t{16}, size_t{17}, batch}) {
      SCOPED_TRACE(::testing::Message() << (tiled ? "tiled" : "plain") << " activations=" << width);
      std::vector<std::vector<float>> outs(width, std::vector<float>(p.n, -7.0f));
      std::vector<float*> out_p;
      for (auto& o : outs) out_p.push_back(o.data());
      // One call per column chunk fills every output.
      for (size_t c = 0; c < transposed_chunks(p.n); ++c) {
        matmul_transposed_integer_chunk_batch(int8 ? 8 : 4, tiled, tiled ? t.packed : p.packed,
                                              tiled ? t.scales : p.scales, std::span(acts.data(), width),
                                              std::span(act_scales.data(), width), out_p, p.k, p.n, p.gs, c);
      }
      for (size_t i = 0; i < width; ++i) EXPECT_TRUE(same_bits(reference(each[i]), outs[i])) << "activation " << i;
    }
  }
}

// k = 0 gives no groups, column counts around 8 and 256 hit the fused and unfused parts, and
// {8192, 40, 4096} makes each group long.
const Shape kInt4Shapes[] = {
    {8, 1, 8},      {16, 7, 8},      {64, 9, 16},     {128, 63, 32},  {128, 64, 64},   {256, 65, 128},
    {128, 255, 32}, {64, 256, 64},   {128, 257, 32},  {256, 300, 128}, {128, 520, 16}, {1024, 1000, 128},
    {0, 40, 32},    {8192, 40, 4096}, {96, 33, 24},
};
// INT8 accepts any even group size (2, 6, 10), and 30 x 33 = 990 codes leaves a partly used last
// word.
const Shape kInt8Shapes[] = {
    {8, 1, 8},      {16, 7, 2},     {64, 9, 16},    {128, 63, 32},   {128, 64, 64},  {256, 65, 128},
    {128, 255, 32}, {64, 256, 64},  {128, 257, 32}, {256, 300, 128}, {36, 70, 6},    {30, 33, 10},
    {1024, 1000, 128}, {0, 40, 32}, {4096, 37, 4096},
};

INSTANTIATE_TEST_SUITE_P(Int4, TransposedTable,
                         ::testing::Combine(::testing::Values(false), ::testing::ValuesIn(kInt4Shapes)),
                         testing::ParamName());
INSTANTIATE_TEST_SUITE_P(Int8, TransposedTable,
                         ::testing::Combine(::testing::Values(true), ::testing::ValuesIn(kInt8Shapes)),
                         testing::ParamName());

TEST(TransposedMatmul, NeutralNibblesGiveExactZero) {
  Problem p = make_problem(false, 256, 300, 64, 1);
  // Nibble 8 is weight 0, so every sum is 0 and every output must be +0.0; float_bits 0 rules out
  // -0.0.
  std::fill(p.packed.begin(), p.packed.end(), 0x88888888u);
  const Tiled t = tile(p);
  for (bool parallel : {false, true}) {
    for (bool tiled : {false, true}) {
      for (float v : run(p, parallel, tiled, t)) ASSERT_EQ(testing::float_bits(v), 0u);
    }
  }
}

// Largest-magnitude weights against extreme activation codes: the kernels'
// partial sums are at their bounds, and the whole-K groups wrap in i32 as the
// reference does.
TEST(TransposedMatmul, ExtremeCodesMatchReference) {
  struct Case {
    bool int8;
    uint32_t word;
    int16_t code;
    size_t gs;
  };
  // Nibble 0 against -32768 gives 262144 per input, and 8192 of them sum to 2^31, which wraps to
  // -2^31 in i32; INT8 0x80 gives 2^22 per input, and the sum 2^35 wraps to 0.
  const Case cases[] = {
      {false, 0xFFFFFFFFu, -32768, 8192}, {false, 0x00000000u, -32768, 8192}, {false, 0xF0F0F0F0u, 32767, 64},
      {false, 0x0F0F0F0Fu, -32768, 16},   {true, 0x80808080u, -32768, 8192},  {true, 0x7F7F7F7Fu, -32768, 8192},
      {true, 0x807F807Fu, 32767, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.int8 ? "int8" : "int4") << std::hex << " word=" << c.word << std::dec
                                      << " code=" << c.code << " gs=" << c.gs);
    Problem p = make_problem(c.int8, 8192, 300, c.gs, 3);
    std::fill(p.packed.begin(), p.packed.end(), c.word);
    std::fill(p.act.begin(), p.act.end(), c.code);
    const Tiled t = tile(p);
    const std::vector<float> want = reference(p);
    for (bool parallel : {false, true}) {
      for (bool tiled : {false, true}) EXPECT_TRUE(same_bits(want, run(p, parallel, tiled, t)));
    }
  }
}

TEST(TransposedMatmul, RangeKernelOffsetsAndShortK) {
  for (bool int8 : {false, true}) {
    SCOPED_TRACE(int8 ? "int8" : "int4");
    const Problem p = make_problem(int8, 128, 40, 32, 5);
    // Columns 3..22 as their own range: 2 fused blocks and 4 unfused columns.
    std::vector<float> got(20, -1.0f);
    auto range = int8 ? expert_matmul_int8_transposed_integer : expert_matmul_int4_transposed_integer;
    // The arguments after n are the first column (3) and the count (20): columns 3..22 of the
    // 40-column matrix.
    range(p.packed, p.scales, p.act, p.act_scales, got, p.k, p.n, 3, 20, p.gs);
    // The reference of a 20-column matrix holding exactly those columns.
    Problem cut = make_problem(int8, 128, 20, 32, 5);
    cut.act = p.act;
    cut.act_scales = p.act_scales;
    // 128/32 = 4 groups, and each takes the scales of columns 3..22.
    for (size_t g = 0; g < 4; ++g) {
      for (size_t j = 0; j < 20; ++j) cut.scales[g * 20 + j] = p.scales[g * 40 + 3 + j];
    }
    if (int8) {
      // 128 x 20 bytes fill exactly the 640 words of cut.packed.
      std::vector<uint8_t> bytes(128 * 20);
      for (size_t kk = 0; kk < 128; ++kk) {
        for (size_t j = 0; j < 20; ++j) bytes[kk * 20 + j] = static_cast<uint8_t>(p.weight(kk, 3 + j));
      }
      std::memcpy(cut.packed.data(), bytes.data(), bytes.size());
    } else {
      // INT4 has 128/8 = 16 word rows, and each row copies columns 3..22.
      for (size_t kb = 0; kb < 16; ++kb) {
        for (size_t j = 0; j < 20; ++j) cut.packed[kb * 20 + j] = p.packed[kb * 40 + 3 + j];
      }
    }
    EXPECT_TRUE(same_bits(reference(cut), got));

    // K smaller than the group size: no groups, zeros.
    std::vector<float> zeros(8, 5.0f);
    // K = 8 with group size 32 gives 8/32 = 0 groups.
    range(p.packed, p.scales, p.act, p.act_scales, zeros, 8, p.n, 0, 8, 32);
    EXPECT_EQ(zeros, std::vector<float>(8, 0.0f));
  }
}

TEST(TransposedMatmul, CpuCheckText) {
  // A fault is expected when either AVX2 or FMA is missing, and none when both are present.
  EXPECT_EQ(fault_text([] { require_avx2_fma(CpuFeatures{.avx2 = true, .fma = false}); }), "AVX2 + FMA required");
  EXPECT_EQ(fault_text([] { require_avx2_fma(CpuFeatures{.avx2 = false, .fma = true}); }), "AVX2 + FMA required");
  EXPECT_EQ(fault_text([] { require_avx2_fma(CpuFeatures{.avx2 = true, .fma = true}); }), "<no fault>");
}

// Calls form `f` with the problem's buffers, one of them swapped for a bad one.
struct Call {
  std::vector<uint32_t> packed;
  std::vector<uint16_t> scales;
  std::vector<int16_t> act;
  std::vector<float> act_scales;
  std::vector<float> out;
  size_t k, n, gs;
  // The call writes into a copy of out, so the same Call can be made more than once.
  std::string operator()(TransposedMatmulFn f) const {
    std::vector<float> o = out;
    return fault_text([&] { f(packed, scales, act, act_scales, o, k, n, gs); });
  }
};

Call good_call(bool int8, size_t k, size_t n, size_t gs, bool tiled) {
  // Tiled layouts fill whole 256-column tiles: n = 300 with INT4 and k = 64 needs 2 x 8 x 256 =
  // 4096 words, against 8 x 300 = 2400 words plain.
  const size_t tiles = (n + 255) / 256;
  const size_t words = tiled ? tiles * (int8 ? k * 64 : k / 8 * 256) : (int8 ? (k * n + 3) / 4 : k / 8 * n);
  // A group size of 0 gives zero groups here, so the buffers can be built and the fault comes from
  // the kernel.
  const size_t scales = (tiled ? tiles * 256 : n) * (gs ? k / gs : 0);
  return Call{std::vector<uint32_t>(words), std::vector<uint16_t>(scales), std::vector<int16_t>(k),
              std::vector<float>(gs ? k / gs : 0), std::vector<float>(n), k, n, gs};
}

TEST(TransposedMatmul, FailureTexts) {
  for (bool int8 : {false, true}) {
    for (bool parallel : {false, true}) {
      for (bool tiled : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (int8 ? "int8" : "int4") << " parallel=" << parallel
                                          << " tiled=" << tiled);
        const TransposedMatmulFn f = transposed_matmul_fn(int8 ? 8 : 4, parallel, tiled);
        const bool plain = !parallel && !tiled;
        EXPECT_EQ(good_call(int8, 64, 300, 32, tiled)(f), "<no fault>");
        EXPECT_EQ(good_call(int8, 64, 300, 0, tiled)(f), "attempt to divide by zero");
        Call c = good_call(int8, 64, 300, 32, tiled);
        // 48 does not divide 64.
        c.gs = 48;
        EXPECT_EQ(c(f), "assertion failed: k % group_size == 0");
        if (int8) {
          // INT8 needs an even group size, and the plain serial form words the refusal
          // differently.
          EXPECT_EQ(good_call(int8, 63, 300, 3, tiled)(f),
                    plain ? "Transposed INT8 kernel requires even group_size" : "assertion failed: group_size % 2 == 0");
          EXPECT_EQ(good_call(int8, 60, 300, 6, tiled)(f), "<no fault>");
        } else {
          // INT4 needs a group size that is a multiple of 8.
          EXPECT_EQ(good_call(int8, 48, 300, 12, tiled)(f), "assertion failed: group_size % 8 == 0");
          EXPECT_EQ(good_call(int8, 64, 300, 8, tiled)(f), "<no fault>");
        }
        c = good_call(int8, 64, 300, 32, tiled);
        c.act.pop_back();
        EXPECT_EQ(c(f), "assertion `left == right` failed\n  left: 63\n right: 64");
        c = good_call(int8, 64, 300, 32, tiled);
        c.act_scales.push_back(0);
        // 64/32 = 2 activation scales are expected, and three are given.
        EXPECT_EQ(c(f), "assertion `left == right` failed\n  left: 3\n right: 2");
        c = good_call(int8, 64, 300, 32, tiled);
        c.out.pop_back();
        EXPECT_EQ(c(f), "assertion `left == right` failed\n  left: 299\n right: 300");
        c = good_call(int8, 64, 300, 32, tiled);
        // The text for packed one word short differs between plain INT8, plain INT4, and the
        // parallel or tiled forms.
        c.packed.pop_back();
        const size_t words = c.packed.size();
        if (plain && int8) {
          EXPECT_EQ(c(f), fmt::format("assertion `left == right` failed: data_u32 len mismatch: expected {}, got "
                                      "{}\n  left: {}\n right: {}",
                                      words + 1, words, words, words + 1));
        } else if (plain) {
          EXPECT_EQ(c(f), fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", words, words + 1));
        } else {
          EXPECT_EQ(c(f), fmt::format("packed too short: need {}, got {}", words + 1, words));
        }
        c = good_call(int8, 64, 300, 32, tiled);
        // A short scale buffer fails the length assertion in the plain form and a "too short"
        // check in the others.
        c.scales.pop_back();
        const size_t ns = c.scales.size();
        EXPECT_EQ(c(f), plain ? fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", ns, ns + 1)
                              : fmt::format("scales too short: need {}, got {}", ns + 1, ns));
      }
    }
  }
}

}  // namespace
}  // namespace zelmor
