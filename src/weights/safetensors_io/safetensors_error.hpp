// Failures of opening and reading a shard, as values. The message texts are
// what the loaders wrap and the host finally shows.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/fault.hpp"
#include "weights/safetensors_io/dtype.hpp"

namespace zelmor {

struct SafetensorsError {
  enum class Kind { Io, FileTooSmall, HeaderParse, TensorNotFound, DataOffsetOutOfBounds };
  Kind kind;
  // Io: the OS error text; HeaderParse: the JSON reader's text;
  // TensorNotFound / DataOffsetOutOfBounds: the tensor name.
  std::string detail;

  std::string message() const;
};

// "Type size mismatch: ..." for a typed view of `requested`-byte elements
// over a tensor of dtype `actual`.
std::string type_size_mismatch_message(size_t requested, Dtype actual);

// A value or a SafetensorsError.
template <typename T>
class [[nodiscard]] SafetensorsResult {
 public:
  SafetensorsResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  SafetensorsResult(SafetensorsError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const SafetensorsError& error() const { return std::get<1>(v_); }

 private:
  void check() const {
    if (!ok()) fail("called value() on an error result: " + error().message());
  }
  std::variant<T, SafetensorsError> v_;
};

}  // namespace zelmor
