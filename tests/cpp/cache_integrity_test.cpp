// Self-checking caches: damage anywhere in a cache body is caught by the
// checksums beside it and rebuilt; temporaries of dead builders are cleaned
// up while a live builder's stay; a FIFO at a cache path never blocks a load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "log_capture.hpp"
#include "model_dir_fixture.hpp"
#include "test_support.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/cache_location.hpp"
#include "weights/config_hash.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ModelSpec;
using testing::TempDir;

struct Damage {
  const char* name;
  bool marlin;
  std::function<void(std::string& cache, std::string& sums)> edit;
  std::string message;  // the loader's error
};

TEST(CacheIntegrity, BodyDamageIsCaughtAndRebuilt) {
  TempDir tmp;
  ModelSpec s;
  s.shared = 1;
  const std::string dir = testing::make_model(tmp, s);
  ASSERT_TRUE(WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4).ok());
  const ModelConfig c = testing::read_config(dir);
  const uint64_t hash = config_hash(testing::read_file(dir + "/config.json"));
  const std::string cpu = cache_path_cpu(model_cache_dir(dir), 4, 32);
  const std::string marlin = cache_path_marlin(model_cache_dir(dir), 32, 4);
  const size_t layer_bytes = c.n_routed_experts * cpu_expert_byte_sizes(64, 32, 32, 4).total();
  const size_t body = kCacheHeaderBytes;

  const Damage cases[] = {
      {"one bit flipped in layer 1", false, [&](std::string& b, std::string&) { b[body + layer_bytes + 77] ^= 0x10; },
       "CPU cache checksum mismatch in MoE layer 1"},
      {"zeroed run in layer 0", false,
       [&](std::string& b, std::string&) { std::memset(b.data() + body + 5, 0, std::min<size_t>(65536, layer_bytes - 5)); },
       "CPU cache checksum mismatch in MoE layer 0"},
      {"shared expert damaged", false, [&](std::string& b, std::string&) { b[b.size() - 3] ^= 1; },
       "CPU cache checksum mismatch in the shared expert of MoE layer 1"},
      {"marlin body bit", true, [&](std::string& b, std::string&) { b[body + 3] ^= 0x80; },
       "Marlin cache checksum mismatch in MoE layer 0"},
      {"checksum file truncated", false, [&](std::string&, std::string& sums) { sums.resize(sums.size() - 8); },
       "CPU cache checksums unusable: checksum file " + checksum_path(cpu) + " does not match the cache"},
      {"checksum file damaged", true, [&](std::string&, std::string& sums) { sums[40] ^= 4; },
       "Marlin cache checksum mismatch in MoE layer 0"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    const std::string path = d.marlin ? marlin : cpu;
    const std::string good = testing::read_file(path), good_sums = testing::read_file(checksum_path(path));
    std::string bytes = good, sums = good_sums;
    d.edit(bytes, sums);
    testing::write_file(path, bytes);
    testing::write_file(checksum_path(path), sums);
    auto loaded = d.marlin ? load_marlin_cache(path, c, 32, 0, 2, hash, 4) : load_cpu_cache(path, c, 32, 0, 2, hash, 4);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), d.message);

    // A load sees an invalid cache, rebuilds it and gets the fresh conversion.
    LogCapture cap("info");
    auto st = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(cap.contains(d.marlin ? "Streaming build MARLIN cache" : "Streaming build CPU INT4 cache")) << cap.text();
    if (d.marlin)
      testing::expect_same_layers(st->marlin_experts, st->marlin_shared,
                                  testing::fresh_conversion(dir, 32, 4, CacheKind::Marlin, 0, 2), "marlin");
    else
      testing::expect_same_layers(st->unified_experts, st->unified_shared,
                                  testing::fresh_conversion(dir, 32, 4, CacheKind::Cpu, 0, 2), "cpu");
    EXPECT_EQ(testing::read_file(path), good);
    EXPECT_EQ(testing::read_file(checksum_path(path)), good_sums);
  }

  // A partial load checks only the layers it reads.
  std::string bytes = testing::read_file(cpu);
  bytes[body + layer_bytes + 1] ^= 1;
  testing::write_file(cpu, bytes);
  EXPECT_TRUE(load_cpu_cache(cpu, c, 32, 0, 1, hash, 4).ok());
  EXPECT_FALSE(load_cpu_cache(cpu, c, 32, 1, 1, hash, 4).ok());

  // A cache without its checksum file is never used unverified: a load rebuilds it.
  fs::remove(checksum_path(marlin));
  auto unverified = load_marlin_cache(marlin, c, 32, 0, 2, hash, 4);
  ASSERT_FALSE(unverified.ok());
  EXPECT_EQ(unverified.error(), "Marlin cache has no checksum file " + checksum_path(marlin));
  LogCapture cap("info");
  ASSERT_TRUE(WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4).ok());
  EXPECT_TRUE(cap.contains("Streaming build MARLIN cache")) << cap.text();
  EXPECT_TRUE(fs::exists(checksum_path(marlin)));
}

