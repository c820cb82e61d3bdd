// Marlin repack: a test-side unpacker written from the layout's formulas
// (own permutation tables, inverse tiling, inverse scale blocks) must give back
// the input codes and scales exactly. Plus the fixed table entries, zero
// codes, shape refusals, expert assembly with down-projection padding, byte
// sizes and the sampled phase log.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "common/log.hpp"
#include "weights/expert_weights.hpp"
#include "weights/marlin/group_quant.hpp"
#include "weights/marlin/marlin_repack.hpp"

namespace zelmor {
namespace {

// The 1024-entry chunk permutation, built from its description.
std::vector<int> ref_perm(bool int8) {
  // Builds the 1024 positions in input order: each of the 32 values of i gives eight positions in
  // a 16 x 16 tile of 256 codes, and the four offsets repeat them in the four tiles of a 1024-code
  // chunk, so 32 x 4 x 8 = 1024 entries.
  std::vector<int> p;
  for (int i = 0; i < 32; ++i) {
    // col runs 0..7 and r takes 0, 2, 4 and 6: i = 5 gives col 1 and r 2.
    const int col = i / 4, r = 2 * (i % 4);
    // The eight positions are tile rows r, r+1, r+8 and r+9 at column col, then the same rows at
    // col+8; for i = 0 this is {0, 16, 128, 144, 8, 24, 136, 152}.
    const int v[8] = {16 * r + col,           16 * (r + 1) + col,     16 * (r + 8) + col,
                      16 * (r + 9) + col,     16 * r + col + 8,       16 * (r + 1) + col + 8,
                      16 * (r + 8) + col + 8, 16 * (r + 9) + col + 8};
    for (int off : {0, 256, 512, 768})
      for (int x : v) p.push_back(x + off);
  }
  // Interleaves each run of 8 (INT4) or 4 (INT8) entries; for i = 0 the INT4 order gives 0, 128,
  // 8, 136, 16, 144, 24, 152, and INT8 takes {0, 16, 128, 144} to 0, 128, 16, 144 and then 8, 136,
  // 24, 152, which are the first entries PermutationTables expects.
  const std::vector<int> order = int8 ? std::vector<int>{0, 2, 1, 3} : std::vector<int>{0, 2, 4, 6, 1, 3, 5, 7};
  std::vector<int> out(1024);
  // 1024 is a multiple of both 8 and 4, so the runs cover the table exactly.
  for (size_t g = 0; g < 1024; g += order.size())
    for (size_t m = 0; m < order.size(); ++m) out[g + m] = p[g + order[m]];
  return out;
}

// Inverse of the repack: codes [K][N] and scales [N][K/gs] in input order.
struct Unpacked {
  // Codes are unsigned: INT4 codes are 0..15, and INT8 codes are the signed value plus 128.
  std::vector<uint8_t> codes;     // [K][N]
  std::vector<uint16_t> scales;  // [N][G]
};

// Undoes the layout in four steps: it splits each packed 16-row strip of K into 16*N codes,
// reverses the chunk permutation, reverses the 16 x 16 tiling, and then reverses the scale blocks
// and turns [G][N] into [N][G].
Unpacked unpack_marlin(const MarlinWeight& m, bool int8) {
  const size_t K = m.k, N = m.n, G = K / m.group_size;
  const auto P = ref_perm(int8);
  Unpacked u;
  // Positions the inverse never writes keep 0xEE, which is above 15, so for INT4 they can never
  // equal an expected code.
  u.codes.assign(K * N, 0xEE);
  // A 32-bit word holds four INT8 codes or eight INT4 codes, with the lowest bits first.
  const size_t per_word = int8 ? 4 : 8, bits = int8 ? 8 : 4, mask = int8 ? 0xFF : 0xF;
  // For K = 16 and N = 64 in INT4 this is 1 x 16 x 64 / 8 = 128 words, as SmallestShapeSizes
  // expects.
  EXPECT_EQ(m.packed.size(), K / 16 * 16 * N / per_word);
  for (size_t kt = 0; kt < K / 16; ++kt) {
    std::vector<uint8_t> row(16 * N), tiles(16 * N);
    for (size_t j = 0; j < 16 * N; ++j) {
      // Code j of strip kt sits in word kt*(16N/per_word) + j/per_word, at bit offset bits*(j %
      // per_word).
      const uint32_t w = m.packed[kt * (16 * N / per_word) + j / per_word];
      row[j] = (w >> (bits * (j % per_word))) & mask;
    }
    // In each 1024-code chunk, packed position j holds tile position P[j], so writing
    // tiles[ch+P[j]] inverts it; because N is a multiple of 64, 16*N is a whole number of chunks.
    for (size_t ch = 0; ch < 16 * N; ch += 1024)
      for (size_t j = 0; j < 1024; ++j) tiles[ch + P[j]] = row[ch + j];
    // The strip holds N/16 tiles of 256 codes, each stored 16 k by 16 n in row order, and they are
    // put back into codes[k][n].
    for (size_t nt = 0; nt < N / 16; ++nt)
      for (size_t dk = 0; dk < 16; ++dk)
        for (size_t dn = 0; dn < 16; ++dn)
          u.codes[(16 * kt + dk) * N + 16 * nt + dn] = tiles[256 * nt + 16 * dk + dn];
  }
  EXPECT_EQ(m.scales.size(), G * N);
  std::vector<uint16_t> t(G * N);
  // Several groups per row use 64-entry blocks; a single group spanning K uses 32-entry blocks
  // with their own table.
  const size_t block = m.group_size < K ? 64 : 32;
  static const int single[32] = {0, 1, 8,  9,  16, 17, 24, 25, 2, 3, 10, 11, 18, 19, 26, 27,
                                 4, 5, 12, 13, 20, 21, 28, 29, 6, 7, 14, 15, 22, 23, 30, 31};
  for (size_t b = 0; b < G * N; b += block)
    for (size_t j = 0; j < block; ++j) {
      // In a 64-entry block, entry j came from 8*(j%8) + j/8, so j = 1 comes from 8 and j = 8 from
      // 1; in a 32-entry block, single[2] = 8, as the table checks and SmallestShapeSizes expect.
      const size_t from = block == 64 ? 8 * (j % 8) + j / 8 : single[j];
      t[b + from] = m.scales[b + j];
    }
  u.scales.resize(N * G);
  // t is [G][N] in group order; the input scales are [N][G].
  for (size_t g = 0; g < G; ++g)
    for (size_t n = 0; n < N; ++n) u.scales[n * G + g] = t[g * N + n];
  return u;
}

// Makes an n-row, k-column INT4 matrix of random bits; the seeded generator gives the same
// contents for the same seed, which SmallestShapeSizes relies on when it rebuilds its input.
QuantizedInt4 random_int4(size_t n, size_t k, size_t gs, uint32_t seed) {
  std::mt19937 rng(seed);
  QuantizedInt4 q{{}, {}, n, k, gs};
  for (size_t i = 0; i < n * k / 8; ++i) q.packed.push_back(static_cast<uint32_t>(rng()));
  for (size_t i = 0; i < n * (k / gs); ++i) q.scales.push_back(static_cast<uint16_t>(rng()));
  return q;
}

QuantizedInt8 random_int8(size_t n, size_t k, size_t gs, uint32_t seed) {
  std::mt19937 rng(seed);
  QuantizedInt8 q{{}, {}, n, k, gs};
  // Each INT8 code is the low byte of a random word, so it covers the whole signed range.
  for (size_t i = 0; i < n * k; ++i) q.packed.push_back(static_cast<int8_t>(rng()));
  for (size_t i = 0; i < n * (k / gs); ++i) q.scales.push_back(static_cast<uint16_t>(rng()));
  return q;
}

// Row n holds cols/8 words, and column k is nibble k%8 of word k/8, lowest nibble first.
uint8_t int4_nibble(const QuantizedInt4& q, size_t n, size_t k) {
  return (q.packed[n * (q.cols / 8) + k / 8] >> (4 * (k % 8))) & 0xF;
}

// Unpacked rows [row0, row0 + q.rows) must hold q's codes and scales.
void expect_rows_int4(const Unpacked& u, size_t N, size_t row0, const QuantizedInt4& q) {
  const size_t G = q.cols / q.group_size;
  for (size_t n = 0; n < q.rows; ++n) {
    for (size_t k = 0; k < q.cols; ++k)
      ASSERT_EQ(u.codes[k * N + row0 + n], int4_nibble(q, n, k)) << "n=" << n << " k=" << k;
    for (size_t g = 0; g < G; ++g) ASSERT_EQ(u.scales[(row0 + n) * G + g], q.scales[n * G + g]) << n << "," << g;
  }
}

void expect_rows_int8(const Unpacked& u, size_t N, size_t row0, const QuantizedInt8& q) {
  const size_t G = q.cols / q.group_size;
  for (size_t n = 0; n < q.rows; ++n) {
    for (size_t k = 0; k < q.cols; ++k)
      ASSERT_EQ(u.codes[k * N + row0 + n], static_cast<uint8_t>(q.packed[n * q.cols + k] + 128))
          << "n=" << n << " k=" << k;
    for (size_t g = 0; g < G; ++g) ASSERT_EQ(u.scales[(row0 + n) * G + g], q.scales[n * G + g]) << n << "," << g;
  }
}

// Rows [row0, row0 + count) are padding: code `code`, scale 0.
void expect_padding(const Unpacked& u, size_t N, size_t K, size_t G, size_t row0, size_t count, uint8_t code) {
  // Padding rows must carry the given code at every k and a zero scale in every group.
  for (size_t n = row0; n < row0 + count; ++n) {
    for (size_t k = 0; k < K; ++k) ASSERT_EQ(u.codes[k * N + n], code) << "n=" << n << " k=" << k;
    for (size_t g = 0; g < G; ++g) ASSERT_EQ(u.scales[n * G + g], 0) << n;
  }
}

// Returns what() of a Fault thrown by f, or "<no fault>" if f returns; any other exception is
// passed on.
template <typename F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

TEST(MarlinRepack, PermutationTables) {
  const auto& p4 = marlin_perm_int4();
  const auto& p8 = marlin_perm_int8();
  // These are the first eight entries of the worked build in ref_perm.
  const uint16_t first4[8] = {0, 128, 8, 136, 16, 144, 24, 152};
  const uint16_t first8[8] = {0, 128, 16, 144, 8, 136, 24, 152};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p4[i], first4[i]) << i;
    EXPECT_EQ(p8[i], first8[i]) << i;
  }
  const auto r4 = ref_perm(false), r8 = ref_perm(true);
  for (int j = 0; j < 1024; ++j) {
    ASSERT_EQ(p4[j], r4[j]) << j;
    ASSERT_EQ(p8[j], r8[j]) << j;
  }
  // Counts each value; .at throws on a value outside 0..1023, and a count of one for each value
  // makes p4 a permutation.
  std::vector<int> seen(1024, 0);
  for (auto v : p4) seen.at(v)++;
  for (int c : seen) ASSERT_EQ(c, 1);
  // These match the 64-entry rule 8*(j%8) + j/8 and single[2] in unpack_marlin.
  EXPECT_EQ(marlin_scale_perm()[1], 8);
  EXPECT_EQ(marlin_scale_perm()[8], 1);
  EXPECT_EQ(marlin_scale_perm_single()[2], 8);
}

