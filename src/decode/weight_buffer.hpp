// Storage of one stored weight's packed words or scales: either owned heap
// memory or a view into a mapped region made by consolidation. A view is never
// freed through the buffer; replacing it with owned data simply drops the view
// (the region stays mapped until the store goes away).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace zelmor {

template <typename T>
class WeightBuffer {
 public:
  WeightBuffer() = default;
  explicit WeightBuffer(std::vector<T> owned) : owned_(std::move(owned)) {}

  std::span<const T> span() const { return view_ ? std::span<const T>(view_, view_len_) : std::span<const T>(owned_); }
  size_t size() const { return view_ ? view_len_ : owned_.size(); }
  bool is_view() const { return view_ != nullptr; }

  void assign(std::vector<T> owned) {
    owned_ = std::move(owned);
    view_ = nullptr;
    view_len_ = 0;
  }
  // Releases the heap copy and reads from `p` (len elements) from now on.
  void make_view(const T* p, size_t len) {
    std::vector<T>().swap(owned_);
    view_ = p;
    view_len_ = len;
  }

 private:
  std::vector<T> owned_;
  const T* view_ = nullptr;
  size_t view_len_ = 0;
};

// One anonymous mapping, unmapped on destruction.
class MappedRegion {
 public:
  MappedRegion(void* addr, size_t len) : addr_(addr), len_(len) {}
  ~MappedRegion() {
    if (addr_) munmap(addr_, len_);
  }
  MappedRegion(MappedRegion&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  MappedRegion& operator=(MappedRegion&& o) noexcept {
    if (this != &o) {
      if (addr_) munmap(addr_, len_);
      addr_ = std::exchange(o.addr_, nullptr);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  void* addr() const { return addr_; }
  size_t size() const { return len_; }

 private:
  void* addr_ = nullptr;
  size_t len_ = 0;
};

}  // namespace zelmor
