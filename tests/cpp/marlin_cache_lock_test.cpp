// The Marlin build lock: waiting for another holder (cache appears, lock
// vanishes, holder dies, timeout), stale locks, and two real processes on one
// model. The clock, sleep and liveness are injected so waits take no time;
// the two-process test uses the real ones (one 5-second poll).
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
#include "weights/config_hash.hpp"
#include "weights/cache_location.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/marlin_cache_lock.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

class MarlinLock : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ModelSpec s;
    dir_ = testing::make_model(tmp_, s);
    config_ = testing::read_config(dir_);
    hash_ = config_hash(testing::read_file(dir_ + "/config.json"));
    path_ = cache_path_marlin(model_cache_dir(dir_), 32, 4);
    lock_ = marlin_lock_path(path_);
    fs::create_directories(dir_ + "/.zelmor_cache");
    // A fake clock that each sleep advances; `on_sleep` plays the other process.
    env_.now_seconds = [this] { return clock_; };
    env_.sleep = [this](double s) {
      clock_ += s;
      ++sleeps_;
      if (on_sleep_) on_sleep_(sleeps_);
    };
  }
  // A live holder: an advisory lock on the lock file, as a builder keeps it.
  UniqueFd hold(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) << path;
    return fd;
  }
  Result<size_t> run() { return build_marlin_cache_locked(dir_, config_, path_, 32, hash_, 32, 2, 4, env_); }

  TempDir tmp_;
  std::string dir_, path_, lock_;
  ModelConfig config_;
  uint64_t hash_ = 0;
  MarlinLockEnv env_;
  double clock_ = 1000;
  int sleeps_ = 0;
  std::function<void(int)> on_sleep_;
};

TEST_F(MarlinLock, WaiterReturnsOnceTheCacheExists) {
  testing::write_file(lock_, "424242");
  UniqueFd holder = hold(lock_);
  on_sleep_ = [&](int n) {
    if (n == 2) {
      testing::write_file(cache_path_marlin(model_cache_dir(dir_), 64, 4), "built elsewhere");
      fs::remove(lock_);
      holder.reset();
    }
  };
  LogCapture cap("info");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 64u);
  EXPECT_TRUE(cap.contains("Another process (PID 424242) is building Marlin INT4 cache, waiting... Lock: " + lock_))
      << cap.text();
  EXPECT_TRUE(cap.contains("Marlin cache ready after 10s wait (gs=64)"));
  EXPECT_FALSE(cap.contains("Acquired"));
}

TEST_F(MarlinLock, LockGoneWithoutCacheFails) {
  testing::write_file(lock_, " 424242\n");
  UniqueFd holder = hold(lock_);
  on_sleep_ = [&](int n) {
    if (n == 3) fs::remove(lock_);
  };
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Marlin cache build by another process failed");
  EXPECT_EQ(sleeps_, 3);
}

TEST_F(MarlinLock, UnknownHolderWaitsUntilTimeout) {
  testing::write_file(lock_, "abc");
  const UniqueFd holder = hold(lock_);
  env_.poll_seconds = 3000;
  LogCapture cap("info");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Timed out waiting for Marlin cache build (2 hours)");
  EXPECT_EQ(sleeps_, 3);  // 3000, 6000, 9000 s
  EXPECT_TRUE(cap.contains("Another process (PID abc) is building"));
  EXPECT_TRUE(cap.contains("Still waiting for Marlin cache build (3000s)..."));
  EXPECT_TRUE(fs::exists(lock_));  // not ours to remove

  testing::write_file(lock_, "");
  LogCapture cap2("info");
  env_.timeout_seconds = 1;
  (void)run();
  EXPECT_TRUE(cap2.contains("Another process (PID unknown) is building"));
}

TEST_F(MarlinLock, StaleLockIsCleanedUpAndBuilt) {
  testing::write_file(lock_, "+31337");  // nobody holds it: its builder is gone
  testing::write_file(marlin_temp_path(path_), "half a file");
  LogCapture cap("info");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 32u);
  EXPECT_TRUE(cap.contains("warn zelmor::weights Stale Marlin cache lock detected (PID 31337 is dead), cleaning up..."));
  EXPECT_TRUE(cap.contains(fmt::format("Acquired Marlin INT4 cache build lock (PID {}), building 2 MoE layers...",
                                       ::getpid())));
  EXPECT_TRUE(cap.contains("Releasing Marlin cache build lock: " + lock_));
  EXPECT_EQ(sleeps_, 0);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_FALSE(fs::exists(marlin_temp_path(path_)));
  EXPECT_TRUE(load_marlin_cache(path_, config_, 32, 0, 2, hash_, 4).ok());

  // With the cache in place nothing is built again.
  LogCapture cap2("info");
  auto again = run();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(cap2.contains("Marlin cache appeared while preparing to build (another rank finished)"));
}

