/*
 * Works out, from the tensor names of a safetensors index, the prefix and layout of a model's
 * routed experts, and builds tensor names from that result. detect_expert_layout scans the ordered
 * name map, and the first name under ".layers." that also names an expert block decides.
 * detect_expert_prefix keeps only the prefix. check_expert_count uses prefix and layout to find
 * the highest expert number of one layer by a range scan. The name builders format
 * "{prefix}.layers.{L}..." strings, and parse_unsigned_decimal is the strict number parser behind
 * both check_expert_count and parse_layer_number.
 */
#include "weights/expert_names.hpp"

#include <fmt/format.h>

#include <limits>

namespace zelmor {

Result<ExpertNaming> detect_expert_layout(const SafetensorsIndex& index) {
  for (const auto& [name, shard] : index.weight_map) {
    // The prefix is everything before the first ".layers."; e.g.
    // "model.language_model.layers.3.mlp.experts.0.up_proj.weight" gives "model.language_model".
    const size_t layers = name.find(".layers.");
    if (layers == std::string::npos) continue;
    // The layout defaults to PerExpert and is only overridden below.
    ExpertNaming out{name.substr(0, layers), ExpertLayout::PerExpert};
    // A Mixtral block name settles the layout at once, without looking at any other name.
    if (name.find(".block_sparse_moe.experts.") != std::string::npos) {
      out.layout = ExpertLayout::Mixtral;
      return out;
    }
    // Layer tensors outside any expert block are passed over, so a later name decides.
    if (name.find(".mlp.experts.") == std::string::npos) continue;
    // Fused bf16 tensors end the name; MXFP4 blocks and per-expert names go on.
    const std::string_view n = name;
    if (n.ends_with(".mlp.experts.gate_up_proj") || n.ends_with(".mlp.experts.down_proj")) {
      out.layout = ExpertLayout::FusedBf16;
      return out;
    }
    // Any other name under mlp.experts is per expert; a fused tensor of the
    // same model, if any, is looked for before settling.
    for (const auto& [other, s2] : index.weight_map) {
      const std::string_view o = other;
      if (o.ends_with(".mlp.experts.gate_up_proj")) {
        out.layout = ExpertLayout::FusedBf16;
        break;
      }
    }
    return out;
  }
  // No name matched: up to five names are listed for the error message.
  std::string found;
  size_t shown = 0;
  for (const auto& [name, shard] : index.weight_map) {
    if (shown == 5) break;
    // The separator goes before every name but the first, since shown is still 0 then.
    found += (shown++ ? ", " : "") + name;
  }
  // When names were cut off the total is appended, e.g. an index of 12 tensors shows five names
  // and then ", ... (12 tensors)".
  if (index.weight_map.size() > shown) found += fmt::format(", ... ({} tensors)", index.weight_map.size());
  // Doubled braces are literal braces for fmt, so the message shows the patterns with {prefix},
  // {L} and {e} placeholders.
  return make_error(
      "Could not detect expert weight prefix from safetensors index: no tensor matches "
      "{{prefix}}.layers.{{L}}.mlp.experts.{{e}}.{{gate,up,down}}_proj.weight, "
      "{{prefix}}.layers.{{L}}.mlp.experts.{{gate_up_proj,down_proj}} or "
      "{{prefix}}.layers.{{L}}.block_sparse_moe.experts.{{e}}.{{w1,w3,w2}}.weight; found: {}",
      found.empty() ? "no tensors" : found);
}

Result<std::string> detect_expert_prefix(const SafetensorsIndex& index) {
  auto naming = detect_expert_layout(index);
  if (!naming.ok()) return Error{naming.error()};
  return std::move(naming->prefix);
}

Result<void> check_expert_count(const SafetensorsIndex& index, const ExpertNaming& naming, size_t layer,
                                size_t experts) {
  // Fused tensors carry no expert numbers in their names, so there is nothing to count.
  if (naming.layout == ExpertLayout::FusedBf16) return {};
  const std::string base = naming.layout == ExpertLayout::Mixtral
                               ? fmt::format("{}.layers.{}.block_sparse_moe.experts.", naming.prefix, layer)
                               : fmt::format("{}.layers.{}.mlp.experts.", naming.prefix, layer);
  std::optional<uint64_t> highest;
  // lower_bound jumps to the first name at or after base; every name starting with base follows
  // contiguously, so the first non-match ends the scan.
  for (auto it = index.weight_map.lower_bound(base); it != index.weight_map.end(); ++it) {
    const std::string_view name = it->first;
    if (!name.starts_with(base)) break;
    const std::string_view rest = name.substr(base.size());
    // The part up to the next dot is the expert number: base "model.layers.2.mlp.experts." and
    // "model.layers.2.mlp.experts.17.up_proj.weight" give 17. Parts that are not plain decimals
    // yield nullopt and are ignored.
    auto e = parse_unsigned_decimal(rest.substr(0, rest.find('.')));
    if (e && (!highest || *e > *highest)) highest = e;
  }
  if (!highest) return {};  // no numbered experts here: not a per-expert source
  // Only the highest number counts: with experts 0 to 63 present, a config of 64 passes and 65
  // fails. An index holding more experts than the config names is accepted.
  if (*highest + 1 < experts)
    return make_error("config.json names {} routed experts, but the safetensors index holds experts 0 to {} of layer {}",
                      experts, *highest, layer);
  return {};
}

ProjectionNames projection_names(ExpertLayout layout) {
  // Mixtral's w1, w3 and w2 fill gate, up and down in that order.
  if (layout == ExpertLayout::Mixtral) return {"w1", "w3", "w2"};
  return {"gate_proj", "up_proj", "down_proj"};
}

std::string expert_base_name(const ExpertNaming& naming, size_t layer, size_t expert) {
  if (naming.layout == ExpertLayout::Mixtral)
    return fmt::format("{}.layers.{}.block_sparse_moe.experts.{}", naming.prefix, layer, expert);
  // Every other layout gets the mlp.experts name with the expert number.
  return expert_base_name(naming.prefix, layer, expert);
}

std::string fused_experts_base_name(std::string_view prefix, size_t layer) {
  return fmt::format("{}.layers.{}.mlp.experts", prefix, layer);
}

std::string gated_shared_expert_base_name(std::string_view prefix, size_t layer) {
  return fmt::format("{}.layers.{}.mlp.shared_expert", prefix, layer);
}

std::string shared_expert_gate_name(std::string_view prefix, size_t layer) {
  return fmt::format("{}.layers.{}.mlp.shared_expert_gate.weight", prefix, layer);
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  // One leading '+' is dropped; a bare "+" then fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: v * 10 + d stays within uint64_t exactly when v is at most (max
    // - d) / 10, rounded down.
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
    // A part must equal "layers" exactly; e.g. "model.layers.12.mlp" finds "layers" and then reads
    // "12".
    if (name.substr(pos, dot - pos) == "layers") {
      const size_t next_end = name.find('.', dot + 1);
      // When no dot follows, the number runs to the end of the name.
      auto v = parse_unsigned_decimal(name.substr(dot + 1, next_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : next_end - dot - 1));
      // A "layers" part followed by a non-number ends the search with none; later "layers" parts
      // are not tried.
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
