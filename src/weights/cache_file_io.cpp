#include "weights/cache_file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <type_traits>
#include <utility>

#include "weights/cache_file_lock.hpp"

namespace zelmor {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> create_directories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{errno_text(ENOTDIR)};
  }
  const std::string parent = parent_dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    auto r = create_directories(parent);
    if (!r.ok()) return r;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Error{errno_text(errno)};
  return {};
}

namespace {

bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<CacheFileWriter> CacheFileWriter::create(const std::string& path) {
  CacheFileWriter w;
  // Held until close: a later load tells a live build's temporary from a
  // dead one's by this lock. Truncated only once held, so a builder in
  // another PID namespace with the same temporary name is never cut short.
  // A cleaner may remove the file between open and lock: then start over.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return Error{errno_text(errno)};
    if (w.fd_ >= 0) ::close(w.fd_);
    w.fd_ = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error{errno_text(errno)};
    if (same_file(fd, path)) break;
    if (attempt == 3) return Error{errno_text(EAGAIN)};
  }
  // A temporary with a second name is truncated nowhere: that name's file is not ours.
  if (auto own = check_own_file(w.fd_, path); !own.ok()) return Error{own.error()};
  if (::ftruncate(w.fd_, 0) != 0) return Error{errno_text(errno)};
  w.buf_.resize(kBufferBytes);
  return w;
}

CacheFileWriter::CacheFileWriter(CacheFileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      used_(o.used_),
      written_(o.written_),
      writeback_from_(o.writeback_from_) {}

CacheFileWriter& CacheFileWriter::operator=(CacheFileWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    used_ = o.used_;
    written_ = o.written_;
    writeback_from_ = o.writeback_from_;
  }
  return *this;
}

CacheFileWriter::~CacheFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> CacheFileWriter::write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    if (k == 0) return Error{errno_text(EIO)};
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

Result<void> CacheFileWriter::write(const void* data, size_t len) {
  if (fd_ < 0) return Error{errno_text(EBADF)};
  const auto* p = static_cast<const uint8_t*>(data);
  written_ += len;
  if (used_ + len <= buf_.size()) {
    std::memcpy(buf_.data() + used_, p, len);
    used_ += len;
    return {};
  }
  auto r = flush();
  if (!r.ok()) return r;
  // Large buffers go straight to the file; small ones start a new fill.
  if (len >= buf_.size()) return write_all(p, len);
  std::memcpy(buf_.data(), p, len);
  used_ = len;
  return {};
}

Result<void> CacheFileWriter::flush() {
  if (used_ == 0) return {};
  auto r = write_all(buf_.data(), used_);
  used_ = 0;
  return r;
}

Result<void> CacheFileWriter::start_writeback() {
  auto r = flush();
  if (!r.ok()) return r;
  if (fd_ >= 0 && written_ > writeback_from_) {
    // Unsupported on some filesystems; the sync at close covers it there.
    (void)::sync_file_range(fd_, static_cast<off64_t>(writeback_from_), static_cast<off64_t>(written_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }
  return {};
}

Result<void> CacheFileWriter::finish() {
  auto r = flush();
  if (!r.ok()) return r;
  // On disk before any rename publishes it: a power cut must not leave a
  // renamed but empty file.
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Error{errno_text(errno)};
  buf_.clear();
  buf_.shrink_to_fit();
  return {};
}

Result<void> write_vec_u32(CacheFileWriter& w, std::span<const uint32_t> v) {
  auto r = w.write(v.data(), v.size() * sizeof(uint32_t));
  if (!r.ok()) return make_error("Write u32 error: {}", r.error());
  return {};
}

Result<void> write_vec_u16(CacheFileWriter& w, std::span<const uint16_t> v) {
  auto r = w.write(v.data(), v.size() * sizeof(uint16_t));
  if (!r.ok()) return make_error("Write u16 error: {}", r.error());
  return {};
}

TempFile::~TempFile() {
  if (!committed_) ::unlink(path_.c_str());
}

Result<void> sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{errno_text(errno)};
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0 && err != EINVAL) return Error{errno_text(err)};  // some filesystems cannot sync a directory
  return {};
}

Result<void> TempFile::commit(const std::string& final_path) {
  // The temporary's own entry first, then the rename's.
  if (auto r = sync_directory(parent_dir(path_)); !r.ok()) return r;
  if (::rename(path_.c_str(), final_path.c_str()) != 0) return Error{errno_text(errno)};
  committed_ = true;
  return sync_directory(parent_dir(final_path));
}

namespace {

template <typename T>
std::vector<T> copy_out(const uint8_t* p, size_t bytes) {
  const size_t n = bytes / sizeof(T);
  if (reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
    const T* t = reinterpret_cast<const T*>(p);
    return std::vector<T>(t, t + n);
  }
  std::vector<T> v(n);
  std::memcpy(v.data(), p, n * sizeof(T));
  return v;
}

// A view when the bytes are aligned for T (every cache offset is a multiple
// of 4 in practice), an owned copy otherwise.
template <typename T>
ExpertBuffer<T> view_or_copy(const std::shared_ptr<const MappedFile>& map, size_t offset, size_t bytes) {
  const uint8_t* p = map->data() + offset;
  if (reinterpret_cast<uintptr_t>(p) % alignof(T) != 0) return copy_out<T>(p, bytes);
  return ExpertBuffer<T>::view(map, reinterpret_cast<const T*>(p), bytes / sizeof(T));
}

// The four buffers in cache-file order from `take(type tag, offset, bytes)`.
template <typename Take>
UnifiedExpertWeights expert_from_buffers(size_t& cursor, const ExpertByteSizes& s, size_t hidden, size_t inter,
                                         size_t group_size, uint32_t num_bits, Take take) {
  constexpr std::type_identity<uint32_t> words;
  constexpr std::type_identity<uint16_t> halves;
  UnifiedExpertWeights x;
  x.w13_packed = take(words, cursor, s.w13_packed);
  cursor += s.w13_packed;
  x.w13_scales = take(halves, cursor, s.w13_scales);
  cursor += s.w13_scales;
  x.w2_packed = take(words, cursor, s.w2_packed);
  cursor += s.w2_packed;
  x.w2_scales = take(halves, cursor, s.w2_scales);
  cursor += s.w2_scales;
  x.hidden_size = hidden;
  x.intermediate_size = inter;
  x.group_size = group_size;
  x.tiled = false;
  x.w13_bits = static_cast<uint8_t>(num_bits);
  x.w2_bits = static_cast<uint8_t>(num_bits);
  return x;
}

}  // namespace

UnifiedExpertWeights view_expert_buffers(const std::shared_ptr<const MappedFile>& map, size_t& cursor,
                                         const ExpertByteSizes& s, size_t hidden, size_t inter, size_t group_size,
                                         uint32_t num_bits) {
  return expert_from_buffers(cursor, s, hidden, inter, group_size, num_bits,
                             [&]<typename T>(std::type_identity<T>, size_t offset, size_t bytes) {
                               return view_or_copy<T>(map, offset, bytes);
                             });
}

void own_cpu_expert(UnifiedExpertWeights& x, bool routed, const ExpertFinish& finish, size_t k, size_t e) {
  if (routed && finish) finish(x, k, e);
  // What still reads the mapping is copied out; what `finish` placed stays.
  auto own_view = [](auto& b) {
    if (b.is_view()) b.own();
  };
  own_view(x.w13_packed);
  own_view(x.w13_scales);
  own_view(x.w2_packed);
  own_view(x.w2_scales);
}

}  // namespace zelmor