struct Shape {
  size_t n, k, gs;
};

// 32-entry scale blocks (one group per row) and 64-entry ones, one and
// several 1024-code chunks per row.
const Shape kShapes[] = {{64, 16, 16}, {64, 256, 128}, {192, 64, 32}, {128, 128, 128}, {256, 48, 16}, {64, 32, 64}};

TEST(MarlinRepack, Int4RoundTrip) {
  for (Shape s : kShapes) {
    SCOPED_TRACE(testing::Message() << "N=" << s.n << " K=" << s.k << " gs=" << s.gs);
    // The seed comes from the shape, so every shape gets its own data and each run repeats it.
    const auto q = random_int4(s.n, s.k, s.gs, static_cast<uint32_t>(s.n * 31 + s.k));
    const MarlinWeight m = marlin_repack(q);
    EXPECT_EQ(m.n, s.n);
    EXPECT_EQ(m.k, s.k);
    EXPECT_EQ(m.group_size, s.gs);
    expect_rows_int4(unpack_marlin(m, false), s.n, 0, q);
  }
}

TEST(MarlinRepack, Int8RoundTrip) {
  for (Shape s : kShapes) {
    SCOPED_TRACE(testing::Message() << "N=" << s.n << " K=" << s.k << " gs=" << s.gs);
    const auto q = random_int8(s.n, s.k, s.gs, static_cast<uint32_t>(s.n * 17 + s.k));
    const MarlinWeight m = marlin_repack_int8(q);
    // INT8 packs four codes per word, so there are n*k/4 words.
    ASSERT_EQ(m.packed.size(), s.n * s.k / 4);
    expect_rows_int8(unpack_marlin(m, true), s.n, 0, q);
  }
}

