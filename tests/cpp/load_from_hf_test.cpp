// Loading a model directory: both caches built from every source kind and
// loaded back equal to a direct conversion of the same shards; a second load
// maps the caches; partial ranges; group-size fallbacks; rebuilds of damaged
// or stale caches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "log_capture.hpp"
#include "model_dir_fixture.hpp"
#include "test_support.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ModelSpec;
using testing::TempDir;

// One parameterised round-trip case: the gtest suffix, the model directory to generate, and the
// bit width passed as both quantisation arguments of load_from_hf.
struct RoundTripCase {
  const char* name;
  ModelSpec spec;
  uint8_t bits;
};
ZELMOR_PRINT_BY_NAME(RoundTripCase)

class LoadFromHfRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Two loads of the same directory. The first finds no cache and builds both. The second must map
// them and give the same layers.
TEST_P(LoadFromHfRoundTrip, BuildsThenMapsBothCaches) {
  const auto& p = GetParam();
  TempDir tmp;
  const std::string dir = testing::make_model(tmp, p.spec);
  const ModelConfig c = testing::read_config(dir);
  const size_t L = testing::moe_layers(c);

  LogCapture cap("info");
  // The third and fourth arguments are a layer count and a start layer (see LayerRanges); nullopt
  // for both takes every MoE layer from 0.
  auto built = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, p.bits, p.bits);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(cap.contains("Streaming build MARLIN cache")) << cap.text();
  EXPECT_TRUE(cap.contains("Streaming build CPU INT" + std::to_string(p.bits) + " cache"));
  EXPECT_EQ(built->group_size, 32u);
  EXPECT_EQ(built->config, c);
  EXPECT_TRUE(built->experts.empty() && built->shared_experts.empty());
  // The two path helpers take group size and bit width in opposite orders: Marlin is (dir, gs,
  // bits), CPU is (dir, bits, gs).
  EXPECT_TRUE(fs::exists(cache_path_marlin(model_cache_dir(dir), 32, p.bits)));
  EXPECT_TRUE(fs::exists(cache_path_cpu(model_cache_dir(dir), p.bits, 32)));
  // Nothing but the two caches and their checksums is left in the cache directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/.zelmor_cache"), fs::directory_iterator{}), 4);
  // Only the CPU cache's checksum file is named here; the count of 4 entries above covers the
  // Marlin one as well.
  EXPECT_TRUE(fs::exists(checksum_path(cache_path_cpu(model_cache_dir(dir), p.bits, 32))));

  // References converted straight from the shards, starting at layer 0 and spanning all L MoE
  // layers. Both loads are compared against them, so a mapped cache that drifted from the build
  // would fail.
  const auto cpu_ref = testing::fresh_conversion(dir, 32, p.bits, CacheKind::Cpu, 0, L);
  const auto marlin_ref = testing::fresh_conversion(dir, 32, p.bits, CacheKind::Marlin, 0, L);
  testing::expect_same_layers(built->unified_experts, built->unified_shared, cpu_ref, "cpu");
  testing::expect_same_layers(built->marlin_experts, built->marlin_shared, marlin_ref, "marlin");
  // The shared-expert list has one entry per loaded MoE layer when the config declares shared
  // experts, and is empty otherwise.
  EXPECT_EQ(built->unified_shared.size(), c.n_shared_experts > 0 ? L : 0u);

  // Cleared so the second load's log is judged on its own; the build messages above would
  // otherwise satisfy or spoil the checks.
  cap.clear();
  auto mapped = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, p.bits, p.bits);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  // No streaming build on the second load shows both caches were reused rather than rebuilt.
  EXPECT_FALSE(cap.contains("Streaming build")) << cap.text();
  EXPECT_TRUE(cap.contains(fmt::format("Dual cache loaded in")));
  EXPECT_TRUE(cap.contains(fmt::format("GPU=Marlin CPU=INT{}, gs=32", p.bits))) << cap.text();
  testing::expect_same_layers(mapped->unified_experts, mapped->unified_shared, cpu_ref, "cpu mapped");
  testing::expect_same_layers(mapped->marlin_experts, mapped->marlin_shared, marlin_ref, "marlin mapped");
}