TEST(CacheIntegrity, StaleTemporariesGoLiveOnesStay) {
  TempDir tmp;
  const std::string cache = tmp.str("experts_cpu_int4_g32.bin");
  testing::write_file(cache + ".tmp.999", std::string(4096, 'x'));   // a killed build
  testing::write_file(cache + ".tmp.999.sum", "x");
  testing::write_file(tmp.str("experts_cpu_int4_g64.bin.tmp.1"), "another cache's");
  auto live = CacheFileWriter::create(cache + ".tmp.1234");  // a build in progress
  ASSERT_TRUE(live.ok()) << live.error();
  LogCapture cap("warn");
  EXPECT_EQ(remove_stale_temporaries(cache), 2u);
  EXPECT_FALSE(fs::exists(cache + ".tmp.999"));
  EXPECT_FALSE(fs::exists(cache + ".tmp.999.sum"));
  EXPECT_TRUE(fs::exists(cache + ".tmp.1234"));
  EXPECT_TRUE(fs::exists(tmp.str("experts_cpu_int4_g64.bin.tmp.1")));
  EXPECT_TRUE(cap.contains("Removed the temporary of an interrupted cache build: " + cache + ".tmp.999"));
  // Written and synced but not yet renamed into place: still its builder's.
  ASSERT_TRUE(live->finish().ok());
  EXPECT_EQ(remove_stale_temporaries(cache), 0u);
  EXPECT_TRUE(fs::exists(cache + ".tmp.1234"));
  { CacheFileWriter gone = std::move(*live); }  // the builder died: its lock went with it
  EXPECT_EQ(remove_stale_temporaries(cache), 1u);
}

TEST(CacheIntegrity, BuildLockWaitsAndLeavesNoFile) {
  TempDir tmp;
  const std::string lock = tmp.str("experts_cpu_int4_g32.bin.lock");
  auto first = acquire_build_lock(lock, {}, [](double) {}, 1.0, 10.0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(testing::read_file(lock), std::to_string(::getpid()));
  // A waiter that opened the file before its holder finished must not keep
  // that file's lock: it takes the new one under the same name.
  int sleeps = 0;
  auto second = acquire_build_lock(lock, {}, [&](double) {
    if (++sleeps == 1) first->release();
  }, 1.0, 10.0);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(sleeps, 1);
  EXPECT_TRUE(lock_file_held(lock));
  // Held: another waiter is cancelled or times out, as asked.
  auto cancelled = acquire_build_lock(lock, [] { return true; }, [](double) {}, 1.0, 10.0);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), kCancelledText);
  auto late = acquire_build_lock(lock, {}, [](double) {}, 1.0, 2.5);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Timed out waiting for the cache build lock " + lock);
  second->release();
  EXPECT_FALSE(fs::exists(lock));
}

