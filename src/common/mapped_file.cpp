// Whole-file read-only maps: open, map, close the descriptor, advise.
#include "common/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/unique_fd.hpp"

namespace zelmor {

// Falls back to 4096 when sysconf fails or reports a non-positive value. The static initializer
// runs once, and its initialization is thread-safe under C++11 rules.
size_t page_size() {
  static const size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return size;
}

// Unmaps map_length_, not size_, so the one-byte map of an empty file is released as well.
MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), map_length_);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      map_length_(std::exchange(o.map_length_, 0)) {}

// Releases this owner's map before taking the other's. The self check keeps a self-move from
// unmapping the very data it would keep.
MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), map_length_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    map_length_ = std::exchange(o.map_length_, 0);
  }
  return *this;
}

MappedFile MappedFile::open_read_only(const std::string& path, std::error_code& ec) {
  ec.clear();
  // Non-blocking: a FIFO at the path must not hang the open; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory or device has no stable size to map.
    ec = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    return {};
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t map_length = size == 0 ? 1 : size;
  // fd closes when this function returns. A MAP_SHARED mapping stays valid after its descriptor is
  // closed.
  void* p = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  MappedFile m;
  m.data_ = static_cast<const uint8_t*>(p);
  m.size_ = size;
  m.map_length_ = map_length;
  return m;
}

// Checks against map_length_, so for an empty file an offset of 0 or 1 passes. Example with
// 4096-byte pages: offset 5000 and length 100 give start 4096 and length 1004, which covers the
// same bytes from the page start.
bool MappedFile::advise(size_t offset, size_t length, int advice) const {
  if (!data_ || offset > map_length_) return false;
  if (length > map_length_ - offset) length = map_length_ - offset;
  const size_t page = page_size();
  const size_t start = offset - offset % page;  // the map itself starts on a page
  return ::madvise(const_cast<uint8_t*>(data_) + start, length + (offset - start), advice) == 0;
}

}  // namespace zelmor
