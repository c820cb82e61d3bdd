// A whole file mapped read-only and shared. The descriptor is closed once the
// map exists; the map lives as long as the owner. Readers of outside files
// (shards, caches) take views into it and check every range against size().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace zelmor {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens and maps `path`, a regular file only (a FIFO, directory or device
  // is refused without blocking). On failure returns an empty owner and sets
  // `ec` to the operating-system error. A zero-length file maps one byte (mmap
  // refuses length 0); size() is still 0.
  static MappedFile open_read_only(const std::string& path, std::error_code& ec);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }  // the file size
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  bool valid() const { return data_ != nullptr; }

  // True when [offset, offset + length) lies inside the file.
  bool contains(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }

  // madvise over [offset, offset + length), widened down to a page boundary
  // and clipped to the map. Returns false when the advice failed or the
  // range is outside the file; callers treat advice as a hint.
  bool advise(size_t offset, size_t length, int advice) const;
  bool advise_all(int advice) const { return advise(0, map_length_, advice); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t map_length_ = 0;
};

// The system page size, read once.
size_t page_size();

}  // namespace zelmor
