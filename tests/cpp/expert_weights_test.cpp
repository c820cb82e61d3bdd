// Transposition of experts into the CPU layout, checked against the index
// formulas of that layout; width and shape refusals; byte sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "weights/expert_weights.hpp"
#include "weights/marlin/group_quant.hpp"

namespace zelmor {
namespace {

// Draws n values from a normal distribution with mean 0 and spread 0.05 and rounds each to bf16. A
// fixed seed always gives the same values, so a failing case can be replayed exactly.
std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<uint16_t> x(n);
  for (auto& v : x) v = f32_to_bf16(d(rng));
  return x;
}

// Builds gate and up as [i][h] and down as [h][i] from seeds seed, seed + 1 and seed + 2, so the
// three projections hold different values and a swapped projection cannot go unnoticed. bits == 4
// selects INT4, and any other width selects INT8.
ExpertWeights quantized_expert(size_t h, size_t i, size_t gs, int bits, uint32_t seed) {
  auto q = [&](size_t rows, size_t cols, uint32_t s) -> QuantWeight {
    auto x = random_bf16(rows * cols, s);
    if (bits == 4) return quantize_int4(x, rows, cols, gs);
    return quantize_int8(x, rows, cols, gs);
  };
  return ExpertWeights{q(i, h, seed), q(i, h, seed + 1), q(h, i, seed + 2)};
}

// Returns byte i of a word array, reading the bytes of each word from lowest to highest: byte 5 is
// bits 8..15 of words[1]. The INT8 layout tests address byte matrices this way.
uint8_t byte_at(std::span<const uint32_t> words, size_t i) { return (words[i / 4] >> (8 * (i % 4))) & 0xFF; }

template <typename F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

// H = I = 8: one input block, so w13 is the gate rows' single words then the
// up rows', and w2 the down rows' words.
TEST(ExpertWeights, EightByEightInt4) {
  // Builds a hand-made INT4 projection with one packed word and one scale per row: cols 8 fills
  // exactly one word and group_size 8 makes one group. Each word is tag | row and each scale is
  // tag >> 16 | row. With tag 0x20000000 and row 3 that gives word 0x20000003 and scale 0x2003, so
  // a misplaced entry shows both its projection and its row.
  auto proj = [](size_t rows, uint32_t tag) {
    QuantizedInt4 q;
    q.rows = rows;
    q.cols = 8;
    q.group_size = 8;
    for (uint32_t n = 0; n < rows; ++n) {
      q.packed.push_back(tag | n);
      q.scales.push_back(static_cast<uint16_t>(tag >> 16 | n));
    }
    return QuantWeight(q);
  };
  // The aggregate order is gate, up, down, which matches tags 1, 2 and 3 in the checks below.
  ExpertWeights e{proj(8, 0x10000000), proj(8, 0x20000000), proj(8, 0x30000000)};
  const auto u = UnifiedExpertWeights::from_expert_weights(e);
  // 16 words are the 8 gate words followed by the 8 up words of the single input block. w2 holds
  // only down's 8 words.
  ASSERT_EQ(u.w13_packed.size(), 16u);
  ASSERT_EQ(u.w2_packed.size(), 8u);
  for (uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(u.w13_packed[n], 0x10000000u | n);
    EXPECT_EQ(u.w13_packed[8 + n], 0x20000000u | n);
    EXPECT_EQ(u.w2_packed[n], 0x30000000u | n);
    EXPECT_EQ(u.w13_scales[n], 0x1000 | n);
    EXPECT_EQ(u.w13_scales[8 + n], 0x2000 | n);
    EXPECT_EQ(u.w2_scales[n], 0x3000 | n);
  }
  EXPECT_EQ(u.hidden_size, 8u);
  EXPECT_EQ(u.intermediate_size, 8u);
  EXPECT_EQ(u.group_size, 8u);
  EXPECT_EQ(u.w13_bits, 4);
  EXPECT_EQ(u.w2_bits, 4);
  // This builder's output is expected untiled and without biases.
  EXPECT_FALSE(u.tiled);
  EXPECT_FALSE(u.gate_bias || u.up_bias || u.down_bias);
}

// Shapes with several blocks and groups in both directions, H != I, and
// transposition block edges (16) not aligned with the sizes.
TEST(ExpertWeights, Int4TranspositionFollowsLayout) {
  struct S {
    size_t h, i, gs;
  };
  // The cases give 8 input blocks with 48 rows and 4 groups; 17 input blocks with 24 rows, where
  // 136 is not a multiple of 16; and 32 blocks with only 2 groups of 128.
  for (S s : {S{64, 48, 16}, S{136, 24, 8}, S{256, 128, 128}}) {
    SCOPED_TRACE(testing::Message() << "H=" << s.h << " I=" << s.i << " gs=" << s.gs);
    // The seed h + i differs for each case, so no two cases share weights.
    const auto e = quantized_expert(s.h, s.i, s.gs, 4, static_cast<uint32_t>(s.h + s.i));
    const auto u = UnifiedExpertWeights::from_expert_weights(e);
    const auto &g = e.gate.as_int4(), &up = e.up.as_int4(), &d = e.down.as_int4();
    const size_t H = s.h, I = s.i, gs = s.gs;
    // One INT4 word packs 8 values, so w13 (2I rows of H) takes 2*I*H/8 words. For H=64 and I=48
    // that is 768 words.
    ASSERT_EQ(u.w13_packed.size(), 2 * I * H / 8);
    ASSERT_EQ(u.w2_packed.size(), H * I / 8);
    ASSERT_EQ(u.w13_scales.size(), 2 * I * H / gs);
    ASSERT_EQ(u.w2_scales.size(), H * I / gs);
    for (size_t kb = 0; kb < H / 8; ++kb)
      for (size_t n = 0; n < I; ++n) {
        ASSERT_EQ(u.w13_packed[kb * 2 * I + n], g.packed[n * (H / 8) + kb]) << kb << "," << n;
        ASSERT_EQ(u.w13_packed[kb * 2 * I + I + n], up.packed[n * (H / 8) + kb]) << kb << "," << n;
      }
    for (size_t gi = 0; gi < H / gs; ++gi)
      for (size_t n = 0; n < I; ++n) {
        ASSERT_EQ(u.w13_scales[gi * 2 * I + n], g.scales[n * (H / gs) + gi]);
        ASSERT_EQ(u.w13_scales[gi * 2 * I + I + n], up.scales[n * (H / gs) + gi]);
      }
    for (size_t ib = 0; ib < I / 8; ++ib)
      for (size_t h = 0; h < H; ++h) ASSERT_EQ(u.w2_packed[ib * H + h], d.packed[h * (I / 8) + ib]);
    for (size_t gi = 0; gi < I / gs; ++gi)
      for (size_t h = 0; h < H; ++h) ASSERT_EQ(u.w2_scales[gi * H + h], d.scales[h * (I / gs) + gi]);
  }
}

// Byte matrices in word storage; 2I*H and H*I of 30 and 15 leave 2 and 1
// tail bytes that must be zero.
TEST(ExpertWeights, Int8TranspositionFollowsLayoutAndZeroesTail) {
  struct S {
    size_t h, i, gs;
  };
  // For H=3, I=5, w13 has 30 bytes in 8 words, leaving 2 tail bytes, and w2 has 15 bytes in 4
  // words, leaving 1. The other two cases fill whole words.
  for (S s : {S{3, 5, 1}, S{40, 24, 8}, S{64, 33, 1}}) {
    SCOPED_TRACE(testing::Message() << "H=" << s.h << " I=" << s.i << " gs=" << s.gs);
    const auto e = quantized_expert(s.h, s.i, s.gs, 8, static_cast<uint32_t>(7 * s.h + s.i));
    const auto u = UnifiedExpertWeights::from_expert_weights_int8(e);
    const auto &g = e.gate.as_int8(), &up = e.up.as_int8(), &d = e.down.as_int8();
    const size_t H = s.h, I = s.i, gs = s.gs;
    EXPECT_EQ(u.w13_bits, 8);
    EXPECT_EQ(u.w2_bits, 8);
    // Byte matrices are rounded up to whole 4-byte words.
    ASSERT_EQ(u.w13_packed.size(), (2 * I * H + 3) / 4);
    ASSERT_EQ(u.w2_packed.size(), (H * I + 3) / 4);
    for (size_t k = 0; k < H; ++k)
      for (size_t n = 0; n < I; ++n) {
        // In the INT8 layout, row k of w13 holds 2I bytes: gate column k of rows 0..I-1 and then
        // up column k. For H=3, I=5, k=2 and n=1, gate byte 21 is compared with g.packed[1*3+2].
        ASSERT_EQ(static_cast<int8_t>(byte_at(u.w13_packed, k * 2 * I + n)), g.packed[n * H + k]);
        ASSERT_EQ(static_cast<int8_t>(byte_at(u.w13_packed, k * 2 * I + I + n)), up.packed[n * H + k]);
      }
    // Every byte past the 2*I*H matrix bytes, up to the end of the last word, must be zero.
    for (size_t b = 2 * I * H; b < 4 * u.w13_packed.size(); ++b) EXPECT_EQ(byte_at(u.w13_packed, b), 0) << b;
    for (size_t i = 0; i < I; ++i)
      for (size_t h = 0; h < H; ++h)
        ASSERT_EQ(static_cast<int8_t>(byte_at(u.w2_packed, i * H + h)), d.packed[h * I + i]);
    for (size_t b = H * I; b < 4 * u.w2_packed.size(); ++b) EXPECT_EQ(byte_at(u.w2_packed, b), 0) << b;
    for (size_t gi = 0; gi < H / gs; ++gi)
      for (size_t n = 0; n < I; ++n) ASSERT_EQ(u.w13_scales[gi * 2 * I + I + n], up.scales[n * (H / gs) + gi]);
    for (size_t gi = 0; gi < I / gs; ++gi)
      for (size_t h = 0; h < H; ++h) ASSERT_EQ(u.w2_scales[gi * H + h], d.scales[h * (I / gs) + gi]);
  }
}

// Both experts are 16x8 with group 8 and differ only in width, so only the width can cause a
// refusal.
TEST(ExpertWeights, WrongWidthIsRefused) {
  const auto e4 = quantized_expert(16, 8, 8, 4, 1);
  const auto e8 = quantized_expert(16, 8, 8, 8, 2);
  // which picks gate, up or down in turn to replace with an INT8 projection. The INT4 builder is
  // expected to give the same message whichever one it is.
  for (int which = 0; which < 3; ++which) {
    ExpertWeights mixed = e4;
    (which == 0 ? mixed.gate : which == 1 ? mixed.up : mixed.down) =
        (which == 0 ? e8.gate : which == 1 ? e8.up : e8.down);
    EXPECT_EQ(fault_text([&] { UnifiedExpertWeights::from_expert_weights(mixed); }),
              "Expected INT4 weight, got INT8")
        << which;
  }
  // The INT8 builder names the projection it refuses.
  const char* int8_msgs[3] = {"Expected INT8 gate weight", "Expected INT8 up weight", "Expected INT8 down weight"};
  for (int which = 0; which < 3; ++which) {
    // Everything from `which` on is INT4: the first bad one is reported.
    ExpertWeights mixed = e8;
    // which 0 makes all three projections INT4, which 1 makes up and down INT4, and which 2 makes
    // only down INT4. The message must name gate, up or down respectively, so the check order is
    // gate, up, down.
    if (which <= 0) mixed.gate = e4.gate;
    if (which <= 1) mixed.up = e4.up;
    mixed.down = e4.down;
    EXPECT_EQ(fault_text([&] { UnifiedExpertWeights::from_expert_weights_int8(mixed); }), int8_msgs[which]);
  }
  // Reading an INT8 value as INT4 gives the same message that the INT4 builder gives.
  EXPECT_EQ(fault_text([] { QuantWeight(QuantizedInt8{}).as_int4(); }), "Expected INT4 weight, got INT8");
}

// Projections that do not describe one expert would be read out of bounds.
TEST(ExpertWeights, InconsistentShapesAreRefused) {
  // base4 and base8 use H=16, I=8. other4 uses I=16 and other8 uses H=32, so their projections fit
  // against base in neither rows nor columns.
  const auto base4 = quantized_expert(16, 8, 8, 4, 3);
  const auto base8 = quantized_expert(16, 8, 8, 8, 4);
  auto other4 = quantized_expert(16, 16, 8, 4, 5);
  auto other8 = quantized_expert(32, 8, 8, 8, 6);

  ExpertWeights e = base4;
  e.up = other4.up;  // 16 rows against the gate's 8
  EXPECT_THROW(UnifiedExpertWeights::from_expert_weights(e), Fault);
  e = base4;
  e.down = other4.gate;  // [16][16] instead of [16][8]
  EXPECT_THROW(UnifiedExpertWeights::from_expert_weights(e), Fault);
  e = base4;
  // Alternative 0 of the variant is the INT4 form. Dropping one word leaves fewer words than
  // rows*cols/8.
  std::get<0>(e.up.value).packed.pop_back();  // truncated buffer
  EXPECT_THROW(UnifiedExpertWeights::from_expert_weights(e), Fault);
  e = base8;
  e.down = other8.down;
  EXPECT_THROW(UnifiedExpertWeights::from_expert_weights_int8(e), Fault);
  e = base8;
  // Alternative 1 is INT8. Three scales fall far short of the 8 rows times 16/8 groups = 16 the
  // gate needs.
  std::get<1>(e.gate.value).scales.resize(3);
  EXPECT_THROW(UnifiedExpertWeights::from_expert_weights_int8(e), Fault);
}

// For INT4 at H=7168, I=2048, gs=128: w13 has 2I rows of 896 words of 4 bytes and 56 two-byte
// scales per row. w2 has H rows of 256 words and 16 scales per row.
TEST(ExpertWeights, CpuByteSizes) {
  // H=7168, I=2048, gs=128
  EXPECT_EQ(cpu_expert_byte_sizes(7168, 2048, 128, 4),
            (ExpertByteSizes{2 * 2048 * 896 * 4, 2 * 2048 * 56 * 2, 7168 * 256 * 4, 7168 * 16 * 2}));
  // INT8 takes one byte per value (2*2048*7168 for w13), while the scale sizes stay as they were
  // for INT4.
  EXPECT_EQ(cpu_expert_byte_sizes(7168, 2048, 128, 8),
            (ExpertByteSizes{2 * 2048 * 7168, 2 * 2048 * 56 * 2, 7168 * 2048, 7168 * 16 * 2}));
  // any width but 4 is INT8; odd byte counts round up to whole words
  EXPECT_EQ(cpu_expert_byte_sizes(3, 5, 1, 0), (ExpertByteSizes{32, 60, 16, 30}));
  // A group size of 0 is expected to fault.
  EXPECT_THROW(cpu_expert_byte_sizes(64, 32, 0, 4), Fault);

  // and they describe what the builders produce
  for (int bits : {4, 8}) {
    // H=64, I=40, gs=8 gives 5 groups along I, so the size formula is tied to buffers that were
    // actually built and not only to the arithmetic above.
    const auto e = quantized_expert(64, 40, 8, bits, 9);
    const auto u = bits == 4 ? UnifiedExpertWeights::from_expert_weights(e)
                             : UnifiedExpertWeights::from_expert_weights_int8(e);
    EXPECT_EQ(cpu_expert_byte_sizes(64, 40, 8, bits),
              (ExpertByteSizes{u.w13_packed.size() * 4, u.w13_scales.size() * 2, u.w2_packed.size() * 4,
                               u.w2_scales.size() * 2}))
        << bits;
  }
}

}  // namespace
}  // namespace zelmor
