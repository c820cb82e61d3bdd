/*
 * Makes concurrent processes agree on a single Marlin cache builder. Each pass of the outer loop
 * returns if the cache already exists, then tries to create the lock file exclusively with an
 * advisory lock. The winner builds under a LockRelease guard and renames the result to the group
 * size the build settled on. The others read the lock's PID only for logging and judge liveness by
 * whether the advisory lock is held. They remove stale lock and temp files, then poll with the
 * injected sleep and clock until a cache appears, the lock vanishes, cancellation is asked for or
 * the timeout passes.
 */
#include "weights/marlin_cache_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/expert_names.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {

MarlinLockEnv MarlinLockEnv::real() {
  MarlinLockEnv env;
  // A double duration allows fractional poll intervals, e.g. 0.01 s in tests.
  env.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  env.now_seconds = [] {
    // Only differences between readings are used, so the steady clock's epoch does not matter.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return env;
}

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // An all-whitespace string returns empty here, before the substr arithmetic could work on npos.
  if (b == std::string::npos) return {};
  // " 42\n" gives b = 1 and last = 2, so substr(1, 2) is "42".
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Removes the lock file when the builder leaves, by any path, while its
// advisory lock is still held (the fd is released after this).
struct LockRelease {
  // A reference, so the referenced string must outlive the guard; the function-local lock path
  // does.
  const std::string& lock;
  // The guard dies at the end of the inner block, before `held` is destroyed at return, so the
  // file is unlinked while its advisory lock is still held.
  ~LockRelease() {
    ZLOG(Weights, info, "Releasing Marlin cache build lock: {}", lock);
    ::unlink(lock.c_str());
  }
};

enum class WaitOutcome { Done, Restart };

}  // namespace