// A lock or temporary name that leads to another file (a hard link, a FIFO)
// is refused before anything is written: the other file keeps its bytes.
TEST(CacheIntegrity, LockAndTemporaryNamesNeverWriteIntoAnotherFile) {
  TempDir tmp;
  const std::string victim = tmp.str("precious.bin");
  const std::string cache = tmp.str("experts_cpu_int4_g32.bin");
  testing::write_file(victim, "keep me");
  struct Case {
    const char* what;
    std::string name;
    std::function<Result<void>()> use;
  };
  const Case cases[] = {
      {"lock", cache + ".lock",
       [&]() -> Result<void> {
         auto r = acquire_build_lock(cache + ".lock", {}, [](double) {}, 1.0, 1.0);
         if (!r.ok()) return Error{r.error()};
         return {};
       }},
      {"temporary", cache + ".tmp.77", [&]() -> Result<void> {
         auto r = CacheFileWriter::create(cache + ".tmp.77");
         if (!r.ok()) return Error{r.error()};
         return {};
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::link(victim.c_str(), c.name.c_str()), 0);
    auto r = c.use();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.name + " has 2 links"), std::string::npos) << r.error();
    EXPECT_EQ(testing::read_file(victim), "keep me");
    fs::remove(c.name);
    ASSERT_EQ(::mkfifo(c.name.c_str(), 0600), 0);
    auto fifo = c.use();  // must not block on the FIFO either
    ASSERT_FALSE(fifo.ok());
    fs::remove(c.name);
  }
}

TEST(CacheIntegrity, LoadRemovesTheTemporariesOfKilledBuilds) {
  TempDir tmp;
  const std::string dir = testing::make_model(tmp, ModelSpec{});
  fs::create_directories(dir + "/.zelmor_cache");
  const std::string left = cache_path_cpu(model_cache_dir(dir), 4, 32) + ".tmp.4242";
  testing::write_file(left, std::string(1 << 16, 'x'));
  ASSERT_TRUE(WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4).ok());
  EXPECT_FALSE(fs::exists(left));
  // With both caches in place nothing is rebuilt, so only the cleanup can remove these.
  const std::string marlin_left = marlin_temp_path(cache_path_marlin(model_cache_dir(dir), 32, 4));
  testing::write_file(left, "x");
  testing::write_file(marlin_left, "x");
  ASSERT_TRUE(WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4).ok());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(marlin_left));
}

TEST(CacheIntegrity, FifoAtACachePathNeverBlocks) {
  TempDir tmp;
  const std::string dir = testing::make_model(tmp, ModelSpec{});
  fs::create_directories(dir + "/.zelmor_cache");
  // At the CPU path: refused as a cache, replaced by the build.
  ASSERT_EQ(::mkfifo(cache_path_cpu(model_cache_dir(dir), 4, 32).c_str(), 0666), 0);
  auto st = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(fs::is_regular_file(cache_path_cpu(model_cache_dir(dir), 4, 32)));
  // At the Marlin path, where it also blocks the build's target: it goes,
  // and the cache is rebuilt, as a directory there is.
  const std::string marlin = cache_path_marlin(model_cache_dir(dir), 32, 4);
  for (bool fifo : {true, false}) {
    fs::remove(marlin);
    if (fifo)
      ASSERT_EQ(::mkfifo(marlin.c_str(), 0666), 0);
    else
      fs::create_directories(marlin + "/inside");
    auto rebuilt = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_TRUE(fs::is_regular_file(marlin));
    EXPECT_FALSE(rebuilt->marlin_experts.empty());
  }
}

TEST(CacheIntegrity, ChecksumsAgreeBetweenRecordsAndBytes) {
  UnifiedExpertWeights x;
  x.w13_packed = {1, 2, 3};
  x.w13_scales = {4, 5};
  x.w2_packed = {6};
  x.w2_scales = {7, 8, 9};
  std::string record;
  auto append = [&](const auto& v) { record.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0])); };
  append(x.w13_packed), append(x.w13_scales), append(x.w2_packed), append(x.w2_scales);
  EXPECT_EQ(expert_checksum(x), bytes_checksum(record.data(), record.size()));
  const uint64_t a[] = {1, 2}, b[] = {2, 1};
  EXPECT_NE(layer_checksum(a), layer_checksum(b));  // expert order matters
}

}  // namespace
}  // namespace zelmor
