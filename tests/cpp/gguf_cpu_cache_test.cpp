// The GGUF-derived CPU cache: widths from the GGUF types with their warnings
// and types record, buffer and file sizes, the build over fixture files
// written by the `gguf` package, and the loader's validations and offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "kernel_test_support.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"
#include "moe/tiled_experts.hpp"
#include "weights/cache_format.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/gguf_cpu_cache.hpp"
#include "weights/gguf_expert_source.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Three layers with the first one dense. The tensors used below are blk.1 and blk.2, and loads
// cover a range of 2 layers. There are 2 routed experts and 1 shared expert, and H = I = 256.
ModelConfig tiny_config() {
  ModelConfig c;
  c.hidden_size = 256;
  c.moe_intermediate_size = 256;
  c.n_routed_experts = 2;
  c.num_experts_per_tok = 2;
  c.num_hidden_layers = 3;
  c.first_k_dense_replace = 1;
  c.n_shared_experts = 1;
  return c;
}

class GgufCpuCache : public ::testing::Test {
 protected:
  // The fixture script runs once for the whole suite and writes its GGUF files into one shared
  // directory. Tests that damage a file work on copies.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(testing::run_fixture_script("gguf_files.py", {"experts", dir_->str()}), 0);
  }
  // Deletes the shared directory once every test in the suite has run.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string fixture(const std::string& name) { return dir_->str(name); }
  static TempDir* dir_;
};
// Out-of-class definition of the static pointer to the suite's temporary directory.
TempDir* GgufCpuCache::dir_ = nullptr;

