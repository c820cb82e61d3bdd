// mmap/munmap of GGUF files.
#include "gguf/gguf_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelmor {
namespace {

// Closes the descriptor on every path out of `map`.
struct Fd {
  // Negative when `::open` failed; the destructor then skips `close`.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

Result<GgufMapping> GgufMapping::map(const std::string& path) {
  // O_NONBLOCK: a FIFO given as the path must not hang the loader; mmap refuses it below.
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return make_error("Failed to open GGUF file: {}", os_error(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return make_error("Failed to open GGUF file: {}", os_error(errno));
  // `size` is the reported length clamped at 0, and it is exactly what `bytes()` exposes.
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // `mmap` rejects a zero length, so an empty file maps one byte while `size_` stays 0 and
  // `bytes()` stays empty.
  const size_t map_len = size > 0 ? size : 1;
  void* p = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd.fd, 0);
  if (p == MAP_FAILED) return make_error("Failed to mmap GGUF file: {}", os_error(errno));
  // The descriptor is closed when `fd` goes out of scope on return; a mapping stays valid after
  // its descriptor is closed.
  return GgufMapping(static_cast<const uint8_t*>(p), map_len, size);
}

// The moved-from object is left with a null base, so its destructor unmaps nothing.
GgufMapping::GgufMapping(GgufMapping&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), map_len_(std::exchange(o.map_len_, 0)), size_(std::exchange(o.size_, 0)) {}

GgufMapping& GgufMapping::operator=(GgufMapping&& o) noexcept {
  if (this != &o) {
    // The current mapping is unmapped before `o`'s is taken, so it is not leaked; the self-check
    // keeps a self-move from unmapping its own bytes.
    release();
    base_ = std::exchange(o.base_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

GgufMapping::~GgufMapping() { release(); }

void GgufMapping::release() {
  // Unmaps `map_len_` rather than `size_`, because an empty file was mapped with length 1.
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), map_len_);
  base_ = nullptr;
}

}  // namespace zelmor
