// The CPU and Marlin cache files: every validation of the two loaders, each
// from a file damaged in exactly that way; ranges read exactly their bytes;
// build errors; naming, sizes and the small pure helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "log_capture.hpp"
#include "model_dir_fixture.hpp"
#include "test_support.hpp"
#include "weights/config_hash.hpp"
#include "weights/cache_location.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using testing::ModelSpec;
using testing::TempDir;

// One small model with both caches built (L = 2, E = 4, H = 64, I = 32, gs 32, INT4).
class CacheFiles : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture: it builds a small model, loads it so that the cache
  // files the tests read later exist under model_cache_dir(dir_), and keeps its config and the
  // hash of the raw config.json text that the loaders compare with the header. The TempDir lives
  // on the heap so that it outlasts every test and is only deleted at suite teardown.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    ModelSpec s;
    dir_ = testing::make_model(*tmp_, s);
    auto st = WeightStore::load_from_hf(dir_, 32, std::nullopt, std::nullopt, 4, 4);
    ASSERT_TRUE(st.ok()) << st.error();
    config_ = testing::read_config(dir_);
    hash_ = config_hash(testing::read_file(dir_ + "/config.json"));
  }
  // Resetting the pointer after delete keeps a later teardown from deleting the same TempDir
  // twice.
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  // Static fields are set once in SetUpTestSuite and only read by the tests.
  static inline TempDir* tmp_ = nullptr;
  static inline std::string dir_;
  static inline ModelConfig config_;
  static inline uint64_t hash_ = 0;
};

// One damaged file per case: which loader reads it, how its bytes are changed, the layer range
// asked for, and the exact error text expected.
struct Damage {
  const char* name;
  bool marlin;
  std::function<void(std::string&)> edit;  // applied to the file's bytes
  // start and count are the layer range passed to the loader; range cases leave the bytes alone,
  // e.g. start 1, count 2 asks for [1, 3) from a two-layer file.
  size_t start, count;
  std::string message;  // empty: computed by the test (size messages)
};