// Builds a spec with one dense layer and three layers in total; the remaining fields keep
// ModelSpec's defaults.
ModelSpec spec(const char* format, int shared, const char* prefix = "model", bool text_config = false) {
  ModelSpec s;
  s.format = format;
  s.shared = shared;
  s.prefix = prefix;
  s.text_config = text_config;
  s.dense = 1;
  s.layers = 3;
  return s;
}

// Each case is named by its name field, so a failure reports which source format and bit width
// broke.
INSTANTIATE_TEST_SUITE_P(
    Sources, LoadFromHfRoundTrip,
    ::testing::Values(RoundTripCase{"bf16_int4", spec("bf16", 0), 4}, RoundTripCase{"bf16_int8", spec("bf16", 0), 8},
                      // shared blocks of 2 x 32 = H: the Marlin down projection is padded
                      RoundTripCase{"bf16_int4_shared", spec("bf16", 2), 4},
                      RoundTripCase{"bf16_int8_shared", spec("bf16", 2), 8},
                      RoundTripCase{"prequant_int4", spec("int4", 0), 4},
                      RoundTripCase{"prequant_int4_shared", spec("int4", 1), 4},
                      RoundTripCase{"mxfp4_int4", spec("mxfp4", 0), 4},
                      RoundTripCase{"mxfp4_int8_shared", spec("mxfp4", 1), 8},
                      RoundTripCase{"text_config_language_model", spec("bf16", 1, "model.language_model", true), 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Five layers and two experts per layer, with one shared expert, so every window of layers also
// carries shared weights.
TEST(LoadFromHf, LayerRanges) {
  TempDir tmp;
  ModelSpec s;
  s.layers = 5;
  s.experts = 2;
  s.shared = 1;
  const std::string dir = testing::make_model(tmp, s);
  {
    LogCapture cap("info");
    // Count 3 from start 2 covers layers 2, 3 and 4. The log reports this as [2..5) out of 5.
    auto st = WeightStore::load_from_hf(dir, 32, 3, 2, 4, 4);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(cap.contains("Partial load: MoE layers [2..5), 3/5 total"));
    testing::expect_same_layers(st->unified_experts, st->unified_shared,
                                testing::fresh_conversion(dir, 32, 4, CacheKind::Cpu, 2, 3), "cpu [2,5)");
    testing::expect_same_layers(st->marlin_experts, st->marlin_shared,
                                testing::fresh_conversion(dir, 32, 4, CacheKind::Marlin, 2, 3), "marlin [2,5)");
  }
  {
    // More layers than remain: the rest, still announced as partial.
    LogCapture cap("info");
    // Count 10 from start 3 is cut to the 2 layers left. The log still reports a partial load, now
    // [3..5).
    auto st = WeightStore::load_from_hf(dir, 32, 10, 3, 4, 4);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(st->unified_experts.size(), 2u);
    EXPECT_TRUE(cap.contains("Partial load: MoE layers [3..5), 2/5 total"));
  }
  {
    LogCapture cap("info");
    // Start 4 with no count loads the single last layer, and no partial-load message is logged.
    auto st = WeightStore::load_from_hf(dir, 32, std::nullopt, 4, 4, 4);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(st->marlin_experts.size(), 1u);
    EXPECT_FALSE(cap.contains("Partial load"));
  }
  // A start equal to the MoE layer count leaves nothing to load. The call fails with an exact
  // message instead of returning an empty store.
  auto end = WeightStore::load_from_hf(dir, 32, std::nullopt, 5, 4, 4);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "start_layer=5 >= total MoE layers=5");
}

// 128 does not divide I = 64: a build for 128 would settle on 64, so the cache at 64 serves it.
TEST(LoadFromHf, MarlinCacheOfTheSettledGroupSizeIsUsed) {
  // hidden 128 and inter 64: 64 divides both dimensions, 128 divides only hidden.
  TempDir tmp;
  ModelSpec s;
  s.hidden = 128;
  s.inter = 64;
  const std::string dir = testing::make_model(tmp, s);
  // Builds both caches at group size 64 first, so a cache at the size that 128 falls back to
  // already exists.
  ASSERT_TRUE(WeightStore::load_from_hf(dir, 64, std::nullopt, std::nullopt, 4, 4).ok());
  ASSERT_TRUE(fs::exists(cache_path_marlin(model_cache_dir(dir), 64, 4)));

  LogCapture cap("info");
  // The request for 128 settles on 64, finds the existing caches at 64 and loads them. The log
  // shows no streaming build.
  auto st = WeightStore::load_from_hf(dir, 128, std::nullopt, std::nullopt, 4, 4);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->group_size, 64u);
  EXPECT_TRUE(cap.contains("(gs=64): 2 layers, 4 experts (+ 0 shared)")) << cap.text();
  EXPECT_TRUE(cap.contains("Loaded CPU INT4 cache in"));
  EXPECT_FALSE(cap.contains("Streaming build"));
  EXPECT_FALSE(st->marlin_experts.empty());
}

// Unlike the test above, the caches at 64 are left unused here because the requested 128 needs no
// fallback.
TEST(LoadFromHf, CacheOfAnotherGroupSizeDoesNotOverrideTheRequest) {
  // 128 divides both dimensions: a request for 128 gets 128, whatever exists at 64.
  TempDir tmp;
  ModelSpec s;
  s.hidden = 128;
  s.inter = 128;
  s.layers = 1;
  const std::string dir = testing::make_model(tmp, s);
  // Both caches are built at 64 first; the next request must build its own at 128.
  ASSERT_TRUE(WeightStore::load_from_hf(dir, 64, std::nullopt, std::nullopt, 4, 4).ok());
  auto st = WeightStore::load_from_hf(dir, 128, std::nullopt, std::nullopt, 4, 4);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->group_size, 128u);
  EXPECT_TRUE(fs::exists(cache_path_marlin(model_cache_dir(dir), 128, 4)));
  EXPECT_TRUE(fs::exists(cache_path_cpu(model_cache_dir(dir), 4, 128)));
}