TEST(MarlinRepack, SmallestShapeSizes) {
  // A 64 x 16 matrix with group size 16 has 64*16/8 = 128 words and 64 x 1 scales.
  const auto m = marlin_repack(random_int4(64, 16, 16, 1));
  EXPECT_EQ(m.packed.size(), 128u);
  EXPECT_EQ(m.scales.size(), 64u);
  // one group per row: 32-entry blocks, so entry 2 comes from position 8
  const auto q = random_int4(64, 16, 16, 1);
  EXPECT_EQ(m.scales[2], q.scales[8]);
  // K = 256 with group size 128 gives two groups, so 64 x 2 = 128 scales.
  const auto m2 = marlin_repack(random_int4(64, 256, 128, 2));
  EXPECT_EQ(m2.scales.size(), 128u);
}

TEST(MarlinRepack, ZeroCodes) {
  // Every nibble is 8, so any reordering of the codes still packs to the same word.
  QuantizedInt4 q4{std::vector<uint32_t>(128 * 64 / 8, 0x88888888u), std::vector<uint16_t>(128 * 2, 0x3F80), 128, 64,
                   32};
  for (uint32_t w : marlin_repack(q4).packed) ASSERT_EQ(w, 0x88888888u);
  // An INT8 zero is stored as code 128, so every byte is 0x80.
  QuantizedInt8 q8{std::vector<int8_t>(64 * 32, 0), std::vector<uint16_t>(64, 0x3F80), 64, 32, 32};
  for (uint32_t w : marlin_repack_int8(q8).packed) ASSERT_EQ(w, 0x80808080u);
}

