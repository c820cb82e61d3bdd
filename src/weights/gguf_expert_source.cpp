#include "weights/gguf_expert_source.hpp"

#include <fmt/format.h>

namespace zelmor {

GgufExpertLayout detect_gguf_expert_layout(const GgufFile& file) {
  for (const auto& name : file.tensor_names())
    if (name.find("ffn_gate_exps") != std::string::npos) return GgufExpertLayout::Merged;
  return GgufExpertLayout::PerExpert;
}

const char* gguf_layout_text(GgufExpertLayout layout) {
  return layout == GgufExpertLayout::Merged ? "merged (ffn_gate_exps)" : "per-expert (ffn_gate.E)";
}

std::array<std::string, 3> gguf_merged_names(size_t block) {
  return {fmt::format("blk.{}.ffn_gate_exps.weight", block), fmt::format("blk.{}.ffn_up_exps.weight", block),
          fmt::format("blk.{}.ffn_down_exps.weight", block)};
}

std::array<std::string, 3> gguf_expert_names(size_t block, size_t expert) {
  return {fmt::format("blk.{}.ffn_gate.{}.weight", block, expert), fmt::format("blk.{}.ffn_up.{}.weight", block, expert),
          fmt::format("blk.{}.ffn_down.{}.weight", block, expert)};
}

uint64_t gguf_expert_bytes(GgmlType type, uint64_t elems) {
  return elems / ggml_block_elems(type) * ggml_block_bytes(type);
}

Result<const GgufTensorInfo*> find_gguf_tensor(const GgufFile& file, const std::string& name, const char* missing) {
  auto it = file.tensors().find(name);
  if (it == file.tensors().end()) return Error{fmt::format(fmt::runtime(missing), name)};
  return &it->second;
}

std::span<const uint8_t> gguf_expert_slice(std::span<const uint8_t> data, size_t e, uint64_t size) {
  uint64_t begin = 0, end = 0;
  const bool ok = !__builtin_mul_overflow(e, size, &begin) && !__builtin_add_overflow(begin, size, &end);
  ZELMOR_ASSERT_MSG(ok && end <= data.size(), "range end index {} out of range for slice of length {}",
                    ok ? end : UINT64_MAX, data.size());
  return data.subspan(begin, size);
}

}  // namespace zelmor