TEST(LoadFromHf, IndivisibleDimensionBuildsAtSmallerGroupSize) {
  // 192 is, like 2880, a multiple of 64 but not of 128.
  TempDir tmp;
  // With 192 for both dimensions, the group size must fall from 128 to 64.
  ModelSpec s;
  s.hidden = 192;
  s.inter = 192;
  s.experts = 2;
  s.layers = 1;
  const std::string dir = testing::make_model(tmp, s);
  LogCapture cap("info");
  auto st = WeightStore::load_from_hf(dir, 128, std::nullopt, std::nullopt, 4, 4);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->group_size, 64u);
  EXPECT_TRUE(cap.contains("Adjusted group_size 128 → 64 (model dimensions not divisible by 128)")) << cap.text();
  // The Marlin cache is built under the requested size and then renamed to the settled one. The
  // checks below show that no file named for 128 survives, for either cache.
  EXPECT_TRUE(cap.contains("Renamed Marlin cache to " + cache_path_marlin(model_cache_dir(dir), 64, 4) + " (effective gs=64)"));
  EXPECT_TRUE(fs::exists(cache_path_marlin(model_cache_dir(dir), 64, 4)));
  EXPECT_TRUE(fs::exists(cache_path_cpu(model_cache_dir(dir), 4, 64)));
  EXPECT_FALSE(fs::exists(cache_path_marlin(model_cache_dir(dir), 128, 4)));
  EXPECT_FALSE(fs::exists(cache_path_cpu(model_cache_dir(dir), 4, 128)));
  // The CPU layers must equal a direct conversion at group size 64, the settled size, not the
  // requested 128.
  testing::expect_same_layers(st->unified_experts, st->unified_shared,
                              testing::fresh_conversion(dir, 64, 4, CacheKind::Cpu, 0, 1), "cpu g64");
}

