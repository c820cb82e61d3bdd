// Small parsers for pseudo-file text: trimmed views and strict unsigned decimals.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelmor {

inline std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Unsigned decimal with an optional leading '+'; any other character, or a
// value above `max`, rejects.
inline std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max = UINT64_MAX) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zelmor
