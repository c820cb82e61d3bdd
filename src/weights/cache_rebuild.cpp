/*
 * Runs the shared load-or-build sequence for a cache. load_or_build_cache first loads without any
 * lock and falls back to build_cache_locked. That function takes "{path}.lock", retries the load
 * because another process may have just finished, discards what still does not load, and builds.
 * The BuildLock lives until build_cache_locked returns, so the build runs entirely under the lock.
 */
#include "weights/cache_rebuild.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_file_lock.hpp"

namespace zelmor {

CacheBuildEnv CacheBuildEnv::real() {
  CacheBuildEnv env;
  // Only the sleep is set. The cancel check and progress stay empty, and poll and timeout keep
  // their defaults.
  env.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  return env;
}

bool cache_path_present(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

void discard_invalid_cache(const std::string& path) {
  // The checksum file goes first, then the cache itself.
  for (const std::string& p : {checksum_path(path), path}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // A locked regular file is left in place. Removal failures do not stop the build that
      // follows.
      remove_if_unheld(p);
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(p, ec);  // does not follow links
    if (ec) ZLOG(Weights, warn, "Could not remove {} for a rebuild: {}", p, ec.message());
  }
}

Result<LockedBuild> build_cache_locked(const std::string& path, const CacheBuildEnv& env,
                                       const std::function<Result<void>()>& load,
                                       const std::function<Result<void>()>& build,
                                       const std::function<bool()>& present) {
  const std::string dir = parent_dir(path);
  if (auto r = create_directories(dir); !r.ok()) return make_error("Failed to create cache directory {}: {}", dir, r.error());
  const std::string lock_path = path + ".lock";
  auto lock = acquire_build_lock(lock_path, env.cancelled, env.sleep, env.poll_seconds, env.timeout_seconds);
  if (!lock.ok()) {
    // The cancel text is passed through bare so callers can compare it with kCancelledText.
    if (lock.error() == kCancelledText) return Error{kCancelledText};
    return make_error("Cache build lock {}: {}", lock_path, lock.error());
  }
  // This probe runs only after the lock is held, so a cache another builder finished during the
  // wait is found here.
  if (present ? present() : cache_path_present(path)) {
    auto loaded = load();
    if (loaded.ok()) return LockedBuild::LoadedOther;
    ZLOG(Weights, warn, "Cache {} invalid: {}", path, loaded.error());
    discard_invalid_cache(path);
  }
  auto built = build();
  if (!built.ok()) return Error{built.error()};
  return LockedBuild::Built;
}

Result<CacheOutcome> load_or_build_cache(const std::string& path, const CacheBuildEnv& env,
                                         const std::function<Result<void>(bool waited)>& load,
                                         const std::function<void(const std::optional<std::string>& why)>& miss,
                                         const std::function<Result<void>()>& build,
                                         const std::function<bool()>& present) {
  auto there = [&] { return present ? present() : cache_path_present(path); };
  std::optional<std::string> why;
  if (there()) {
    auto loaded = load(false);
    if (loaded.ok()) return CacheOutcome::Loaded;
    why = loaded.error();
  }
  miss(why);
  // The same `there` probe is passed on, so both phases test presence the same way. load(true)
  // tells the loader it waited.
  auto done = build_cache_locked(path, env, [&] { return load(true); }, build, there);
  if (!done.ok()) return Error{done.error()};
  return *done == LockedBuild::LoadedOther ? CacheOutcome::LoadedOther : CacheOutcome::Built;
}

}  // namespace zelmor