// Every fixture is expected to give INT4 gate/up and INT8 down. Only inexact GGUF types (Q6_K,
// Q2_K) warn, and every file logs a types record.
TEST_F(GgufCpuCache, WidthsWarningsAndTypesRecord) {
  struct Case {
    const char* file;
    std::vector<std::string> warns;
    std::string record;
  };
  const Case cases[] = {
      {"mixed.gguf",
       {"warn zelmor::weights GGUF down type Q6_K will be rounded to INT8 (not an exact match)"},
       "info zelmor::weights GGUF types: gate/up=[Q4_K] → INT4, down=[Q4_K, Q6_K] → INT8 (mixed precision)"},
      {"exact.gguf", {}, "info zelmor::weights GGUF types: gate/up=[Q4_K] → INT4, down=[Q8_0] → INT8 (mixed precision)"},
      {"q2k.gguf",
       {"warn zelmor::weights GGUF gate/up type Q2_K will be rounded to INT4 (not an exact match)"},
       "info zelmor::weights GGUF types: gate/up=[Q2_K] → INT4, down=[Q8_0] → INT8 (mixed precision)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto file = GgufFile::open(fixture(c.file));
    ASSERT_TRUE(file.ok()) << file.error();
    LogCapture log;
    EXPECT_EQ(choose_gguf_widths(*file, tiny_config(), 2), (std::pair<uint8_t, uint8_t>{4, 8}));
    std::vector<std::string> warns;
    // rfind(prefix, 0) == 0 keeps only the lines that start with "warn".
    for (const auto& l : log.lines())
      if (l.rfind("warn", 0) == 0) warns.push_back(l);
    EXPECT_EQ(warns, c.warns);
    EXPECT_TRUE(log.contains(c.record)) << log.text();
  }
}

TEST(GgufCacheSizes, BytesPerExpertAndFile) {
  // The merged layout's per-expert slices: Q4_K gate/up and Q6_K down at H 2048, I 768.
  EXPECT_EQ(gguf_expert_bytes(GgmlType::Q4_K, 2048 * 768), 884736u);
  EXPECT_EQ(gguf_expert_bytes(GgmlType::Q6_K, 2048 * 768), 1290240u);
  EXPECT_EQ(gguf_expert_bytes(GgmlType::Q8_0, 64 * 32), 2176u);

  const ExpertByteSizes s48 = cpu_expert_byte_sizes_mixed(64, 32, 32, 4, 8);
  EXPECT_EQ(s48, (ExpertByteSizes{2 * 32 * 8 * 4, 32 * 2 * 4, 64 * 32, 64 * 1 * 2}));
  const ExpertByteSizes s84 = cpu_expert_byte_sizes_mixed(64, 32, 32, 8, 4);
  // Swapping the widths gives w13 one byte per value and w2 64 rows of 4 words, while the scale
  // sizes stay the same.
  EXPECT_EQ(s84, (ExpertByteSizes{2 * 32 * 64, 32 * 2 * 4, 64 * 4 * 4, 64 * 1 * 2}));

  ModelConfig c;
  c.hidden_size = 2048;
  c.moe_intermediate_size = 1408;
  c.n_routed_experts = 4;
  c.n_shared_experts = 2;
  const uint64_t P = cpu_expert_byte_sizes_mixed(2048, 1408, 128, 8, 4).total();
  const uint64_t S = cpu_expert_byte_sizes_mixed(2048, 2816, 128, 8, 4).total();
  EXPECT_EQ(expected_gguf_cpu_cache_size(c, 128, 3, 8, 4), kCacheHeaderBytes + 3 * 4 * P + 3 * S);
  // The widths change the size, so a cache written with other widths fails the size check.
  EXPECT_NE(expected_gguf_cpu_cache_size(c, 128, 3, 8, 4), expected_gguf_cpu_cache_size(c, 128, 3, 4, 4));
  EXPECT_EQ(cache_path_gguf_avx2("/m/.zelmor_cache", 64), "/m/.zelmor_cache/experts_gguf_avx2_g64.bin");
}

TEST_F(GgufCpuCache, BuildLoadRangesAndValidation) {
  TempDir out;
  const ModelConfig cfg = tiny_config();
  const std::string path = cache_path_gguf_avx2(out.str(), 32);
  // The build takes group 32, 2 layers and config hash 0xABCD, and returns the widths it chose.
  auto built = streaming_build_cpu_cache_from_gguf(fixture("mixed.gguf"), cfg, 32, 2, path, 0xABCD);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(*built, (std::pair<uint8_t, uint8_t>{4, 8}));
  EXPECT_EQ(std::filesystem::file_size(path), *expected_gguf_cpu_cache_size(cfg, 32, 2, 4, 8));

  // The two arguments after the group size are the first layer and the layer count, so this load
  // covers both layers.
  auto all = load_gguf_cpu_cache(path, cfg, 32, 0, 2, 0xABCD);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->experts.experts.size(), 2u);
  ASSERT_EQ(all->experts.shared.size(), 2u);
  const UnifiedExpertWeights& x = all->experts.experts[1][1];
  EXPECT_EQ(x.w13_bits, 4);
  EXPECT_EQ(x.w2_bits, 8);
  // The shared block's intermediate size is the one shared expert times 256.
  EXPECT_EQ(all->experts.shared[1].intermediate_size, 256u);
  // Layer 1 alone comes from the header + 1 * E * P and equals the full load's layer 1.
  auto one = load_gguf_cpu_cache(path, cfg, 32, 1, 1, 0xABCD);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->experts.experts[0][1].w2_packed, x.w2_packed);
  EXPECT_EQ(one->experts.experts[0][0].w13_scales, all->experts.experts[1][0].w13_scales);
  EXPECT_EQ(one->experts.shared[0].w13_packed, all->experts.shared[1].w13_packed);

  // Each case patches a fresh copy of the good file, so only one fault is present at a time.
  const std::string good = testing::read_file(path);
  struct Corruption {
    const char* name;
    size_t offset;  // byte patched, or the new length when `truncate`
    uint8_t value;
    bool truncate;
    std::string message;
  };
  // The header stores hidden size as little-endian bytes 8..: zeroing byte 9 drops 256 (0x100) to
  // 0. Setting byte 56 to 3 turns a shared size of 256 into 259. The "w2 width" case sets a valid
  // width of 4, so the header passes and the size check fails instead.
  const Corruption cases[] = {
      {"version", 4, 4, false, "Cache version 4, expected 7 (GGUF CPU)"},
      {"magic", 0, 'X', false, "Bad magic in GGUF CPU cache"},
      {"hidden", 9, 0, false, "GGUF CPU cache header mismatch: file has 0h/256m/2e/2L/g32, expected 256h/256m/2e/2L/g32"},
      {"hash", 48, 0, false, "Config hash mismatch in GGUF CPU cache"},
      {"shared", 56, 3, false, "Shared expert mismatch: cache=259, config=256"},
      {"w13", 60, 5, false, "Invalid w13_bits in cache: 5"},
      {"w2", 61, 2, false, "Invalid w2_bits in cache: 2"},
      {"kind", 63, 1, false, "GGUF CPU cache: the file is a cache of another kind"},
      {"w2 width", 61, 4, false,
       fmt::format("GGUF CPU cache size mismatch: expected {} bytes, got {}",
                   *expected_gguf_cpu_cache_size(cfg, 32, 2, 4, 4), good.size())},
      {"short", 127, 0, true, "GGUF CPU cache too small for header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    if (c.truncate)
      bytes.resize(c.offset);
    else
      bytes[c.offset] = static_cast<char>(c.value);
    testing::write_file(path, bytes);
    auto r = load_gguf_cpu_cache(path, cfg, 32, 0, 2, 0xABCD);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  // Once the file is removed, the error carries the system's reason for the failed open.
  std::filesystem::remove(path);
  auto missing = load_gguf_cpu_cache(path, cfg, 32, 0, 2, 0xABCD);
  EXPECT_EQ(missing.error(), "Failed to open GGUF CPU cache: No such file or directory");
}

// A flipped byte anywhere in a loaded region fails the load with its place;
// regions outside the loaded range are not read; a cache without its checksum
// file is never used unverified.
TEST_F(GgufCpuCache, ChecksumsCatchDamageInTheLoadedRegions) {
  // A flipped byte must fail the load with a message that names the region it lies in.
  TempDir out;
  const ModelConfig cfg = tiny_config();
  const std::string path = cache_path_gguf_avx2(out.str(), 32);
  ASSERT_TRUE(streaming_build_cpu_cache_from_gguf(fixture("mixed.gguf"), cfg, 32, 2, path, 0xABCD).ok());
  ASSERT_TRUE(std::filesystem::exists(checksum_path(path)));
  const std::string good = testing::read_file(path);
  // With one shared expert of width I, the shared block S has the same size as a routed expert P.
  const size_t P = cpu_expert_byte_sizes_mixed(256, 256, 32, 4, 8).total();
  const size_t S = cpu_expert_byte_sizes_mixed(256, 256, 32, 4, 8).total();  // one shared expert of width I
  // Routed data starts right after the header. The shared blocks follow 2 layers times 2 experts
  // times P.
  const size_t routed = kCacheHeaderBytes, shared = kCacheHeaderBytes + 2 * 2 * P;
  struct Damage {
    const char* name;
    size_t offset;
    size_t start, count;
    std::string message;  // empty: the load succeeds
  };
  // routed+3P is layer 1, expert 1 (layer*2 + expert). Byte 100 passes the header field checks but
  // not the header checksum. The last case damages layer 0 and loads only layer 1, which must
  // still succeed.
  const Damage cases[] = {
      {"unvalidated header byte", 100, 0, 2, "GGUF CPU cache checksum mismatch in the header"},
      {"layer 1, expert 1", routed + 3 * P + 17, 0, 2, "GGUF CPU cache checksum mismatch in MoE layer 1"},
      {"layer 0, expert 0", routed + 5, 0, 2, "GGUF CPU cache checksum mismatch in MoE layer 0"},
      {"shared of layer 1", shared + S + 9, 1, 1, "GGUF CPU cache checksum mismatch in the shared expert of MoE layer 1"},
      {"layer 0 outside the range", routed + 5, 1, 1, ""},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.name);
    std::string bytes = good;
    // XOR with 0x10 flips one bit, so the damaged byte always differs from the good one.
    bytes[d.offset] = static_cast<char>(bytes[d.offset] ^ 0x10);
    testing::write_file(path, bytes);
    auto r = load_gguf_cpu_cache(path, cfg, 32, d.start, d.count, 0xABCD);
    if (d.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), d.message);
    }
  }
  testing::write_file(path, good);
  // With the good data restored but the checksum file gone, the load is refused rather than used
  // unverified.
  std::filesystem::remove(checksum_path(path));
  auto unverified = load_gguf_cpu_cache(path, cfg, 32, 0, 2, 0xABCD);
  ASSERT_FALSE(unverified.ok());
  EXPECT_EQ(unverified.error(), "GGUF CPU cache has no checksum file " + checksum_path(path));
}