TEST_F(MarlinLock, HolderDyingDuringTheWaitIsReplaced) {
  testing::write_file(lock_, "777");
  UniqueFd holder = hold(lock_);
  on_sleep_ = [&](int n) {
    if (n == 2) holder.reset();  // the builder dies: the kernel drops its lock
  };
  LogCapture cap("info");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(cap.contains("warn zelmor::weights Lock holder PID 777 died during build, cleaning up and retrying..."));
  EXPECT_TRUE(cap.contains("Acquired Marlin INT4 cache build lock"));
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(lock_));
}

// Liveness never comes from the PID: a lock left without one (killed between
// creating and writing it), or naming a live process of this or another PID
// namespace, is stale when nobody holds it, and is taken over at once.
TEST_F(MarlinLock, UnheldLocksAreStaleWhateverPidTheyName) {
  for (const std::string text : {std::string(""), std::string("1"), std::to_string(::getpid())}) {
    SCOPED_TRACE("lock text '" + text + "'");
    fs::remove(path_);
    fs::remove(checksum_path(path_));
    testing::write_file(lock_, text);
    sleeps_ = 0;
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(sleeps_, 0);
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(lock_));
  }
}

TEST_F(MarlinLock, BuilderHoldsItsLockForTheWholeBuild) {
  bool held_during_build = false;
  // The build reads the index early; probing the lock from a second thread
  // while it runs would race, so probe from the log record of the build start.
  LogCapture cap("info");
  struct Probe : spdlog::sinks::base_sink<std::mutex> {
    std::string lock;
    bool* seen;
    void sink_it_(const spdlog::details::log_msg& m) override {
      if (std::string_view(m.payload.data(), m.payload.size()).find("Streaming build MARLIN") != std::string_view::npos)
        *seen = lock_file_held(lock);
    }
    void flush_() override {}
  };
  auto probe = std::make_shared<Probe>();
  probe->lock = lock_;
  probe->seen = &held_during_build;
  log::shared_sink()->add_sink(probe);
  auto r = run();
  log::shared_sink()->remove_sink(probe);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(held_during_build);
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_FALSE(lock_file_held(lock_));
}

TEST_F(MarlinLock, FailedBuildReleasesTheLock) {
  fs::remove(dir_ + "/model.safetensors.index.json");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to read safetensors index: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(lock_));
}

TEST(MarlinLockParse, HolderIds) {
  EXPECT_EQ(parse_lock_pid(" 123\n"), 123u);
  EXPECT_EQ(parse_lock_pid("+5"), 5u);
  EXPECT_EQ(parse_lock_pid("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_lock_pid("4294967296"));
  EXPECT_FALSE(parse_lock_pid("abc"));
  EXPECT_FALSE(parse_lock_pid("-1"));
  EXPECT_FALSE(parse_lock_pid(""));
}

// Two processes on one model without caches. This process holds the lock
// (as a builder that got there first would) and builds; the child, started
// meanwhile through load_from_hf with the real sleep and liveness test, waits
// and then loads the same file.
TEST(MarlinLockProcesses, TheOtherProcessWaitsForTheBuilder) {
  TempDir tmp;
  testing::ModelSpec s;
  const std::string dir = testing::make_model(tmp, s);
  const ModelConfig config = testing::read_config(dir);
  const uint64_t hash = config_hash(testing::read_file(dir + "/config.json"));
  const std::string path = cache_path_marlin(model_cache_dir(dir), 32, 4);
  const std::string child_out = tmp.str("child.txt");
  fs::create_directories(dir + "/.zelmor_cache");
  auto held = create_locked_file(marlin_lock_path(path), std::to_string(::getpid()));
  ASSERT_TRUE(held.ok() && held->valid());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this thread exists here: run in a one-thread arena of our own.
    std::string out;
    tbb::task_arena arena(1);
    arena.execute([&] {
      LogCapture cap("info");
      auto st = WeightStore::load_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4);
      if (!st.ok()) {
        out = "error " + st.error();
        return;
      }
      out = fmt::format("acquired={} waited={} ready={} w13={}", cap.contains("Acquired Marlin") ? 1 : 0,
                        cap.contains(fmt::format("Another process (PID {}) is building Marlin INT4 cache, waiting...",
                                                 ::getppid()))
                            ? 1
                            : 0,
                        cap.contains("Marlin cache ready after 5s wait (gs=32)") ? 1 : 0,
                        st->marlin_experts.at(1).at(3).w13_packed.at(5));
    });
    testing::write_file(child_out, out);
    ::_exit(0);
  }
  // Let the child reach its wait first (its first poll is 5 s away).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto built = streaming_build_marlin_cache(dir, config, 32, hash, 2, path, 4);
  fs::remove(marlin_lock_path(path));
  ASSERT_TRUE(built.ok()) << built.error();
  auto mine = load_marlin_cache(path, config, 32, 0, 2, hash, 4);
  ASSERT_TRUE(mine.ok()) << mine.error();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(child_out),
            fmt::format("acquired=0 waited=1 ready=1 w13={}", mine->experts[1][3].w13_packed[5]));
  for (const auto& e : fs::directory_iterator(dir + "/.zelmor_cache"))
    EXPECT_TRUE(e.path().extension() == ".bin" || e.path().extension() == ".sum") << e.path();
}

}  // namespace
}  // namespace zelmor
