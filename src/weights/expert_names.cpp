#include "weights/expert_names.hpp"

#include <fmt/format.h>

#include <limits>

namespace zelmor {

Result<std::string> detect_expert_prefix(const SafetensorsIndex& index) {
  for (const auto& [name, shard] : index.weight_map) {
    const size_t layers = name.find(".layers.");
    if (layers == std::string::npos || name.find(".mlp.experts.") == std::string::npos) continue;
    return name.substr(0, layers);
  }
  return make_error("Could not detect expert weight prefix from safetensors index");
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<size_t> parse_layer_number(std::string_view name) {
  // Walk the dot-separated parts; the first "layers" that has a successor decides.
  size_t pos = 0;
  for (;;) {
    const size_t dot = name.find('.', pos);
    if (dot == std::string_view::npos) return std::nullopt;  // last part: nothing follows
    if (name.substr(pos, dot - pos) == "layers") {
      const size_t next_end = name.find('.', dot + 1);
      auto v = parse_unsigned_decimal(name.substr(dot + 1, next_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : next_end - dot - 1));
      if (!v) return std::nullopt;
      return static_cast<size_t>(*v);
    }
    pos = dot + 1;
  }
}

std::string expert_base_name(std::string_view prefix, size_t layer, size_t expert) {
  return fmt::format("{}.layers.{}.mlp.experts.{}", prefix, layer, expert);
}

std::string shared_expert_base_name(std::string_view prefix, size_t layer) {
  return fmt::format("{}.layers.{}.mlp.shared_experts", prefix, layer);
}

}  // namespace zelmor