// Writes v in host byte order at off, the same order get_u64 reads; off + 8 (or + 4) must lie
// inside b.
void set_u64(std::string& b, size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); }
void set_u32(std::string& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Cases follow the order in which the loaders check, so each edit trips only its own check. The
// header offsets they edit are hidden size at 8, experts at 24, layers at 32, group size at 40,
// the config hash at 48..55, the shared width as u32 at 56, the two widths at 60 and 61, the gate
// flag at 62 and the kind at 63.
TEST_F(CacheFiles, EveryValidationInOrder) {
  // Sizes for two layers with no shared expert; they give the size messages and check that the
  // fixture's files are whole.
  const uint64_t cpu_size = *expected_cpu_cache_size(config_, 32, 4, 2, false, 0);
  const uint64_t marlin_size = *expected_marlin_cache_size(config_, 32, 4, 2);
  // cpu_short asks only for layer 0 yet still fails, so the size is checked against the whole
  // file, not just the range read.
  const std::vector<Damage> cases = {
      {"cpu_63_bytes", false, [](std::string& b) { b.resize(63); }, 0, 2, "CPU cache too small for header"},
      {"cpu_magic", false, [](std::string& b) { b[3] = 'X'; }, 0, 2, "Bad magic in CPU cache"},
      {"cpu_version", false, [](std::string& b) { set_u32(b, 4, 4); }, 0, 2, "Cache version 4, expected 6 (CPU)"},
      {"cpu_hidden", false, [](std::string& b) { set_u64(b, 8, 65); }, 0, 2,
       "CPU cache header mismatch: file has 65h/32m/4e/2L/g32, expected 64h/32m/4e/2L/g32"},
      {"cpu_layers_and_gs", false, [](std::string& b) { set_u64(b, 32, 3), set_u64(b, 40, 64); }, 0, 2,
       "CPU cache header mismatch: file has 64h/32m/4e/3L/g64, expected 64h/32m/4e/2L/g32"},
      {"cpu_hash", false, [](std::string& b) { b[48] ^= 1; }, 0, 2, "Config hash mismatch in CPU cache"},
      {"cpu_shared", false, [](std::string& b) { set_u32(b, 56, 3); }, 0, 2,
       "Shared expert mismatch: cache=3, config=0"},
      {"cpu_gated", false, [](std::string& b) { b[62] = 1; }, 0, 2, "Shared expert mismatch: cache=0 gated, config=0"},
      {"cpu_bits", false, [](std::string& b) { b[60] = b[61] = 8; }, 0, 2,
       "CPU cache num_bits mismatch: cache=INT8, expected INT4"},
      {"cpu_kind", false, [](std::string& b) { b[63] = 2; }, 0, 2, "CPU cache: the file is a cache of another kind"},
      {"cpu_range", false, [](std::string&) {}, 1, 2, "Range [1, 3) exceeds total MoE layers 2"},
      {"cpu_long", false, [](std::string& b) { b.push_back(0); }, 0, 2,
       fmt::format("CPU cache size mismatch: expected {} bytes, got {}", cpu_size, cpu_size + 1)},
      {"cpu_short", false, [](std::string& b) { b.pop_back(); }, 0, 1,
       fmt::format("CPU cache size mismatch: expected {} bytes, got {}", cpu_size, cpu_size - 1)},
      {"marlin_63_bytes", true, [](std::string& b) { b.resize(63); }, 0, 2, "Marlin cache too small for header"},
      {"marlin_magic", true, [](std::string& b) { b[0] = 'z'; }, 0, 2, "Bad magic in Marlin cache"},
      {"marlin_version", true, [](std::string& b) { set_u32(b, 4, 3); }, 0, 2, "Cache version 3, expected 5 (Marlin)"},
      {"marlin_experts", true, [](std::string& b) { set_u64(b, 24, 5); }, 0, 2,
       "Marlin cache header mismatch: file has 64h/32m/5e/2L/g32, expected 64h/32m/4e/2L/g32"},
      {"marlin_hash", true, [](std::string& b) { b[55] ^= 0x80; }, 0, 2, "Config hash mismatch in Marlin cache"},
      {"marlin_shared", true, [](std::string& b) { set_u32(b, 56, 64); }, 0, 2,
       "Shared expert mismatch: cache=64, config=0"},
      {"marlin_gated", true, [](std::string& b) { b[62] = 1; }, 0, 2, "Shared expert mismatch: cache=0 gated, config=0"},
      {"marlin_range", true, [](std::string&) {}, 2, 1, "Range [2, 3) exceeds total MoE layers 2"},
      {"marlin_short", true, [](std::string& b) { b.resize(b.size() - 4); }, 0, 2,
       fmt::format("Marlin cache size mismatch: expected {} bytes, got {}", marlin_size, marlin_size - 4)},
  };
  // Both files come from the fixture's load; checking their sizes first makes sure each case
  // damages a well-formed file.
  const std::string cpu = testing::read_file(cache_path_cpu(model_cache_dir(dir_), 4, 32));
  const std::string marlin = testing::read_file(cache_path_marlin(model_cache_dir(dir_), 32, 4));
  ASSERT_EQ(cpu.size(), cpu_size);
  ASSERT_EQ(marlin.size(), marlin_size);
  TempDir work;
  for (const auto& d : cases) {
    // A fresh copy each time, so no case's edit carries over into the next one.
    std::string bytes = d.marlin ? marlin : cpu;
    d.edit(bytes);
    // Each case writes a file of its own name, so a failure names which file it was.
    const std::string path = work.str(d.name);
    testing::write_file(path, bytes);
    auto r = d.marlin ? load_marlin_cache(path, config_, 32, d.start, d.count, hash_, 4)
                      : load_cpu_cache(path, config_, 32, d.start, d.count, hash_, 4);
    ASSERT_FALSE(r.ok()) << d.name;
    EXPECT_EQ(r.error(), d.message) << d.name;
  }
  // A file of another width under the INT8 name: the header says so.
  auto wide = load_marlin_cache(cache_path_marlin(model_cache_dir(dir_), 32, 4), config_, 32, 0, 2, hash_, 8);
  // The INT4 Marlin file is refused by its width byte when INT8 is asked for, not by its name or
  // size.
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "Marlin cache num_bits mismatch: cache=INT4, expected INT8");
  // A cache of other shards than the load's: rebuilt, never used.
  const std::string cpu_path = cache_path_cpu(model_cache_dir(dir_), 4, 32);
  // Bytes 64..71 of the CPU header hold the source identity; the same value loads, and any other
  // value, here one more, is refused.
  const uint64_t source = get_u64(reinterpret_cast<const uint8_t*>(cpu.data()) + 64);
  EXPECT_TRUE(load_cpu_cache(cpu_path, config_, 32, 0, 2, hash_, 4, {}, source).ok());
  auto other = load_cpu_cache(cpu_path, config_, 32, 0, 2, hash_, 4, {}, source + 1);
  ASSERT_FALSE(other.ok());
  // rfind from position 0 matches only at the start, so this checks a prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(other.error().rfind("CPU cache was built from other weights (source identity ", 0), 0u) << other.error();

  // The text after the colon is the system's error description for the failed open.
  auto missing = load_cpu_cache(work.str("none"), config_, 32, 0, 2, hash_, 4);
  EXPECT_EQ(missing.error(), "Failed to open CPU cache: No such file or directory");
  auto dir = load_marlin_cache(work.str(), config_, 32, 0, 2, hash_, 4);
  EXPECT_EQ(dir.error(), "Failed to open Marlin cache: Is a directory");
}

