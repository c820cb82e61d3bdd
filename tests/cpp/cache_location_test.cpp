// Where the expert caches go: the model directory by default, a host-chosen
// root (keyword over environment) with one folder per model, and the user's
// cache root when the model directory cannot be written; a full load from a
// model directory that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.hpp"
#include "model_dir_fixture.hpp"
#include "test_support.hpp"
#include "weights/cache_location.hpp"
#include "weights/config_hash.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/load_from_hf.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHash = 0x00c0ffee12345678ULL;

struct LocationCase {
  const char* name;
  std::optional<std::string> keyword, env_root, xdg, home;
  bool model_writable;
  std::string want;  // "" = an error
  bool prebuilt = false;  // the model's own cache folder already holds caches
};
ZELMOR_PRINT_BY_NAME(LocationCase)

CacheEnv env_of(const LocationCase& c) {
  const bool w = c.model_writable, pre = c.prebuilt;
  return CacheEnv{c.env_root, c.xdg, c.home, [w](const std::string& d) { return w && d.rfind("/models/", 0) == 0; },
                  [pre](const std::string&) { return pre; }};
}

class CacheLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(CacheLocation, Resolves) {
  const auto& c = GetParam();
  auto got = resolve_cache_dir("/models/Qwen3-MoE", kHash, c.keyword, env_of(c));
  if (c.want.empty()) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_NE(got.error().find("/models/Qwen3-MoE is not writable"), std::string::npos) << got.error();
  } else {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

const std::string kFolder = cache_folder_name("/models/Qwen3-MoE", kHash);
const std::optional<std::string> none;

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheLocation,
    ::testing::Values(
        LocationCase{"writable_model_dir", none, none, "/x", "/h", true, "/models/Qwen3-MoE/.zelmor_cache"},
        LocationCase{"env_root", none, "/cache", "/x", "/h", true, "/cache/" + kFolder},
        LocationCase{"keyword_beats_env", "/kw", "/cache", none, "/h", true, "/kw/" + kFolder},
        LocationCase{"read_only_to_xdg", none, none, "/xdg", "/h", false, "/xdg/zelmor/" + kFolder},
        LocationCase{"read_only_to_home", none, none, none, "/h", false, "/h/.cache/zelmor/" + kFolder},
        LocationCase{"relative_xdg_ignored", none, none, "rel", "/h", false, "/h/.cache/zelmor/" + kFolder},
        LocationCase{"read_only_with_env", none, "/cache", none, none, false, "/cache/" + kFolder},
        LocationCase{"read_only_nowhere", none, none, none, none, false, ""},
        LocationCase{"read_only_prebuilt", none, none, "/xdg", "/h", false, "/models/Qwen3-MoE/.zelmor_cache", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CacheLocation, FolderNameUsesTheLastPathComponent) {
  auto name = [](const std::string& folder) { return folder.substr(17); };
  EXPECT_EQ(name(cache_folder_name("/a/b/model/", 1)), "model");
  EXPECT_EQ(name(cache_folder_name("/a/b/model/.", 0xff)), "model");
  EXPECT_EQ(name(cache_folder_name("/", 2)), "model");
  EXPECT_EQ(cache_folder_name("/a/b/model/", 1).size(), 16u + 1 + 5);
}

// The key covers the config and the model's own path: two checkpoints of one
// config.json and folder name never share a folder; one path does, however written.
TEST(CacheLocation, FolderKeyTellsCheckpointsApart) {
  EXPECT_NE(cache_folder_name("/a/ckpt", 7), cache_folder_name("/b/ckpt", 7));
  EXPECT_NE(cache_folder_name("/a/ckpt", 7), cache_folder_name("/a/ckpt", 8));
  EXPECT_EQ(cache_folder_name("/a/ckpt", 7), cache_folder_name("/a/./x/../ckpt/", 7));
}

// A model directory that cannot be written loads: both caches are built under
// the user's cache root, one info line says so, and the model directory gets
// nothing; the second load maps what the first built.
TEST(CacheLocation, UnwritableModelDirectoryLoadsFromTheUserCache) {
  testing::TempDir tmp;
  testing::ModelSpec spec;
  const std::string dir = testing::make_model(tmp, spec);
  const std::string xdg = tmp.str("xdg");
  CacheEnv env = CacheEnv::from_process();
  env.zelmor_cache_dir.reset();
  env.xdg_cache_home = xdg;
  env.writable = [&](const std::string& d) { return d.rfind(dir, 0) != 0; };  // the model is read-only
  const std::string want =
      xdg + "/zelmor/" + cache_folder_name(dir, config_hash(testing::read_file(dir + "/config.json")));

  testing::LogCapture cap("info");
  auto first = load_weight_store_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4, CacheBuildEnv::real(),
                                         std::nullopt, env);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(cap.contains("is not writable: expert caches go to " + want)) << cap.text();
  EXPECT_TRUE(fs::exists(cache_path_cpu(want, 4, 32)));
  EXPECT_TRUE(fs::exists(cache_path_marlin(want, 32, 4)));
  EXPECT_FALSE(fs::exists(model_cache_dir(dir)));

  cap.clear();
  auto second = load_weight_store_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4, CacheBuildEnv::real(),
                                          std::nullopt, env);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(cap.contains("Streaming build")) << cap.text();
  EXPECT_EQ(second->unified_experts.size(), first->unified_experts.size());
}

}  // namespace
}  // namespace zelmor