// The engine's load: each routed expert goes from the mapping through the
// finish (the tiled repack) once; shared blocks and the plain load own copies.
TEST_F(GgufCpuCache, FinishTakesEachRoutedExpertStraightFromTheMapping) {
  TempDir out;
  const ModelConfig cfg = tiny_config();
  const std::string path = cache_path_gguf_avx2(out.str(), 32);
  ASSERT_TRUE(streaming_build_cpu_cache_from_gguf(fixture("mixed.gguf"), cfg, 32, 2, path, 0xABCD).ok());
  auto plain = load_gguf_cpu_cache(path, cfg, 32, 0, 2, 0xABCD);
  ASSERT_TRUE(plain.ok()) << plain.error();
  std::vector<std::pair<size_t, size_t>> seen;
  std::mutex m;
  // The finish step receives each routed expert as views into the mapping together with its layer
  // and expert index. It repacks in place. The lock guards seen in case the loader calls it from
  // several threads.
  auto finished = load_gguf_cpu_cache(path, cfg, 32, 0, 2, 0xABCD, [&](UnifiedExpertWeights& x, size_t k, size_t e) {
    EXPECT_TRUE(x.w13_packed.is_view() && x.w2_scales.is_view());
    repack_expert_to_tiled(x);
    std::lock_guard lock(m);
    seen.emplace_back(k, e);
  });
  ASSERT_TRUE(finished.ok()) << finished.error();
  // Sorted because the order of the calls is not fixed. Each layer and expert pair must appear
  // exactly once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  for (size_t k = 0; k < 2; ++k) {
    for (size_t e = 0; e < 2; ++e) {
      SCOPED_TRACE(fmt::format("layer {} expert {}", k, e));
      // The reference is the plain load's owned copy, repacked the same way, so finished and plain
      // must match byte for byte.
      UnifiedExpertWeights want = plain->experts.experts[k][e];
      EXPECT_FALSE(want.w13_packed.is_view() || want.w13_scales.is_view() || want.w2_packed.is_view() ||
                   want.w2_scales.is_view());
      repack_expert_to_tiled(want);
      const UnifiedExpertWeights& got = finished->experts.experts[k][e];
      EXPECT_TRUE(got.tiled);
      EXPECT_EQ(got.w2_bits, 8);
      EXPECT_EQ(got.w13_packed, want.w13_packed);
      EXPECT_EQ(got.w13_scales, want.w13_scales);
      EXPECT_EQ(got.w2_packed, want.w2_packed);
      EXPECT_EQ(got.w2_scales, want.w2_scales);
      EXPECT_FALSE(got.w13_packed.is_view() || got.w2_packed.is_view());
    }
    // Shared experts do not go through the finish step: they stay untiled and owned, and equal the
    // plain load's.
    const UnifiedExpertWeights& shared = finished->experts.shared[k];
    EXPECT_FALSE(shared.tiled);
    EXPECT_FALSE(shared.w13_packed.is_view() || shared.w2_scales.is_view());
    EXPECT_EQ(shared.w2_packed, plain->experts.shared[k].w2_packed);
  }
}

