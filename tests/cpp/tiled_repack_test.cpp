// Tiled repack: element placement by the tile formula, zero padding, and the
// exact buffer sizes.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/tiled_repack.hpp"
#include "kernel_test_support.hpp"

namespace zelmor {
namespace {

// Tiles are 256 columns wide. Tile t holds its rows one after another, each row 256 entries long,
// so element (r, c) of tile t sits at t*rows*256 + r*256 + c. Columns at or beyond n must read
// back as zero. The widths cover a lone column, one under, at and over a tile, and two full tiles.
// For example, n = 257 gives tiles = 2, and the second tile holds one real column and 255 zero
// ones. Eight int4 values fill a 32-bit word, so k = 64 gives rows = 8.
TEST(TiledRepack, Int4WordsAndScalesFollowTheTileFormula) {
  testing::Rng rng(3);
  for (size_t n : {1, 255, 256, 257, 300, 512}) {
    SCOPED_TRACE(n);
    const size_t k = 64, rows = k / 8, groups = 4, tiles = (n + 255) / 256;
    const std::vector<uint32_t> words = rng.words(rows * n);
    std::vector<uint16_t> scales(groups * n);
    // With real scales kept nonzero, a padding slot that wrongly copied a real scale can never
    // pass as the expected zero.
    for (auto& s : scales) s = static_cast<uint16_t>(rng.u32() | 1);  // never zero
    const auto tw = repack_tiled_int4_packed(words, k, n);
    const auto ts = repack_tiled_scales(scales, groups, n);
    ASSERT_EQ(tw.size(), rows * tiles * 256);
    ASSERT_EQ(ts.size(), groups * tiles * 256);
    for (size_t t = 0; t < tiles; ++t) {
      for (size_t c = 0; c < 256; ++c) {
        const size_t col = t * 256 + c;
        for (size_t r = 0; r < rows; ++r) {
          // Source words are row-major with n words per row, so column col of row r is words[r * n
          // + col].
          ASSERT_EQ(tw[t * rows * 256 + r * 256 + c], col < n ? words[r * n + col] : 0u) << t << " " << r << " " << c;
        }
        for (size_t g = 0; g < groups; ++g) {
          ASSERT_EQ(ts[t * groups * 256 + g * 256 + c], col < n ? scales[g * n + col] : 0u);
        }
      }
    }
  }
}

TEST(TiledRepack, Int8BytesWithPaddedLastTile) {
  // N = 300: two tiles, the second holding 44 real columns and 212 zero ones.
  const size_t k = 6, n = 300;
  std::vector<uint8_t> bytes(k * n);
  // OR-ing in 1 keeps every real byte nonzero, so a misplaced real byte cannot look like padding.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1) | 1;
  // Rounded up to whole words; here 6 * 300 = 1800 bytes fit exactly in 450 words.
  std::vector<uint32_t> words((k * n + 3) / 4, 0);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  const auto tiled = repack_tiled_int8_packed(words, k, n);
  // Two tiles of 6 rows by 256 bytes make 3072 bytes, which is 768 words.
  ASSERT_EQ(tiled.size(), 2 * k * 256 / 4);
  std::vector<uint8_t> out(tiled.size() * 4);
  std::memcpy(out.data(), tiled.data(), out.size());
  for (size_t t = 0; t < 2; ++t) {
    for (size_t kk = 0; kk < k; ++kk) {
      for (size_t c = 0; c < 256; ++c) {
        const size_t col = t * 256 + c;
        ASSERT_EQ(out[t * k * 256 + kk * 256 + c], col < n ? bytes[kk * n + col] : 0) << t << " " << kk << " " << c;
      }
    }
  }
}

TEST(TiledRepack, IntoMemoryWritesEveryElement) {
  // Into memory full of ones: the padding must come out zero, as in the vectors.
  testing::Rng rng(5);
  const size_t k = 64, n = 300, groups = 2;
  const std::vector<uint32_t> words = rng.words(k * n / 4);
  const std::vector<uint16_t> scales(groups * n, 0x3f80);
  // Destinations start with every bit set, so any element the _into variants skip, padding
  // included, differs from the vector results and fails the comparisons below.
  std::vector<uint32_t> w4(tiled_int4_words(k, n), ~0u), w8(tiled_int8_words(k, n), ~0u);
  std::vector<uint16_t> ts(tiled_scale_count(groups, n), 0xffff);
  repack_tiled_int4_packed_into(words, k, n, w4.data());
  repack_tiled_int8_packed_into(words, k, n, w8.data());
  repack_tiled_scales_into(scales, groups, n, ts.data());
  EXPECT_EQ(w4, repack_tiled_int4_packed(words, k, n));
  EXPECT_EQ(w8, repack_tiled_int8_packed(words, k, n));
  EXPECT_EQ(ts, repack_tiled_scales(scales, groups, n));
}

}  // namespace
}  // namespace zelmor
