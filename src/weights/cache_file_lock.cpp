#include "weights/cache_file_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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

// Who holds a build lock, as its holder wrote it: "process 123, since
// 2026-12-14 10:42:07" ("an unknown process" when the id is unreadable).
std::string holder_text(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  const bool numeric = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  std::string out = numeric ? "process " + pid : "an unknown process";
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    std::tm tm {};
    char when[32];
    if (::localtime_r(&st.st_mtime, &tm) && std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm))
      out += fmt::format(", since {}", when);
  }
  return out;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<void> check_own_file(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return make_error("{} is not a regular file", path);
  // A second name would let this process write into a file that is not its own.
  if (st.st_nlink != 1) return make_error("{} has {} links (a hard link to another file?)", path, st.st_nlink);
  if (st.st_uid != ::geteuid()) return make_error("{} belongs to user id {}, not to this process", path, st.st_uid);
  return {};
}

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
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd.valid()) return Error{errno_text(errno)};
    // Checked before anything is written: never truncate another file.
    if (auto own = check_own_file(fd.get(), lock_path); !own.ok())
      return make_error("refusing to use it as a lock: {}", own.error());
    while (!try_lock(fd.get())) {
      if (errno != EWOULDBLOCK) return Error{errno_text(errno)};
      if (!told) {
        // Shown at the default log level: a start that waits silently looks hung.
        const std::string holder = holder_text(fd.get());
        ZLOG(Weights, error,
             "Waiting for {} to finish building a cache (lock {}); stop that process to build here, or press "
             "Ctrl-C to stop waiting",
             holder, lock_path);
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
