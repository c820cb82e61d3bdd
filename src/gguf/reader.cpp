// Cursor reads and metadata value skipping. Array skipping keeps its own
// stack instead of recursing, so deeply nested arrays in a hostile file cannot
// exhaust the thread's stack; fixed-size element runs are skipped in one step.
#include "gguf/reader.hpp"

#include <cstring>
#include <string_view>
#include <vector>

#include "gguf/utf8.hpp"

namespace zelmor {
namespace {

constexpr uint32_t kTypeString = 8;
constexpr uint32_t kTypeArray = 9;
constexpr uint32_t kMaxType = 12;

// Bytes of one value of a fixed-size metadata type; 0 for string, array and unknown.
uint64_t fixed_size(uint32_t t) {
  switch (t) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

Error eof_skipping() { return Error{"Unexpected EOF while skipping metadata value"}; }

}  // namespace

bool Reader::take(void* out, size_t n) {
  if (remaining() < n) return false;
  std::memcpy(out, data_.data() + pos_, n);
  pos_ += n;
  return true;
}

Result<uint8_t> Reader::read_u8() {
  uint8_t v;
  if (!take(&v, 1)) return Error{"Unexpected EOF reading u8"};
  return v;
}

Result<uint32_t> Reader::read_u32() {
  uint32_t v;
  if (!take(&v, 4)) return Error{"Unexpected EOF reading u32"};
  return v;
}

Result<int32_t> Reader::read_i32() {
  int32_t v;
  if (!take(&v, 4)) return Error{"Unexpected EOF reading i32"};
  return v;
}

Result<float> Reader::read_f32() {
  float v;
  if (!take(&v, 4)) return Error{"Unexpected EOF reading f32"};
  return v;
}

Result<uint64_t> Reader::read_u64() {
  uint64_t v;
  if (!take(&v, 8)) return Error{"Unexpected EOF reading u64"};
  return v;
}

Result<std::string_view> Reader::take_string() {
  auto len = read_u64();
  if (!len) return Error{len.error()};
  if (*len > remaining()) return make_error("Unexpected EOF reading string of length {}", *len);
  std::string_view bytes(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<size_t>(*len));
  if (auto fault = utf8_fault(bytes)) return make_error("Invalid UTF-8 in string: {}", *fault);
  pos_ += bytes.size();
  return bytes;
}

Result<std::string> Reader::read_string() {
  auto s = take_string();
  if (!s) return Error{s.error()};
  return std::string(*s);
}

Result<void> Reader::advance(uint64_t bytes) {
  if (bytes > remaining()) return eof_skipping();
  pos_ += static_cast<size_t>(bytes);
  return {};
}

Result<void> Reader::skip_value(uint32_t value_type) {
  struct Pending {
    uint32_t elem_type;
    uint64_t count;
  };
  std::vector<Pending> arrays;  // open arrays, innermost last

  // Skips one value; an array only has its header read and is queued.
  auto skip_one = [&](uint32_t t) -> Result<void> {
    if (uint64_t sz = fixed_size(t)) return advance(sz);
    if (t == kTypeString) {
      auto s = take_string();
      if (!s) return Error{s.error()};
      return {};
    }
    if (t == kTypeArray) {
      auto et = read_u32();
      if (!et) return Error{et.error()};
      auto n = read_u64();
      if (!n) return Error{n.error()};
      arrays.push_back({*et, *n});
      return {};
    }
    return make_error("Unknown metadata value type: {}", t);
  };

  if (auto r = skip_one(value_type); !r) return r;
  while (!arrays.empty()) {
    Pending& top = arrays.back();
    if (top.count == 0) {
      arrays.pop_back();
      continue;
    }
    if (uint64_t sz = fixed_size(top.elem_type)) {
      // Any product that overflows is far past the end of the file anyway.
      uint64_t total;
      if (__builtin_mul_overflow(top.count, sz, &total)) return eof_skipping();
      if (auto r = advance(total); !r) return r;
      arrays.pop_back();
      continue;
    }
    if (top.elem_type > kMaxType) return make_error("Unknown metadata value type: {}", top.elem_type);
    top.count -= 1;
    const uint32_t et = top.elem_type;  // `top` may move when skip_one queues an array
    if (auto r = skip_one(et); !r) return r;
  }
  return {};
}

}  // namespace zelmor