TEST(MarlinRepack, ShapesThatDoNotTileAreRefused) {
  // N = 96 is not a multiple of 64; in the next case K = 24 splits into groups of 8 but is not a
  // multiple of 16.
  EXPECT_EQ(fault_text([] { marlin_repack(random_int4(96, 16, 16, 1)); }),
            "N (96) must be divisible by 64 (Marlin tile constraint)");
  EXPECT_EQ(fault_text([] { marlin_repack(random_int4(64, 24, 8, 1)); }), "K (24) must be divisible by 16");
  EXPECT_EQ(fault_text([] { marlin_repack_int8(random_int8(96, 16, 16, 1)); }),
            "N (96) must be divisible by 64 (Marlin tile constraint)");
  EXPECT_EQ(fault_text([] { marlin_repack_int8(random_int8(64, 24, 8, 1)); }), "K (24) must be divisible by 16");
  // A zero group size and a packed buffer one word short must both throw, but their texts are not
  // checked.
  QuantizedInt4 zero_gs = random_int4(64, 16, 16, 1);
  zero_gs.group_size = 0;
  EXPECT_THROW(marlin_repack(zero_gs), Fault);
  QuantizedInt4 short_buf = random_int4(64, 16, 16, 1);
  short_buf.packed.pop_back();
  EXPECT_THROW(marlin_repack(short_buf), Fault);
}

TEST(MarlinRepack, DownPaddingRule) {
  // The cases shown: equal sizes 2880 and 64 gain 64 rows, equal sizes 2048 gain none, and unequal
  // sizes 2880 and 1440 gain none.
  EXPECT_EQ(marlin_w2_padded_n(2880, 2880), 2944u);
  EXPECT_EQ(marlin_w2_padded_n(2048, 2048), 2048u);
  EXPECT_EQ(marlin_w2_padded_n(2880, 1440), 2880u);
  EXPECT_EQ(marlin_w2_padded_n(64, 64), 128u);
}

ExpertWeights random_expert(size_t h, size_t i, size_t gs, int bits, uint32_t seed) {
  // Gate and up have i rows and h columns, down has h rows and i columns, and the three use
  // consecutive seeds.
  if (bits == 4) return {random_int4(i, h, gs, seed), random_int4(i, h, gs, seed + 1), random_int4(h, i, gs, seed + 2)};
  return {random_int8(i, h, gs, seed), random_int8(i, h, gs, seed + 1), random_int8(h, i, gs, seed + 2)};
}

