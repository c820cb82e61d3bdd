/*
 * Reads config.json into a CheckpointFormat. checkpoint_format_from_json takes the model type and
 * looks for a quantization_config. It then reads either an fp8 block size or, for
 * compressed-tensors, walks every config group through read_compressed_tensors. The small helpers
 * return null or empty for missing or mistyped members, so absent fields fall back to defaults
 * rather than failing.
 */
#include "weights/checkpoint_format.hpp"

#include <nlohmann/json.hpp>

#include "weights/model_config.hpp"

namespace zelmor {
namespace {

using nlohmann::json;

// Null when obj is not an object or lacks the key.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// Accepts only unsigned integers from 1 to 2^30: 128 passes, while 0, -4 and 2.5 fail.
Result<size_t> block_dim(const json& v, const char* what) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > (1u << 30))
    return make_error("quantization_config {} must hold positive integers, got {}", what, v.dump());
  return static_cast<size_t>(v.get<uint64_t>());
}

Result<Fp8BlockSize> block_size(const json* v, const char* what) {
  // An absent or null size gives a default Fp8BlockSize, not an error.
  if (!v || v->is_null()) return Fp8BlockSize{};
  if (!v->is_array() || v->size() != 2)
    return make_error("quantization_config {} must be [rows, cols], got {}", what, v->dump());
  auto r = block_dim((*v)[0], what);
  if (!r.ok()) return Error{r.error()};
  auto c = block_dim((*v)[1], what);
  if (!c.ok()) return Error{c.error()};
  return Fp8BlockSize{*r, *c};
}

// compressed-tensors: every config group's weights scheme must be one the
// loaders keep exactly.
Result<void> read_compressed_tensors(const json& q, CheckpointFormat& out) {
  const std::string format = text_of(member(q, "format"));
  const json* groups = member(q, "config_groups");
  // With no config groups nothing is set and no error is returned.
  if (!groups || !groups->is_object() || groups->empty()) return {};
  for (const auto& [gname, group] : groups->items()) {
    const json* w = member(group, "weights");
    if (!w) continue;
    const std::string type = text_of(member(*w, "type"));
    const json* bits = member(*w, "num_bits");
    const std::string strategy = text_of(member(*w, "strategy"));
    const json* sym = member(*w, "symmetric");
    // A group counts as INT4 when the format is pack-quantized or its weights are 4-bit ints. A
    // pack-quantized group of 8-bit floats then fails the next test by name.
    if (format == "pack-quantized" || (type == "int" && bits && *bits == 4)) {
      if (type != "int" || !bits || *bits != 4)
        return make_error("compressed-tensors {}: {}-bit {} weights are not supported (INT4 only)", gname,
                          bits ? bits->dump() : "?", type);
      // A missing or non-boolean symmetric counts as symmetric.
      if (sym && sym->is_boolean() && !sym->get<bool>())
        return make_error("compressed-tensors {}: asymmetric INT4 weights (zero points) are not supported", gname);
      const json* gs = member(*w, "group_size");
      if (strategy != "group" || !gs || !gs->is_number_unsigned() || gs->get<uint64_t>() != 32)
        return make_error("compressed-tensors {}: INT4 weights grouped {} by {} are not supported (group 32 only)",
                          gname, strategy.empty() ? "?" : strategy, gs ? gs->dump() : "?");
      out.pack_quantized = true;
      out.pack_group_size = 32;
    } else if (type == "float" && bits && *bits == 8) {
      out.fp8 = true;
      if (strategy == "channel") {
        // The channel strategy is recorded as the block {1, 0}.
        out.fp8_block = {1, 0};
      } else if (strategy == "block") {
        auto b = block_size(member(*w, "block_structure"), "block_structure");
        if (!b.ok()) return Error{b.error()};
        out.fp8_block = *b;
      } else if (strategy != "tensor") {
        return make_error("compressed-tensors {}: FP8 weights by {} are not supported", gname, strategy);
      }
    }
  }
  return {};
}

}  // namespace

Result<CheckpointFormat> checkpoint_format_from_json(const json& root) {
  CheckpointFormat out;
  out.model_type = text_of(member(root, "model_type"));
  out.fused_interleaved = out.model_type == "gpt_oss";
  const json* q = member(root, "quantization_config");
  if (!q) {
    // text_config is consulted only when the top level has no quantization_config.
    if (const json* text = member(root, "text_config")) q = member(*text, "quantization_config");
  }
  // Without a usable quantization_config, only model_type and fused_interleaved are set.
  if (!q || !q->is_object()) return out;
  const std::string method = text_of(member(*q, "quant_method"));
  if (method == "fp8") {
    out.fp8 = true;
    auto b = block_size(member(*q, "weight_block_size"), "weight_block_size");
    if (!b.ok()) return Error{b.error()};
    out.fp8_block = *b;
  } else if (method == "compressed-tensors") {
    if (auto r = read_compressed_tensors(*q, out); !r.ok()) return Error{r.error()};
  }
  return out;
}

Result<CheckpointFormat> read_checkpoint_format(const std::string& model_dir) {
  auto read = read_model_dir_config(model_dir);
  if (!read.ok()) return Error{read.error()};
  json root;
  // A parse error becomes an error result carrying the library's message.
  try {
    root = json::parse(read->text);
  } catch (const json::exception& e) {
    return make_error("Failed to parse config.json: {}", e.what());
  }
  return checkpoint_format_from_json(root);
}

}  // namespace zelmor