TEST(LoadFromHf, DamagedOrStaleCachesAreRebuilt) {
  TempDir tmp;
  ModelSpec s;
  s.shared = 1;
  const std::string dir = testing::make_model(tmp, s);
  auto first = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
  ASSERT_TRUE(first.ok()) << first.error();

  // Overwrites a single byte of a file in place, to damage one header field and leave the rest
  // intact.
  auto patch = [](const std::string& path, size_t offset, char value) {
    std::string bytes = testing::read_file(path);
    bytes[offset] = value;
    testing::write_file(path, bytes);
  };
  // Byte 0 of the CPU cache is changed, which the load reports as bad magic.
  patch(cache_path_cpu(model_cache_dir(dir), 4, 32), 0, 'X');
  // Byte 4 of the Marlin cache is set to 9, which the load reports as version 9 where 5 is
  // expected.
  patch(cache_path_marlin(model_cache_dir(dir), 32, 4), 4, 9);
  {
    LogCapture cap("info");
    auto st = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(cap.contains("warn zelmor::weights Marlin cache invalid (gs=32): Cache version 9, expected 5 (Marlin)"))
        << cap.text();
    EXPECT_TRUE(cap.contains("warn zelmor::weights CPU cache invalid: Bad magic in CPU cache"));
    EXPECT_TRUE(cap.contains("Streaming build MARLIN cache"));
    // The damaged Marlin cache is rebuilt on the first try, so the all-attempts-failed path is
    // never reached.
    EXPECT_FALSE(cap.contains("All Marlin cache attempts failed"));
    testing::expect_same_layers(st->unified_experts, st->unified_shared,
                                testing::fresh_conversion(dir, 32, 4, CacheKind::Cpu, 0, 2), "cpu rebuilt");
    testing::expect_same_layers(st->marlin_experts, st->marlin_shared,
                                testing::fresh_conversion(dir, 32, 4, CacheKind::Marlin, 0, 2), "marlin rebuilt");
  }
  // One more byte of whitespace in config.json: both hashes are stale.
  testing::write_file(dir + "/config.json", testing::read_file(dir + "/config.json") + " ");
  LogCapture cap("info");
  auto st = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(cap.contains("Marlin cache invalid (gs=32): Config hash mismatch in Marlin cache")) << cap.text();
  EXPECT_TRUE(cap.contains("CPU cache invalid: Config hash mismatch in CPU cache"));
  // The load that rejected both stale caches still ends by reporting the Marlin and INT4 caches at
  // group size 32.
  EXPECT_TRUE(cap.contains("GPU=Marlin CPU=INT4, gs=32"));
}

// Both failures are reported as errors, not thrown. rfind(..., 0) == 0 checks only that the
// message starts with the given prefix.
TEST(LoadFromHf, ConfigErrors) {
  TempDir tmp;
  // A directory that does not exist fails at reading config.json.
  auto missing = WeightStore::load_from_hf(tmp.str("nothing"), 32, std::nullopt, std::nullopt, 4, 4);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to read config.json: ", 0), 0u) << missing.error();
  fs::create_directories(tmp.path() / "m");
  // A config.json that exists but does not parse fails with a separate message.
  testing::write_file(tmp.path() / "m" / "config.json", "{not json");
  auto bad = WeightStore::load_from_hf(tmp.str("m"), 32, std::nullopt, std::nullopt, 4, 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Failed to parse config.json: ", 0), 0u) << bad.error();
}

// An expert count far beyond what the shards hold is refused from the index,
// before anything is allocated or walked per expert (a count of 10^9 would
// otherwise take minutes), whichever key names it and for either layout.
TEST(LoadFromHf, ExpertCountBeyondTheShardsIsRefusedAtOnce) {
  TempDir tmp;
  // The default spec: the expected message shows its index holding experts 0 to 3 in layer 0.
  const std::string dir = testing::make_model(tmp, ModelSpec{});
  const std::string original = testing::read_file(dir + "/config.json");
  for (const char* key : {"n_routed_experts", "num_experts", "moe_num_experts"}) {
    SCOPED_TRACE(key);
    // Re-parsed from the saved text on each pass, so a key set on an earlier pass does not carry
    // into the next.
    nlohmann::json j = nlohmann::json::parse(original);
    // The default key is removed first, so on each pass the key under test is the only one naming
    // the expert count.
    j.erase("n_routed_experts");
    j[key] = 1000000000;
    testing::write_file(dir + "/config.json", j.dump());
    auto r = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
    ASSERT_FALSE(r.ok());
    // The error names the configured count and the expert range the index actually holds, and is
    // checked by substring only.
    EXPECT_NE(r.error().find("config.json names 1000000000 routed experts, but the safetensors index holds experts "
                             "0 to 3 of layer 0"),
              std::string::npos)
        << r.error();
  }
}

}  // namespace
}  // namespace zelmor
