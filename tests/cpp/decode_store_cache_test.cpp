// Decode weights cache file: a round trip keeps every byte; a file whose
// checksums were made to match damaged contents is still refused by its table
// checks, and the store is left untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "decode/decode_store.hpp"
#include "decode/decode_store_cache.hpp"
#include "test_support.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_format.hpp"

namespace zelmor {
namespace {

const DecodeCacheKey kKey{11, 22, 33, 32};

DecodeStore filled_store() {
  DecodeStore s;
  s.group_size = 32;
  std::mt19937 rng(5);
  std::normal_distribution<float> d;
  auto values = [&](size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
  };
  store_weight_f32(s, values(40 * 64).data(), 40, 64, 4);
  store_weight_f32(s, values(300 * 32).data(), 300, 32, 8);
  repack_decode_weights_tiled(s);
  store_weight_f32(s, values(8 * 96).data(), 8, 96, 4);  // one left untiled
  store_norm_weight(s, values(64).data(), 64);
  const auto gate = values(6 * 64), bias = values(6);
  store_route_weight(s, gate.data(), 6, 64, bias.data(), 6, nullptr, 0);
  return s;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the checksum file so that it matches the file as it is now.
void forge_checksums(const std::string& path) {
  const auto bytes = read_all(path);
  CacheChecksums sums;
  sums.header = bytes_checksum(bytes.data(), kCacheHeaderBytes);
  for (size_t off = kCacheHeaderBytes; off < bytes.size(); off += kDecodeCacheChunk)
    sums.layers.push_back(bytes_checksum(bytes.data() + off, std::min(kDecodeCacheChunk, bytes.size() - off)));
  ASSERT_TRUE(write_checksums(path + ".sum.tmp", checksum_path(path), sums).ok());
}

TEST(DecodeStoreCache, RoundTripKeepsEveryByte) {
  testing::TempDir dir;
  const std::string path = dir.str("w.bin");
  const DecodeStore a = filled_store();
  const std::string text = "{\"layers\": []}";
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  ASSERT_TRUE(write_decode_store_cache(a, path, path + ".tmp.1", kKey, text, data).ok());
  DecodeStore b;
  b.group_size = 32;
  auto host = load_decode_store_cache(b, path, kKey);
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(host->text, text);
  EXPECT_EQ(host->data, data);
  ASSERT_EQ(b.weights.size(), a.weights.size());
  for (size_t i = 0; i < a.weights.size(); ++i) {
    const auto &x = a.weights[i], &y = b.weights[i];
    EXPECT_EQ(std::tie(x.rows, x.cols, x.group_size, x.tiled, x.num_bits),
              std::tie(y.rows, y.cols, y.group_size, y.tiled, y.num_bits));
    EXPECT_TRUE(std::ranges::equal(x.packed.span(), y.packed.span())) << i;
    EXPECT_TRUE(std::ranges::equal(x.scales.span(), y.scales.span())) << i;
  }
  EXPECT_EQ(b.norm_weights, a.norm_weights);
  ASSERT_EQ(b.route_weights.size(), 1u);
  EXPECT_EQ(b.route_weights[0].data, a.route_weights[0].data);
  EXPECT_EQ(b.route_weights[0].bias, a.route_weights[0].bias);
  EXPECT_FALSE(b.route_weights[0].e_score_corr.has_value());
  EXPECT_EQ(b.max_k, a.max_k);
  EXPECT_EQ(b.act_scales.size(), a.act_scales.size());

  // Another key: refused, naming the field.
  DecodeStore c;
  c.group_size = 32;
  DecodeCacheKey other = kKey;
  other.settings = 34;
  auto refused = load_decode_store_cache(c, path, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("other settings"), std::string::npos) << refused.error();
  EXPECT_TRUE(c.weights.empty());
}

// Offsets into the table (after the header): word index of each damaged field.
struct Damage {
  const char* name;
  size_t word;
  uint64_t value;
};

class DecodeStoreCacheDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(DecodeStoreCacheDamage, TableChecksCatchWhatChecksumsWereForgedFor) {
  testing::TempDir dir;
  const std::string path = dir.str("w.bin");
  ASSERT_TRUE(write_decode_store_cache(filled_store(), path, path + ".tmp.1", kKey, "t", {}).ok());
  auto bytes = read_all(path);
  put_u64(bytes.data() + kCacheHeaderBytes + 8 * GetParam().word, GetParam().value);
  write_all(path, bytes);
  forge_checksums(path);
  DecodeStore s;
  s.group_size = 32;
  auto r = load_decode_store_cache(s, path, kKey);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("damaged"), std::string::npos) << r.error();
  EXPECT_TRUE(s.weights.empty() && s.norm_weights.empty() && s.route_weights.empty());
  EXPECT_EQ(s.max_k, 0u);
}

// Table: 5 counts, then weights of 8 words (rows, cols, group, bits, tiled, packed, scales, offset).
// Weight 0 is tiled: a row count inside its last 256-column tile has the same size and is not caught.
INSTANTIATE_TEST_SUITE_P(
    Fields, DecodeStoreCacheDamage,
    ::testing::Values(Damage{"weight_count", 0, uint64_t{1} << 40}, Damage{"rows", 5, 300},
                      Damage{"cols", 6, 65}, Damage{"group", 7, 16}, Damage{"bits", 8, 5},
                      Damage{"packed_words", 10, 1}, Damage{"offset_past_end", 12, uint64_t{1} << 50},
                      Damage{"offset_unaligned", 12, 8}, Damage{"norm_offset", 5 + 24 + 1, uint64_t{1} << 40},
                      Damage{"route_bias_count", 5 + 24 + 2 + 2, uint64_t{1} << 62}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmor
