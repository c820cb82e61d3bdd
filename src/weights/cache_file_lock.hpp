// Liveness of cache builders by advisory lock rather than by process id. A
// builder keeps an flock on its lock file and on its temporary file for as
// long as it works; the kernel drops the lock when the builder dies, in any
// PID namespace, so "is anybody still working on this?" is answered by trying
// the lock, never by reading a PID that may be reused or belong to another
// container.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/cancel.hpp"

#include "common/fault.hpp"
#include "common/unique_fd.hpp"

namespace zelmor {

// A file this process may lock and write: a regular file with one link,
// owned by this process's user. The error names the path and what is wrong.
Result<void> check_own_file(int fd, const std::string& path);

// True while some process holds the lock on the file at `path`. A missing
// file, or one nobody locks (its creator died), is not held.
bool lock_file_held(const std::string& path);

// Removes `path` when nobody holds its lock, making sure the file removed is
// the one that was found unheld. Returns true when it removed it.
bool remove_if_unheld(const std::string& path);

// The build lock of one cache, held for as long as this lives. Its file is
// removed on release while still locked, so a finished build leaves nothing
// beside the cache; a waiter that locked the removed file sees that and
// locks the new one instead.
class BuildLock {
 public:
  BuildLock() = default;
  BuildLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  BuildLock(BuildLock&&) noexcept = default;
  BuildLock& operator=(BuildLock&& o) noexcept;
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;
  ~BuildLock() { release(); }

  bool held() const { return fd_.valid(); }
  void release();

 private:
  std::string path_;
  UniqueFd fd_;
};

// Waits until this process holds the build lock of a cache ("{cache}.lock",
// created when missing, holding this process's id; anything there that
// check_own_file refuses is an error), asking `cancelled` and
// sleeping `poll_seconds` between tries; errors: kCancelledText, the OS text,
// or a timeout after `timeout_seconds`. A wait logs one error-level record
// (shown by default) naming the holder, since when, and how to stop. The
// caller probes for a cache another builder finished before building.
Result<BuildLock> acquire_build_lock(const std::string& lock_path, const CancelCheck& cancelled,
                                     const std::function<void(double)>& sleep, double poll_seconds,
                                     double timeout_seconds);

// Removes the temporaries `{cache_path}.tmp*` beside a cache that no live
// builder holds (a build killed mid-write). Returns how many were removed.
size_t remove_stale_temporaries(const std::string& cache_path);

}  // namespace zelmor
