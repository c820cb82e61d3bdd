// The Marlin cache build under the shared build lock: a waiter maps what the
// builder left (also under the group size the build settled on), builds
// itself when the builder is gone, stops on cancel, and two processes on one
// model build once. The sleep is injected so waits take no time; the
// process tests use real ones with short polls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log_capture.hpp"
#include "model_dir_fixture.hpp"
#include "test_support.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/config_hash.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/marlin_settle.hpp"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr const char* kBuildStart = "Streaming build MARLIN";

// Runs `body` in a forked child on a one-thread arena (only the forking
// thread exists there) and returns the pid; the child writes what `body`
// returns to `out`.
pid_t run_in_child(const std::string& out, const std::function<std::string()>& body) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  std::string text;
  tbb::task_arena arena(1);
  arena.execute([&] { text = body(); });
  testing::write_file(out, text);
  ::_exit(0);
}

void expect_clean_exit(pid_t child) {
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class MarlinBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ModelSpec s;  // inter 32: a requested 64 settles to 32
    dir_ = testing::make_model(tmp_, s);
    config_ = testing::read_config(dir_);
    hash_ = config_hash(testing::read_file(dir_ + "/config.json"));
    cache_dir_ = model_cache_dir(dir_);
    path_ = cache_path_marlin(cache_dir_, 32, 4);
    lock_ = path_ + ".lock";
    fs::create_directories(cache_dir_);
    env_.sleep = [this](double) {
      ++sleeps_;
      if (on_sleep_) on_sleep_(sleeps_);
    };
  }
  // A builder of another process: an advisory lock on the lock file, kept
  // until the fd closes (as when that process dies).
  UniqueFd hold(const std::string& lock) {
    if (!fs::exists(lock)) testing::write_file(lock, "424242");
    UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) << lock;
    return fd;
  }
  MarlinSettleRequest request(size_t gs) const { return {dir_, cache_dir_, gs, gs, 0, 2, hash_, 4}; }
  Result<size_t> settle(size_t gs = 32) {
    WeightStore store;
    store.config = config_;
    auto r = settle_marlin_cache(store, request(gs), env_);
    if (r.ok()) w13_ = store.marlin_experts.at(1).at(3).w13_packed.at(5);
    return r;
  }

  TempDir tmp_;
  std::string dir_, cache_dir_, path_, lock_;
  ModelConfig config_;
  uint64_t hash_ = 0;
  CacheBuildEnv env_;
  int sleeps_ = 0;
  std::function<void(int)> on_sleep_;
  uint32_t w13_ = 0;
};

// The builder asked for 64 renames its cache to 32; the waiter, locking the
// 64 name, finds it there and builds nothing.
TEST_F(MarlinBuild, WaiterMapsTheCacheUnderTheSettledGroupSize) {
  const std::string lock64 = cache_path_marlin(cache_dir_, 64, 4) + ".lock";
  UniqueFd holder = hold(lock64);
  on_sleep_ = [&](int n) {
    if (n != 2) return;
    ASSERT_TRUE(streaming_build_marlin_cache(dir_, config_, 64, hash_, 2, path_, 4).ok());
    fs::remove(lock64);
    holder.reset();
  };
  LogCapture cap("info");
  auto r = settle(64);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 32u);
  EXPECT_EQ(sleeps_, 2);
  // One record, at the level shown by default, naming the holder and the way out.
  std::vector<std::string> waits;
  for (const auto& l : cap.lines())
    if (l.find("Waiting for process 424242, since ") != std::string::npos) waits.push_back(l);
  ASSERT_EQ(waits.size(), 1u) << cap.text();
  EXPECT_EQ(waits[0].rfind("error ", 0), 0u) << waits[0];
  EXPECT_NE(waits[0].find("(lock " + lock64 + "); stop that process to build here, or press Ctrl-C to stop waiting"),
            std::string::npos)
      << waits[0];
  EXPECT_TRUE(cap.contains("Loaded GPU Marlin cache built by another process (gs=32)"));
  const std::string text = cap.text();
  EXPECT_EQ(text.find(kBuildStart), text.rfind(kBuildStart));  // the other builder's only
  EXPECT_FALSE(fs::exists(cache_path_marlin(cache_dir_, 64, 4)));
}

// A builder that dies without a cache (the kernel drops its lock, its lock
// file and half-written temporary stay) is replaced by the waiter.
TEST_F(MarlinBuild, WaiterBuildsWhenTheBuilderDiesWithoutACache) {
  UniqueFd holder = hold(lock_);
  on_sleep_ = [&](int n) {
    if (n == 2) {
      testing::write_file(marlin_temp_path(path_), "half a file");
      holder.reset();
    }
  };
  LogCapture cap("info");
  auto r = settle();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 32u);
  EXPECT_TRUE(cap.contains(kBuildStart));
  EXPECT_TRUE(load_marlin_cache(path_, config_, 32, 0, 2, hash_, 4).ok());
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_FALSE(fs::exists(marlin_temp_path(path_)));
}