// Every tensor is checked against the config before anything converts: the
// file's contents give error values, never a fault inside the converting tasks.
TEST_F(GgufCpuCache, FailedBuildsLeaveNoFile) {
  TempDir out;
  const std::string path = cache_path_gguf_avx2(out.str(), 32);
  // With 3 experts, exact.gguf lacks expert 2's tensor and mixed.gguf's stacked tensors have the
  // wrong expert dimension.
  ModelConfig three = tiny_config();
  three.n_routed_experts = 3;
  const struct {
    const char* file;
    ModelConfig config;
    std::string message;
  } cases[] = {
      {"q2k.gguf", tiny_config(),
       "GGUF tensor blk.1.ffn_gate_exps.weight has type Q2_K, which the GGUF conversion cannot use"},
      {"no_down.gguf", tiny_config(), "Missing tensor: blk.2.ffn_down_exps.weight"},
      {"exact.gguf", three, "Missing tensor: blk.1.ffn_gate.2.weight"},
      {"mixed.gguf", three,
       "GGUF tensor blk.1.ffn_gate_exps.weight has dims [256, 256, 2], the config needs [256, 256, 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = streaming_build_cpu_cache_from_gguf(fixture(c.file), c.config, 32, 2, path, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    // Each refused build must leave the output directory empty.
    EXPECT_TRUE(std::filesystem::is_empty(out.str()));
  }
}

// A block whose scale is NaN or infinite dequantizes to NaN in the file's own
// reading: both the conversion and the native load refuse the file, naming
// the tensor and the block, before a cache or a store holds it.
TEST_F(GgufCpuCache, NonFiniteBlockScalesAreRefused) {
  struct Case {
    const char* file;
    const char* tensor;
    uint64_t block;
    uint16_t scale;  // f16 bits
    std::string message;
  };
  const Case cases[] = {
      {"q4_0.gguf", "blk.2.ffn_gate_exps.weight", 2048 + 9, 0x7E00,
       "GGUF tensor blk.2.ffn_gate_exps.weight (Q4_0) has a NaN or infinite scale in block 9 of expert 1"},
      {"exact.gguf", "blk.1.ffn_down.1.weight", 3, 0xFC00,
       "GGUF tensor blk.1.ffn_down.1.weight (Q8_0) has a NaN or infinite scale in block 3"},
      {"mixed.gguf", "blk.1.ffn_up_exps.weight", 5, 0x7C00,  // Q4_K: d at offset 0
       "GGUF tensor blk.1.ffn_up_exps.weight (Q4_K) has a NaN or infinite scale in block 5 of expert 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir out;
    const std::string bad = out.str("bad.gguf");
    std::filesystem::copy_file(fixture(c.file), bad);
    {
      auto file = GgufFile::open(bad);
      ASSERT_TRUE(file.ok()) << file.error();
      const GgufTensorInfo& t = file->tensors().at(c.tensor);
      // Each block starts with its f16 scale, so writing at the block's start replaces the scale.
      // 0x7E00 is NaN, 0xFC00 is -inf and 0x7C00 is +inf. Block 2048+9 is block 9 of expert 1
      // because 256*256/32 = 2048 blocks per expert.
      const uint64_t at = file->data_offset() + t.offset + c.block * ggml_block_bytes(t.ggml_type);
      std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(reinterpret_cast<const char*>(&c.scale), 2);
    }
    const std::string path = cache_path_gguf_avx2(out.str("cache"), 32);
    auto converted = streaming_build_cpu_cache_from_gguf(bad, tiny_config(), 32, 2, path, 1);
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error(), c.message);
    EXPECT_FALSE(std::filesystem::exists(path));

    // The native path: raw blocks copied into the store.
    const std::string model = out.str("model");
    std::filesystem::create_directories(model);
    // This config.json gives the same shape as tiny_config, so the native load meets the same
    // tensors.
    testing::write_file(model + "/config.json",
                        R"({"hidden_size": 256, "moe_intermediate_size": 256, "n_routed_experts": 2,
                            "num_experts_per_tok": 2, "num_hidden_layers": 3, "first_k_dense_replace": 1,
                            "n_shared_experts": 1})");
    auto native = WeightStore::load_from_gguf(model, bad, true, 32, std::nullopt, std::nullopt, 4, 4, std::nullopt,
                                              CacheBuildEnv::real(), false);
    ASSERT_FALSE(native.ok());
    EXPECT_EQ(native.error(), c.message);
  }
}

// A cancelled build stops between layers and leaves nothing behind.
TEST_F(GgufCpuCache, CancelStopsBetweenLayers) {
  // The cancel check returns true on its second call. The build must then stop with the cancelled
  // text after exactly two checks and leave no file.
  TempDir out;
  const std::string path = cache_path_gguf_avx2(out.str(), 32);
  int asked = 0;
  auto r = streaming_build_cpu_cache_from_gguf(fixture("mixed.gguf"), tiny_config(), 32, 2, path, 1,
                                               [&] { return ++asked == 2; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCancelledText);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(std::filesystem::is_empty(out.str()));
}

}  // namespace
}  // namespace zelmor
