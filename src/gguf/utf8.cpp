// UTF-8 validation with a byte-exact fault position.
#include "gguf/utf8.hpp"

#include <fmt/format.h>

namespace zelmor {
namespace {

bool is_cont(uint8_t b) { return (b & 0xC0u) == 0x80u; }

}  // namespace

std::optional<std::string> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto invalid = [&](size_t len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  while (i < n) {
    // ASCII runs dominate tokenizer vocabularies: take eight at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t b = p[i];
    if (b < 0x80u) {
      ++i;
      continue;
    }
    size_t width;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2u && b <= 0xDFu) {
      width = 2;
    } else if (b >= 0xE0u && b <= 0xEFu) {
      width = 3;
      if (b == 0xE0u) lo = 0xA0;  // overlong
      if (b == 0xEDu) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0u && b <= 0xF4u) {
      width = 4;
      if (b == 0xF0u) lo = 0x90;  // overlong
      if (b == 0xF4u) hi = 0x8F;  // above U+10FFFF
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    if (p[i + 1] < lo || p[i + 1] > hi) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!is_cont(p[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace zelmor
