// One buffer of an expert record: owned heap memory, a read-only view into a
// mapped cache file, or a block placed in anonymous memory shared with other
// buffers (an arena of huge pages). Views and placed blocks carry a keep-alive
// of their memory, so a copied record can never outlive the bytes it points at.
//
// Reads (const data, size, operator[], spans) work the same for all kinds.
// Mutable access is for writers (builders, repacks): on a view or a placed
// block it first takes an owned copy, since the mapping is read-only and a
// placed block may be shared by copies of the record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelmor {

template <typename T>
class ExpertBuffer {
 public:
  ExpertBuffer() = default;
  ExpertBuffer(std::vector<T> owned) : owned_(std::move(owned)) {}  // NOLINT: implicit by design
  ExpertBuffer(std::initializer_list<T> values) : owned_(values) {}

  // `n` elements at `p`, valid as long as `keep` lives.
  static ExpertBuffer view(std::shared_ptr<const void> keep, const T* p, size_t n) {
    ExpertBuffer b;
    b.keep_ = std::move(keep);
    b.view_ = p;
    b.view_len_ = n;
    return b;
  }

  // `n` elements at `p` in anonymous memory owned through `keep`: the
  // process's own pages, unlike a view (NUMA placement may move them).
  static ExpertBuffer placed(std::shared_ptr<const void> keep, const T* p, size_t n) {
    ExpertBuffer b = view(std::move(keep), p, n);
    b.placed_ = true;
    return b;
  }

  ExpertBuffer& operator=(std::vector<T> owned) {
    owned_ = std::move(owned);
    drop_view();
    return *this;
  }
  ExpertBuffer& operator=(std::initializer_list<T> values) { return *this = std::vector<T>(values); }

  // Reads a mapped file (pages that belong to the page cache).
  bool is_view() const { return view_ != nullptr && !placed_; }
  bool is_placed() const { return view_ != nullptr && placed_; }

  const T* data() const { return view_ ? view_ : owned_.data(); }
  size_t size() const { return view_ ? view_len_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return data()[i]; }
  const T& at(size_t i) const {
    if (i >= size()) throw std::out_of_range("ExpertBuffer::at");
    return data()[i];
  }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  std::span<const T> span() const { return {data(), size()}; }
  std::vector<T> to_vector() const { return {begin(), end()}; }
  operator std::span<const T>() const { return span(); }  // NOLINT: readers pass buffers as spans

  // Writers.
  T* data() { return own().data(); }
  T* begin() { return own().data(); }
  T* end() { return own().data() + owned_.size(); }
  void assign(size_t n, const T& value) {
    owned_.assign(n, value);
    drop_view();
  }
  void resize(size_t n) { own().resize(n); }
  // Turns a view or a placed block into an owned copy; no-op when already owned.
  std::vector<T>& own() {
    if (view_) {
      owned_.assign(view_, view_ + view_len_);
      drop_view();
    }
    return owned_;
  }

  friend bool operator==(const ExpertBuffer& a, const ExpertBuffer& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void drop_view() {
    view_ = nullptr;
    view_len_ = 0;
    placed_ = false;
    keep_.reset();
  }

  std::vector<T> owned_;
  const T* view_ = nullptr;
  size_t view_len_ = 0;
  bool placed_ = false;
  std::shared_ptr<const void> keep_;
};

}  // namespace zelmor
