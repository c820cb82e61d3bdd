// A short, flat description of a JSON value for error messages. Values come
// from outside files and may be huge or nested arbitrarily deep, so nothing
// here recurses or quotes more than a few dozen characters.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zelmor {

inline std::string json_excerpt(const nlohmann::json& v) {
  constexpr size_t kMax = 40;
  if (v.is_array()) return v.empty() ? "[]" : "an array";
  if (v.is_object()) return v.empty() ? "{}" : "an object";
  std::string s = v.dump();  // a scalar: flat
  if (s.size() > kMax) s = s.substr(0, kMax) + "...";
  return s;
}

}  // namespace zelmor
