// MXFP4 matmuls (plain, tiled, parallel, chunks and batch chunks) against a
// scalar reference written from the definition, bit for bit, on the active
// ISA; the exactness of the integer path against float dequantized weights;
// the wrappers' failure texts.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "kernel/matmul_mxfp4.hpp"
#include "kernel/tiled_repack.hpp"
#include "kernel_test_support.hpp"
#include "test_support.hpp"

namespace zelmor {
namespace {

using testing::fault_text;
using testing::Rng;
using testing::same_bits;

// E2M1 values by code, and an E8M0 byte's factor halved, from their definitions.
double e2m1(uint32_t code) {
  static const double kValues[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, 0, -0.5, -1, -1.5, -2, -3, -4, -6};
  return kValues[code];
}
float half_factor(uint8_t s) { return s == 0 ? 0.0f : s == 255 ? INFINITY : std::ldexp(1.0f, s - 128); }

struct Problem {
  size_t k = 0, n = 0, gs = 0;
  std::vector<uint32_t> packed;  // [K/8][N] E2M1 codes
  std::vector<uint8_t> scales;   // [K/32][N] E8M0
  std::vector<int16_t> act;      // [K]
  std::vector<float> act_scales; // [K/gs]

  uint32_t code(size_t kk, size_t col) const { return (packed[kk / 8 * n + col] >> (4 * (kk % 8))) & 0xF; }
};

Problem make_problem(size_t k, size_t n, size_t gs, uint64_t seed) {
  Rng rng(seed);
  Problem p;
  p.k = k;
  p.n = n;
  p.gs = gs;
  p.packed = rng.words(k / 8 * n);
  p.scales = rng.e8m0_scales(k / 32 * n);
  p.act = rng.codes(k);
  p.act_scales = rng.act_scales(k / gs);
  return p;
}

// Columns in 256-column ranges; per block of 32 inputs the exact sum of
// act * 2 * value, folded by act_scale * half factor: fused for columns in
// blocks of 8 of a range, separate rounded steps for its last (< 8) columns.
std::vector<float> reference(const Problem& p) {
  std::vector<float> out(p.n, 0.0f);
  for (size_t c0 = 0; c0 < p.n; c0 += 256) {
    const size_t cnt = std::min<size_t>(256, p.n - c0);
    for (size_t j = 0; j < cnt; ++j) {
      const size_t col = c0 + j;
      float r = 0.0f;
      for (size_t blk = 0; blk < p.k / 32; ++blk) {
        int64_t acc = 0;
        for (size_t kk = 32 * blk; kk < 32 * blk + 32; ++kk) {
          acc += p.act[kk] * static_cast<int64_t>(2 * e2m1(p.code(kk, col)));
        }
        const float accf = static_cast<float>(acc);
        const float hf = half_factor(p.scales[blk * p.n + col]);
        const float as = p.act_scales[32 * blk / p.gs];
        r = j < cnt / 8 * 8 ? std::fma(accf, as * hf, r) : r + (hf * as) * accf;
      }
      out[col] = r;
    }
  }
  return out;
}

struct Tiled {
  std::vector<uint32_t> packed;
  std::vector<uint8_t> scales;
};

Tiled tile(const Problem& p) {
  return {repack_tiled_int4_packed(p.packed, p.k, p.n), repack_tiled_scale_bytes(p.scales, p.k / 32, p.n)};
}

struct Shape {
  size_t k, n, gs;
};
std::string describe(const Shape& s) { return testing::fields({{"k", s.k}, {"n", s.n}, {"gs", s.gs}}); }
ZELMOR_PRINT_AS_DESCRIBED(Shape)

class Mxfp4Table : public ::testing::TestWithParam<Shape> {};

TEST_P(Mxfp4Table, EveryFormMatchesReference) {
  const Shape s = GetParam();
  const Problem p = make_problem(s.k, s.n, s.gs, s.k * 1000003 + s.n * 31 + s.gs);
  const Tiled t = tile(p);
  const std::vector<float> want = reference(p);
  for (bool tiled : {false, true}) {
    const std::vector<uint32_t>& packed = tiled ? t.packed : p.packed;
    const std::vector<uint8_t>& scales = tiled ? t.scales : p.scales;
    SCOPED_TRACE(tiled ? "tiled" : "plain");
    std::vector<float> got(p.n, -7.0f);
    matmul_mxfp4_transposed(packed, scales, p.act, p.act_scales, got, p.k, p.n, p.gs, false, tiled);
    EXPECT_TRUE(same_bits(want, got));
    for (int threads : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "parallel, threads=" << threads);
      tbb::task_arena arena(threads);
      std::vector<float> par(p.n, -7.0f);
      arena.execute([&] { matmul_mxfp4_transposed(packed, scales, p.act, p.act_scales, par, p.k, p.n, p.gs, true, tiled); });
      EXPECT_TRUE(same_bits(want, par));
    }
    std::vector<float> chunks(p.n, -7.0f);
    for (size_t c = 0; c < (p.n + 255) / 256; ++c) {
      matmul_mxfp4_transposed_chunk(tiled, packed, scales, p.act, p.act_scales, chunks, p.k, p.n, p.gs, c);
    }
    EXPECT_TRUE(same_bits(want, chunks)) << "chunks";
  }
}

// Several activations through the batch chunks (more than one pass of the
// kernel's width), each against the reference of its own product.
TEST_P(Mxfp4Table, BatchChunksMatchReference) {
  const Shape s = GetParam();
  const Problem p = make_problem(s.k, s.n, s.gs, s.k * 7919 + s.n * 13 + s.gs);
  const Tiled t = tile(p);
  Rng rng(s.k + s.n);
  const size_t batch = 11;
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
    for (size_t width : {size_t{1}, size_t{2}, size_t{5}, size_t{8}, batch}) {
      SCOPED_TRACE(::testing::Message() << (tiled ? "tiled" : "plain") << " activations=" << width);
      std::vector<std::vector<float>> outs(width, std::vector<float>(p.n, -7.0f));
      std::vector<float*> out_p;
      for (auto& o : outs) out_p.push_back(o.data());
      for (size_t c = 0; c < (p.n + 255) / 256; ++c) {
        matmul_mxfp4_transposed_chunk_batch(tiled, tiled ? t.packed : p.packed, tiled ? t.scales : p.scales,
                                            std::span(acts.data(), width), std::span(act_scales.data(), width), out_p,
                                            p.k, p.n, p.gs, c);
      }
      for (size_t i = 0; i < width; ++i) EXPECT_TRUE(same_bits(reference(each[i]), outs[i])) << "activation " << i;
    }
  }
}