// w13 is gate rows then up rows; w2 is down, padded with 64 rows of zero
// bits (INT4 code 0, INT8 code 128) and zero scales when H == I.
TEST(MarlinRepack, ExpertAssemblyAndPadding) {
  struct S {
    size_t h, i, gs;
  };
  for (int bits : {4, 8}) {
    for (S s : {S{64, 64, 32}, S{128, 64, 64}, S{64, 32, 16}}) {
      SCOPED_TRACE(testing::Message() << "bits=" << bits << " H=" << s.h << " I=" << s.i << " gs=" << s.gs);
      const auto e = random_expert(s.h, s.i, s.gs, bits, static_cast<uint32_t>(s.h + s.i + bits));
      const auto u = UnifiedExpertWeights::from_expert_weights_marlin(e, static_cast<uint32_t>(bits));
      EXPECT_EQ(u.hidden_size, s.h);
      EXPECT_EQ(u.intermediate_size, s.i);
      EXPECT_EQ(u.group_size, s.gs);
      EXPECT_EQ(u.w13_bits, bits);
      EXPECT_EQ(u.w2_bits, bits);
      EXPECT_FALSE(u.tiled);
      const size_t hp = marlin_w2_padded_n(s.h, s.i);
      EXPECT_EQ(hp, s.h == s.i ? s.h + 64 : s.h);
      // The byte sizes must match the assembled buffers, at 4 bytes per packed word and 2 bytes
      // per scale.
      EXPECT_EQ(marlin_expert_byte_sizes(s.h, s.i, s.gs, static_cast<uint32_t>(bits)),
                (ExpertByteSizes{u.w13_packed.size() * 4, u.w13_scales.size() * 2, u.w2_packed.size() * 4,
                                 u.w2_scales.size() * 2}));

      // w13 stacks gate and up along N, so it is h deep with 2i columns; gate fills columns 0..i-1
      // and up fills i..2i-1.
      MarlinWeight w13{u.w13_packed.to_vector(), u.w13_scales.to_vector(), s.h, 2 * s.i, s.gs};
      // w2 is i deep and padded to hp columns.
      MarlinWeight w2{u.w2_packed.to_vector(), u.w2_scales.to_vector(), s.i, hp, s.gs};
      const auto u13 = unpack_marlin(w13, bits == 8);
      const auto u2 = unpack_marlin(w2, bits == 8);
      if (bits == 4) {
        expect_rows_int4(u13, 2 * s.i, 0, e.gate.as_int4());
        expect_rows_int4(u13, 2 * s.i, s.i, e.up.as_int4());
        expect_rows_int4(u2, hp, 0, e.down.as_int4());
      } else {
        expect_rows_int8(u13, 2 * s.i, 0, e.gate.as_int8());
        expect_rows_int8(u13, 2 * s.i, s.i, e.up.as_int8());
        expect_rows_int8(u2, hp, 0, e.down.as_int8());
      }
      // Columns h..hp-1 of w2 are padding: i deep, with i/gs groups.
      expect_padding(u2, hp, s.i, s.i / s.gs, s.h, hp - s.h, bits == 4 ? 0 : 128);
    }
  }
}

// Full-size expert with H = I = 2880: the down projection pads to 2944.
TEST(MarlinRepack, Expert2880PadsTo2944) {
  const auto e = random_expert(2880, 2880, 32, 4, 11);
  const auto u = UnifiedExpertWeights::from_expert_weights_marlin(e, 4);
  // 2944 columns x 2880 deep at eight codes per word.
  EXPECT_EQ(u.w2_packed.size(), 2944u * 2880 / 8);
  EXPECT_EQ(u.w2_scales.size(), 2944u * 2880 / 32);
  EXPECT_EQ(u.w13_packed.size(), 2u * 2880 * 2880 / 8);
  const auto sizes = marlin_expert_byte_sizes(2880, 2880, 32, 4);
  EXPECT_EQ(sizes.w2_packed, u.w2_packed.size() * 4);
  EXPECT_EQ(sizes.w13_scales, u.w13_scales.size() * 2);
  const auto u2 = unpack_marlin(MarlinWeight{u.w2_packed.to_vector(), u.w2_scales.to_vector(), 2880, 2944, 32}, false);
  expect_rows_int4(u2, 2944, 0, e.down.as_int4());
  // 2880/32 = 90 groups, checked over the 64 padded columns 2880..2943.
  expect_padding(u2, 2944, 2880, 90, 2880, 64, 0);
}

