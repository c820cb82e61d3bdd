// The rebuild rule shared by the expert caches: anything at a cache's path
// that does not load (a damaged file, a directory, a FIFO) goes, with its
// checksum file, so the build that follows can take the name.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/fault.hpp"

namespace zelmor {

// How a load waits for and runs a cache build. The sleep is injectable so
// waits can be tested in no time.
struct CacheBuildEnv {
  std::function<void(double seconds)> sleep;
  double poll_seconds = 1.0;  // also how soon a Ctrl-C is seen
  double timeout_seconds = 7200.0;
  CancelCheck cancelled;  // asked between build layers and after every poll
  ProgressFn progress;    // told after each built layer

  // Real sleeps.
  static CacheBuildEnv real();
};

// Whether anything (of any kind) is at `path`; a dangling link counts.
bool cache_path_present(const std::string& path);

// Removes what is at an invalid cache's path and its checksum file. A regular
// file goes only when no builder holds its lock; a directory goes with its
// contents; links go themselves, never their targets.
void discard_invalid_cache(const std::string& path);

// How a locked build ended: the cache another process built while this one
// waited was loaded, or this process built it.
enum class LockedBuild { LoadedOther, Built };

// Builds the cache at `path` under its build lock, one builder at a time:
// after the wait, `load` is tried on what is there (another process may just
// have built it); what does not load is cleared and `build` writes the cache.
// `present` says whether there is anything to try (default: anything at
// `path`; a cache whose builder may rename it probes the other names too).
// Waiting follows `env` (poll, timeout, cancel); a cancelled wait is
// kCancelledText.
Result<LockedBuild> build_cache_locked(const std::string& path, const CacheBuildEnv& env,
                                       const std::function<Result<void>()>& load,
                                       const std::function<Result<void>()>& build,
                                       const std::function<bool()>& present = {});

// How load_or_build_cache got the cache.
enum class CacheOutcome { Loaded, LoadedOther, Built };

// The load-or-build sequence of every cache: when something is at the
// cache's names (`present`, default: anything at `path`), `load(false)` maps
// it. Otherwise, or when that fails, `miss` is told why (none: nothing was
// there) and the cache is built under its lock (build_cache_locked), where
// `load(true)` first takes what another process built meanwhile. After Built
// the caller maps what it built.
Result<CacheOutcome> load_or_build_cache(const std::string& path, const CacheBuildEnv& env,
                                         const std::function<Result<void>(bool waited)>& load,
                                         const std::function<void(const std::optional<std::string>& why)>& miss,
                                         const std::function<Result<void>()>& build,
                                         const std::function<bool()>& present = {});

}  // namespace zelmor