// Liveness comes from the advisory lock, never from the id written in the
// file: an unheld lock is taken at once, and the temporary left beside it goes.
TEST_F(MarlinBuild, UnheldLocksAreStaleWhateverPidTheyName) {
  for (const std::string text : {std::string(""), std::string("1"), std::to_string(::getpid())}) {
    SCOPED_TRACE("lock text '" + text + "'");
    fs::remove(path_);
    fs::remove(checksum_path(path_));
    testing::write_file(lock_, text);
    testing::write_file(marlin_temp_path(path_), "half a file");
    sleeps_ = 0;
    auto r = settle();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(sleeps_, 0);
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_FALSE(fs::exists(marlin_temp_path(path_)));
  }
  // With the cache in place nothing is built or locked again.
  LogCapture cap("info");
  ASSERT_TRUE(settle().ok());
  EXPECT_FALSE(cap.contains(kBuildStart));
  EXPECT_FALSE(fs::exists(lock_));
}

TEST_F(MarlinBuild, CancelAndTimeoutStopTheWait) {
  const UniqueFd holder = hold(lock_);
  env_.cancelled = [&] { return sleeps_ >= 3; };
  auto cancelled = settle();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), kCancelledText);
  EXPECT_EQ(sleeps_, 3);

  env_.cancelled = {};
  env_.poll_seconds = 3000;
  sleeps_ = 0;
  auto late = settle();
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().find("Timed out waiting for the cache build lock"), std::string::npos) << late.error();
  EXPECT_EQ(sleeps_, 3);  // 3000, 6000, 9000 s
  EXPECT_TRUE(fs::exists(lock_));  // not ours to remove
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(MarlinBuild, BuilderHoldsItsLockForTheWholeBuild) {
  bool held_during_build = false;
  // Probing from a second thread while the build runs would race, so probe
  // from the log record of the build start.
  LogCapture cap("info");
  struct Probe : spdlog::sinks::base_sink<std::mutex> {
    std::string lock;
    bool* seen;
    void sink_it_(const spdlog::details::log_msg& m) override {
      if (std::string_view(m.payload.data(), m.payload.size()).find(kBuildStart) != std::string_view::npos)
        *seen = lock_file_held(lock);
    }
    void flush_() override {}
  };
  auto probe = std::make_shared<Probe>();
  probe->lock = lock_;
  probe->seen = &held_during_build;
  log::shared_sink()->add_sink(probe);
  auto r = settle();
  log::shared_sink()->remove_sink(probe);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(held_during_build);
  EXPECT_FALSE(fs::exists(lock_));
}

TEST_F(MarlinBuild, FailedBuildReleasesTheLock) {
  fs::remove(dir_ + "/model.safetensors.index.json");
  auto r = settle();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to read safetensors index: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_FALSE(lock_file_held(lock_));
}

// Two processes load one model without caches at the same time: exactly one
// builds, both map the same bytes, and nothing but the cache is left.
TEST_F(MarlinBuild, TwoProcessesBuildOnce) {
  env_ = CacheBuildEnv::real();
  env_.poll_seconds = 0.02;
  auto body = [this] {
    LogCapture cap("info");
    auto r = settle();
    if (!r.ok()) return "error " + r.error();
    return fmt::format("built={} w13={}", cap.contains(kBuildStart) ? 1 : 0, w13_);
  };
  const std::string out_a = tmp_.str("a.txt"), out_b = tmp_.str("b.txt");
  const pid_t a = run_in_child(out_a, body);
  const pid_t b = run_in_child(out_b, body);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  expect_clean_exit(a);
  expect_clean_exit(b);
  auto mine = load_marlin_cache(path_, config_, 32, 0, 2, hash_, 4);
  ASSERT_TRUE(mine.ok()) << mine.error();
  const std::string w13 = fmt::format("w13={}", mine->experts[1][3].w13_packed[5]);
  const std::string got_a = testing::read_file(out_a), got_b = testing::read_file(out_b);
  EXPECT_EQ(std::set<std::string>({got_a, got_b}), std::set<std::string>({"built=1 " + w13, "built=0 " + w13}));
  for (const auto& e : fs::directory_iterator(cache_dir_))
    EXPECT_TRUE(e.path().extension() == ".bin" || e.path().extension() == ".sum") << e.path();
}

// A real process that takes the lock and exits without a cache: the next
// load builds instead of failing.
TEST_F(MarlinBuild, LoadAfterABuilderProcessExitedWithoutACacheBuilds) {
  const std::string out = tmp_.str("child.txt");
  const pid_t child = run_in_child(out, [this] {
    auto lock = acquire_build_lock(lock_, {}, [](double) {}, 1.0, 1.0);
    if (!lock.ok()) return lock.error();
    ::_exit(0);  // dies holding it: no release, the lock file stays
    return std::string();
  });
  ASSERT_GT(child, 0);
  expect_clean_exit(child);
  ASSERT_TRUE(fs::exists(lock_));
  env_ = CacheBuildEnv::real();
  env_.poll_seconds = 0.02;
  LogCapture cap("info");
  auto r = settle();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(cap.contains(kBuildStart));
  EXPECT_FALSE(fs::exists(lock_));
}

}  // namespace
}  // namespace zelmor