std::optional<uint32_t> parse_lock_pid(const std::string& text) {
  // Values above UINT32_MAX are rejected before the cast so they cannot wrap: "4294967296" gives
  // nullopt.
  auto v = parse_unsigned_decimal(trim(text));
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

Result<size_t> build_marlin_cache_locked(const std::string& model_dir, const ModelConfig& config,
                                         const std::string& cache_path, size_t effective_group_size,
                                         uint64_t config_hash, size_t requested_group_size, size_t layers,
                                         uint32_t num_bits, const MarlinLockEnv& env) {
  const std::string lock = marlin_lock_path(cache_path);
  const std::string temp = marlin_temp_path(cache_path);
  const std::string dir = parent_dir(cache_path);
  // Where a finished cache may show up: the effective size first, then the others.
  const size_t probe_sizes[] = {effective_group_size, requested_group_size, 32, 64, 128};
  auto find_cache = [&]() -> std::optional<size_t> {
    for (size_t gs : probe_sizes)
      if (exists(cache_path_marlin(dir, gs, num_bits))) return gs;
    return std::nullopt;
  };
  // Only what no live builder holds: a racing cleaner or a new holder keeps its files.
  auto clean_up = [&] {
    if (remove_if_unheld(lock)) remove_if_unheld(temp);
  };

  for (;;) {
    // Returns requested_group_size even though cache_path was named for the effective size.
    if (exists(cache_path)) {
      ZLOG(Weights, info, "Marlin cache appeared while preparing to build (another rank finished)");
      return requested_group_size;
    }
    if (auto r = create_directories(dir); !r.ok())
      return make_error("Failed to create cache directory {}: {}", dir, r.error());
    ZLOG(Weights, info, "Acquiring Marlin INT{} cache build lock: {}", num_bits, lock);

    const pid_t pid = ::getpid();
    // The PID text is what waiters later log. A successful call with an invalid fd means another
    // process created the file first.
    auto created = create_locked_file(lock, std::to_string(pid));
    if (!created.ok()) return make_error("Failed to create cache lock file: {}", created.error());
    if (created->valid()) {
      // Moving the fd into `held` keeps the advisory lock until return, after the rename below.
      const UniqueFd held = std::move(*created);
      ZLOG(Weights, info, "Acquired Marlin INT{} cache build lock (PID {}), building {} MoE layers...", num_bits, pid,
           layers);
      // Starts as an error so it can be assigned inside the guard's block; the build's own result
      // replaces it.
      Result<size_t> built = Error{};
      {
        LockRelease release{lock};
        built = streaming_build_marlin_cache(model_dir, config, requested_group_size, config_hash, layers, cache_path,
                                             num_bits, env.cancelled, env.progress);
      }
      if (!built.ok()) return built;
      // The build returns the group size it settled on; a different size means the files written
      // at cache_path move to that size's name.
      const std::string built_path = cache_path_marlin(dir, *built, num_bits);
      if (built_path != cache_path) {
        if (auto r = rename_cache_files(cache_path, built_path); !r.ok())
          return make_error("Failed to rename cache: {}", r.error());
        ZLOG(Weights, info, "Renamed Marlin cache to {} (effective gs={})", built_path, *built);
      }
      return built;
    }

    // Someone holds, or held, the lock. Whether the holder still works is
    // told by its advisory lock, not by the PID it wrote.
    const std::string contents = trim(read_text(lock).value_or(""));
    const std::string shown = contents.empty() ? std::string("unknown") : contents;
    // No advisory lock means the holder is gone, whatever PID it wrote; clean up and try to create
    // the lock again.
    if (!lock_file_held(lock)) {
      const auto pid = parse_lock_pid(contents);
      ZLOG(Weights, warn, "Stale Marlin cache lock detected (PID {} is dead), cleaning up...",
           pid ? std::to_string(*pid) : shown);
      clean_up();
      continue;
    }
    ZLOG(Weights, info, "Another process (PID {}) is building Marlin INT{} cache, waiting... Lock: {}", shown,
         num_bits, lock);

    const double wait_start = env.now_seconds();
    WaitOutcome outcome = WaitOutcome::Done;
    Result<size_t> result = Error{};
    for (;;) {
      // Sleeps before the first check, so a waiter looks only after one poll interval.
      env.sleep(env.poll_seconds);
      if (cancel_requested(env.cancelled)) {
        result = Error{kCancelledText};
        break;
      }
      const double waited = env.now_seconds() - wait_start;
      // Clamps and truncates for logs: 12.7 s becomes 12, and a negative difference becomes 0.
      const uint64_t whole = waited > 0 ? static_cast<uint64_t>(waited) : 0;
      if (auto gs = find_cache()) {
        ZLOG(Weights, info, "Marlin cache ready after {}s wait (gs={})", whole, *gs);
        result = *gs;
        break;
      }
      // A lock that exists and is still held means the build goes on; the loop keeps waiting.
      if (exists(lock)) {
        if (!lock_file_held(lock)) {
          const auto pid = parse_lock_pid(read_text(lock).value_or(""));
          ZLOG(Weights, warn, "Lock holder PID {} died during build, cleaning up and retrying...",
               pid ? std::to_string(*pid) : std::string("unknown"));
          clean_up();
          outcome = WaitOutcome::Restart;
          break;
        }
      } else {
        // The holder may have renamed its file between the probe and here.
        if (auto gs = find_cache()) {
          ZLOG(Weights, info, "Marlin cache ready after {}s wait (gs={})", whole, *gs);
          result = *gs;
          break;
        }
        // The lock is gone and no probed cache exists, so the holder ended without producing one.
        result = make_error("Marlin cache build by another process failed");
        break;
      }
      // The timeout is checked after the cache probes, so a cache found in the same poll still
      // wins.
      if (waited > env.timeout_seconds) {
        result = make_error("Timed out waiting for Marlin cache build (2 hours)");
        break;
      }
      // With 5 s polls this logs about once a minute: 60.2 s gives 60 % 60 = 0 and logs, while 65
      // s gives 5 and does not.
      if (whole % 60 < 5) ZLOG(Weights, info, "Still waiting for Marlin cache build ({}s)...", whole);
    }
    // Restarting rechecks for the cache and competes for a fresh lock.
    if (outcome == WaitOutcome::Restart) continue;
    return result;
  }
}

}  // namespace zelmor