TEST(MarlinRepack, ByteSizes) {
  // INT4 with H = 7168, I = 2048 and group size 128: w13 has 2 x 2048 rows of 7168/8 = 896 words
  // and 56 groups, and w2 has 7168 rows of 256 words and 16 groups; INT8 doubles the words to 1792
  // and 512.
  EXPECT_EQ(marlin_expert_byte_sizes(7168, 2048, 128, 4),
            (ExpertByteSizes{2 * 2048 * 896 * 4, 2 * 2048 * 56 * 2, 7168 * 256 * 4, 7168 * 16 * 2}));
  EXPECT_EQ(marlin_expert_byte_sizes(7168, 2048, 128, 8),
            (ExpertByteSizes{2 * 2048 * 1792 * 4, 2 * 2048 * 56 * 2, 7168 * 512 * 4, 7168 * 16 * 2}));
  // A width of 7 is sized as INT8 (2880/4 = 720 words), and w2 is padded to 2944 rows.
  EXPECT_EQ(marlin_expert_byte_sizes(2880, 2880, 32, 7),
            (ExpertByteSizes{2 * 2880 * 720 * 4, 2 * 2880 * 90 * 2, 2944 * 720 * 4, 2944 * 90 * 2}));
  EXPECT_THROW(marlin_expert_byte_sizes(64, 64, 0, 4), Fault);
}

TEST(MarlinRepack, ExpertWidthIsChecked) {
  const auto e4 = random_expert(64, 32, 32, 4, 1);
  const auto e8 = random_expert(64, 32, 32, 8, 2);
  // Only down is INT8, so the INT4 check fails on it.
  ExpertWeights mixed = e4;
  mixed.down = e8.down;
  EXPECT_EQ(fault_text([&] { UnifiedExpertWeights::from_expert_weights_marlin(mixed, 4); }),
            "Expected INT4 weight, got INT8");
  const char* msgs[3] = {"Expected INT8 gate for Marlin INT8", "Expected INT8 up for Marlin INT8",
                         "Expected INT8 down for Marlin INT8"};
  // Case 0 swaps gate, up and down to INT4, case 1 swaps up and down, and case 2 swaps down only;
  // each message names gate, up or down in that order, so the first wrong weight in that order is
  // the one reported.
  for (int which = 0; which < 3; ++which) {
    ExpertWeights m = e8;
    if (which <= 0) m.gate = e4.gate;
    if (which <= 1) m.up = e4.up;
    m.down = e4.down;
    EXPECT_EQ(fault_text([&] { UnifiedExpertWeights::from_expert_weights_marlin(m, 8); }), msgs[which]);
  }
  // any width but 4 means INT8
  EXPECT_EQ(UnifiedExpertWeights::from_expert_weights_marlin(e8, 0).w13_bits, 8);
}

// Keeps the payload of each message; base_sink<std::mutex> holds its lock around sink_it_, and the
// test reads lines only after the sink is removed.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

// The counter is process-wide, so after five warm-up calls exactly one of any
// 384 consecutive calls logs.
TEST(MarlinRepack, PhaseLogIsSampled) {
  // The sink is attached and debug is turned on for the marlin logger only for this test; both are
  // undone before the assertions, so a failing check does not leave them set.
  auto sink = std::make_shared<CaptureSink>();
  log::shared_sink()->add_sink(sink);
  log::apply_filter("zelmor::weights::marlin=debug");
  const auto q4 = random_int4(64, 16, 16, 3);
  const auto q8 = random_int8(64, 16, 16, 3);
  for (int i = 0; i < 5; ++i) {
    marlin_repack(q4);
    marlin_repack_int8(q8);
  }
  // Drops anything the warm-up calls logged.
  sink->lines.clear();
  for (int i = 0; i < 384; ++i) {
    marlin_repack(q4);
    marlin_repack_int8(q8);
  }
  log::apply_filter("");
  log::shared_sink()->remove_sink(sink);

  // One of the 384 calls to each function logs, so there are two lines in all, one per form.
  ASSERT_EQ(sink->lines.size(), 2u);
  const std::regex int4_line(
      R"(marlin_repack \[64×16\] total=\d+\.\dms: unpack=\d+\.\d transpose=\d+\.\d tile=\d+\.\d pack=\d+\.\d scales=\d+\.\dms)");
  const std::regex int8_line(
      R"(marlin_repack_int8 \[64×16\] total=\d+\.\dms: convert=\d+\.\d tile\+perm=\d+\.\d pack=\d+\.\d scales=\d+\.\dms)");
  int n4 = 0, n8 = 0;
  for (const auto& l : sink->lines) {
    // regex_match must match the whole line, and its bool adds as 0 or 1.
    n4 += std::regex_match(l, int4_line);
    n8 += std::regex_match(l, int8_line);
  }
  EXPECT_EQ(n4, 1) << sink->lines[0] << "\n" << sink->lines[1];
  EXPECT_EQ(n8, 1) << sink->lines[0] << "\n" << sink->lines[1];
}

}  // namespace
}  // namespace zelmor