const Shape kShapes[] = {
    {32, 1, 32},    {32, 7, 32},    {64, 9, 64},     {96, 63, 32},   {128, 64, 128}, {256, 65, 32},
    {128, 255, 64}, {64, 256, 32},  {128, 257, 32},  {256, 300, 128}, {160, 520, 32}, {1024, 1000, 256},
    {0, 40, 32},    {2880, 90, 32}, {384, 33, 96},
};
INSTANTIATE_TEST_SUITE_P(Shapes, Mxfp4Table, ::testing::ValuesIn(kShapes), testing::ParamName());

// The integer path loses nothing: with activation codes standing for
// themselves (scale 1) every product equals the exact dot product of the
// dequantized weights, rounded once per block.
TEST(Mxfp4Matmul, IntegerPathIsExact) {
  Rng rng(5);
  const size_t k = 32, n = 16;
  Problem p = make_problem(k, n, 32, 9);
  for (auto& s : p.scales) s = static_cast<uint8_t>(120 + rng.u32() % 8);
  p.act_scales = {1.0f};
  std::vector<float> got(n);
  matmul_mxfp4_transposed(p.packed, p.scales, p.act, p.act_scales, got, k, n, 32, false, false);
  for (size_t col = 0; col < n; ++col) {
    double exact = 0;
    for (size_t kk = 0; kk < k; ++kk) {
      exact += p.act[kk] * e2m1(p.code(kk, col)) * std::ldexp(1.0, p.scales[col] - 127);
    }
    EXPECT_EQ(got[col], static_cast<float>(exact)) << "column " << col;
  }
}

TEST(Mxfp4Matmul, FailureTexts) {
  const Problem p = make_problem(64, 16, 32, 3);
  std::vector<float> out(16);
  EXPECT_EQ(fault_text([&] {
              matmul_mxfp4_transposed(p.packed, p.scales, p.act, std::vector<float>(1), out, 64, 16, 64, false, false);
            }),
            "<no fault>");  // a whole-K group is fine
  EXPECT_EQ(fault_text([&] {
              matmul_mxfp4_transposed(p.packed, p.scales, p.act, std::vector<float>(4), out, 64, 16, 16, false, false);
            }),
            "MXFP4 kernel requires group_size divisible by 32, got 16");
  EXPECT_NE(fault_text([&] {
              matmul_mxfp4_transposed(std::span(p.packed).first(8 * 16 - 1), p.scales, p.act, p.act_scales, out, 64,
                                      16, 32, false, false);
            }).find("packed"),
            std::string::npos);
  EXPECT_NE(fault_text([&] {
              matmul_mxfp4_transposed(p.packed, p.scales, p.act, p.act_scales, out, 64, 16, 32, false, true);
            }).find("packed"),
            std::string::npos);  // a plain layout is too short to be tiled
  EXPECT_EQ(fault_text([&] { matmul_mxfp4_transposed_chunk(false, p.packed, p.scales, p.act, p.act_scales, out, 64, 16, 32, 1); }),
            "assertion failed: chunk < (n + TILE_N - 1) / TILE_N");
}

}  // namespace
}  // namespace zelmor