TEST_F(CacheFiles, RangesReadExactlyTheirBytes) {
  const std::string path = cache_path_cpu(model_cache_dir(dir_), 4, 32);
  const std::string file = testing::read_file(path);
  // P is one expert's bytes; with four experts per layer, layer 1 starts at header + 4P and spans
  // 4P.
  const size_t P = cpu_expert_byte_sizes(64, 32, 32, 4).total();
  auto r = load_cpu_cache(path, config_, 32, 1, 1, hash_, 4);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->experts.size(), 1u);
  std::string got;
  // Appending w13 packed (4-byte words), w13 scales (2 bytes each), w2 packed and w2 scales per
  // expert, and matching the file slice, shows each expert's four arrays lie back to back in that
  // order.
  for (const auto& x : r->experts[0]) {
    got.append(reinterpret_cast<const char*>(x.w13_packed.data()), x.w13_packed.size() * 4);
    got.append(reinterpret_cast<const char*>(x.w13_scales.data()), x.w13_scales.size() * 2);
    got.append(reinterpret_cast<const char*>(x.w2_packed.data()), x.w2_packed.size() * 4);
    got.append(reinterpret_cast<const char*>(x.w2_scales.data()), x.w2_scales.size() * 2);
  }
  EXPECT_EQ(got, file.substr(kCacheHeaderBytes + 1 * 4 * P, 4 * P));
  // The model has no shared expert, so none is loaded.
  EXPECT_TRUE(r->shared.empty());
}

TEST(CacheBuild, PrequantizedModelsHaveNoCpuInt8Cache) {
  TempDir tmp;
  ModelSpec s;
  s.format = "int4";
  const std::string dir = testing::make_model(tmp, s);
  const ModelConfig c = testing::read_config(dir);
  const std::string path = cache_path_cpu(model_cache_dir(dir), 8, 32);
  // An INT4 pre-quantized model refuses an INT8 CPU cache before writing anything.
  auto r = streaming_build_cpu_cache(dir, c, 32, 1, 8, path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "CPU INT8 cache not supported for pre-quantized INT4 models (would need dequant+requant)");
  // A failed build leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(path));
  // The cache directory may never have been made; if it was, it must hold nothing.
  if (fs::exists(dir + "/.zelmor_cache")) EXPECT_TRUE(fs::is_empty(dir + "/.zelmor_cache"));

  // The group size stored in the model wins over the request.
  testing::LogCapture cap("info");
  auto built = streaming_build_cpu_cache(dir, c, 128, 1, 4, cache_path_cpu(model_cache_dir(dir), 4, 128));
  ASSERT_TRUE(built.ok()) << built.error();
  // The build returns the group size it used, the model's 32 and not the requested 128.
  EXPECT_EQ(*built, 32u);
  EXPECT_TRUE(cap.contains("Pre-quantized model has group_size=32, overriding requested 128"));
}

TEST(CacheBuild, MissingShardAndBadShapesEndTheBuildCleanly) {
  TempDir tmp;
  ModelSpec s;
  const std::string dir = testing::make_model(tmp, s);
  ModelConfig c = testing::read_config(dir);
  // The config disagrees with the tensors: an error, not a fault or a bad file.
  ModelConfig wrong = c;
  // The tensors have I = 32, so the shape check stops the build with an error naming the shape it
  // expected, and leaves the cache directory empty.
  wrong.moe_intermediate_size = 64;
  auto r = streaming_build_cpu_cache(dir, wrong, 32, 1, 4, cache_path_cpu(model_cache_dir(dir), 4, 32));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("expected 64x64"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_empty(dir + "/.zelmor_cache"));

  // Without the second shard the Marlin build fails when opening it; the message begins with the
  // missing path.
  fs::remove(dir + "/model-00002-of-00002.safetensors");
  auto m = streaming_build_marlin_cache(dir, c, 32, 1, 2, cache_path_marlin(model_cache_dir(dir), 32, 4), 4);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().rfind("Failed to open " + dir + "/model-00002-of-00002.safetensors: ", 0), 0u) << m.error();
}

