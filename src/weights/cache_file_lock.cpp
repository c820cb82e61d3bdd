#include "weights/cache_file_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/log.hpp"
#include "weights/cache_file_io.hpp"

namespace zelmor {
namespace {

bool try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool lock_file_held(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !try_lock(fd.get());  // released with the fd
}

bool remove_if_unheld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return false;
  struct stat mine {};
  if (::fstat(fd.get(), &mine) != 0 || !S_ISREG(mine.st_mode)) return false;
  if (!try_lock(fd.get())) return false;
  // Holding the lock: the name must still lead to this very file, or another
  // cleaner got here first and a new holder owns the name now.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != mine.st_dev || now.st_ino != mine.st_ino) return false;
  return ::unlink(path.c_str()) == 0;
}

size_t remove_stale_temporaries(const std::string& cache_path) {
  const std::string dir = parent_dir(cache_path);
  const std::string prefix = base_name(cache_path) + ".tmp";
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  size_t removed = 0;
  for (const std::string& p : found) {
    if (remove_if_unheld(p)) {
      ZLOG(Weights, warn, "Removed the temporary of an interrupted cache build: {}", p);
      ++removed;
    }
  }
  return removed;
}

BuildLock& BuildLock::operator=(BuildLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void BuildLock::release() {
  if (!fd_.valid()) return;
  ::unlink(path_.c_str());  // still locked: nobody else owns this name now
  fd_.reset();
}

Result<BuildLock> acquire_build_lock(const std::string& lock_path, const CancelCheck& cancelled,
                                     const std::function<void(double)>& sleep, double poll_seconds,
                                     double timeout_seconds) {
  double waited = 0.0;
  bool told = false;
  for (;;) {
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid()) return Error{errno_text(errno)};
    while (!try_lock(fd.get())) {
      if (errno != EWOULDBLOCK) return Error{errno_text(errno)};
      if (!told) {
        ZLOG(Weights, info, "Another process is building this cache, waiting... Lock: {}", lock_path);
        told = true;
      }
      if (cancel_requested(cancelled)) return Error{kCancelledText};
      if (waited > timeout_seconds) return make_error("Timed out waiting for the cache build lock {}", lock_path);
      sleep(poll_seconds);
      waited += poll_seconds;
    }
    // The previous holder removes the file as it leaves: a lock on a file no
    // longer under that name guards nothing, so take the current one.
    struct stat mine {};
    struct stat now {};
    if (::fstat(fd.get(), &mine) != 0) return Error{errno_text(errno)};
    if (::lstat(lock_path.c_str(), &now) != 0 || now.st_dev != mine.st_dev || now.st_ino != mine.st_ino) continue;
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
      ZLOG(Weights, debug, "Could not write the builder's id into {}: {}", lock_path, errno_text(errno));
    return BuildLock(lock_path, std::move(fd));
  }
}

}  // namespace zelmor
