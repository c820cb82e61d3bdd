// Bounds-checked little-endian cursor over the bytes of a mapped GGUF file.
// Every read checks that its bytes lie before the end; nothing is read past it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/fault.hpp"

namespace zelmor {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, size_t pos = 0) : data_(data), pos_(pos) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }

  Result<uint8_t> read_u8();
  Result<uint32_t> read_u32();
  Result<int32_t> read_i32();
  Result<float> read_f32();
  Result<uint64_t> read_u64();
  // u64 byte length, then that many bytes of valid UTF-8.
  Result<std::string> read_string();
  // Advances over one metadata value of the given type (arrays element by element).
  Result<void> skip_value(uint32_t value_type);

 private:
  // Validates a string and advances over it; the view borrows the file.
  Result<std::string_view> take_string();
  Result<void> advance(uint64_t bytes);
  bool take(void* out, size_t n);

  std::span<const uint8_t> data_;
  size_t pos_;
};

}  // namespace zelmor