TEST(CacheNaming, PathsAndSizes) {
  // File names carry bits and group size; the INT4 Marlin name has no bit tag, INT8 adds "_8b",
  // and the temp and lock paths only add a suffix.
  EXPECT_EQ(cache_path_cpu(model_cache_dir("/m"), 4, 128), "/m/.zelmor_cache/experts_cpu_int4_g128.bin");
  EXPECT_EQ(cache_path_cpu(model_cache_dir("/m"), 8, 64), "/m/.zelmor_cache/experts_cpu_int8_g64.bin");
  EXPECT_EQ(cache_path_marlin(model_cache_dir("/m"), 128, 4), "/m/.zelmor_cache/experts_marlin_g128.bin");
  EXPECT_EQ(cache_path_marlin(model_cache_dir("/m"), 128, 8), "/m/.zelmor_cache/experts_marlin_8b_g128.bin");
  EXPECT_EQ(marlin_temp_path("/m/.zelmor_cache/experts_marlin_g128.bin"), "/m/.zelmor_cache/experts_marlin_g128.bin.tmp");
  EXPECT_EQ(marlin_lock_path("/m/.zelmor_cache/experts_marlin_g128.bin"), "/m/.zelmor_cache/experts_marlin_g128.bin.lock");

  ModelConfig c;
  c.hidden_size = 2048;
  c.moe_intermediate_size = 1408;
  c.n_routed_experts = 64;
  c.n_shared_experts = 2;
  // With two shared experts the shared expert is passed as width 2 x 1408 = 2816; 3 layers of 64
  // experts give header + 192P + 3S.
  const uint64_t P = cpu_expert_byte_sizes(2048, 1408, 128, 4).total();
  const uint64_t S = cpu_expert_byte_sizes(2048, 2816, 128, 4).total();
  EXPECT_EQ(*expected_cpu_cache_size(c, 128, 4, 3, true, 2816), kCacheHeaderBytes + 3 * 64 * P + 3 * S);
  // INT8 w13 rounds 2I x H up to whole words.
  c.hidden_size = 1;
  c.moe_intermediate_size = 3;
  c.n_shared_experts = 0;
  EXPECT_EQ(*expected_cpu_cache_size(c, 1, 8, 1, false, 0), kCacheHeaderBytes + 64 * (8 + 12 + 4 + 6));
  c.hidden_size = uint64_t{1} << 40;
  // A hidden size of 2^40 is refused: no size is returned at all.
  EXPECT_FALSE(expected_cpu_cache_size(c, 1, 8, 1, false, 0).has_value());

  // An INT8 header for 7 layers with a set hash and source identity, read back field by field at
  // the offsets the loaders check.
  const auto h = cpu_cache_header(c, 7, 32, 0x1122334455667788ULL, 8, 0xABCDEF);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 4), "ZELM");
  EXPECT_EQ(get_u32(h.data() + 4), 6u);
  EXPECT_EQ(get_u64(h.data() + 32), 7u);
  EXPECT_EQ(get_u64(h.data() + 48), 0x1122334455667788ULL);
  EXPECT_EQ(h[60], 8);  // w13 and w2 widths
  EXPECT_EQ(h[61], 8);
  EXPECT_EQ(h[62], 0);  // not gated
  EXPECT_EQ(h[63], static_cast<uint8_t>(CacheKind::Cpu));
  EXPECT_EQ(get_u64(h.data() + 64), 0xABCDEFu);  // the source identity

  // A gated shared expert of its own width: the header holds the width and
  // the gate flag, the body ends with one H-value bf16 gate per layer.
  ModelConfig g;
  g.hidden_size = 2048;
  g.moe_intermediate_size = 1408;
  g.n_routed_experts = 64;
  g.shared_expert_intermediate_size = 5632;
  const uint64_t Pg = cpu_expert_byte_sizes(2048, 1408, 128, 4).total();
  // Here the shared width comes from shared_expert_intermediate_size, not from a count times I.
  const uint64_t Sg = cpu_expert_byte_sizes(2048, 5632, 128, 4).total();
  EXPECT_EQ(*expected_cpu_cache_size(g, 128, 4, 3, true, 5632),
            kCacheHeaderBytes + 3 * 64 * Pg + 3 * Sg + 3 * 2048 * 2);
  const auto gh = cpu_cache_header(g, 3, 128, 1, 4);
  EXPECT_EQ(get_u32(gh.data() + 56), 5632u);
  EXPECT_EQ(gh[62], 1);
  const auto mh = marlin_cache_header(g, 3, 128, 1);
  // The Marlin header has its own version, 5 against the CPU's 6, and its own kind byte, which is
  // what refuses a file of one kind to the other loader.
  EXPECT_EQ(get_u32(mh.data() + 4), 5u);
  EXPECT_EQ(get_u32(mh.data() + 56), 5632u);
  EXPECT_EQ(mh[62], 1);
  EXPECT_EQ(mh[63], static_cast<uint8_t>(CacheKind::Marlin));
  EXPECT_EQ(*expected_marlin_cache_size(g, 128, 4, 3),
            kCacheHeaderBytes + 3 * 64 * marlin_expert_byte_sizes(2048, 1408, 128, 4).total() +
                3 * marlin_expert_byte_sizes(2048, 5632, 128, 4).total() + 3 * 2048 * 2);
}

}  // namespace
}  // namespace zelmor
