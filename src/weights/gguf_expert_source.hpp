// Where a GGUF file keeps its experts: merged 3-D tensors per layer
// ("blk.{b}.ffn_gate_exps.weight", experts outermost) or one tensor per expert
// ("blk.{b}.ffn_gate.{e}.weight"), with the byte slice of one expert.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/fault.hpp"
#include "gguf/gguf_file.hpp"

namespace zelmor {

enum class GgufExpertLayout { Merged, PerExpert };

// Merged when any tensor name contains "ffn_gate_exps".
GgufExpertLayout detect_gguf_expert_layout(const GgufFile& file);

// "merged (ffn_gate_exps)" / "per-expert (ffn_gate.E)".
const char* gguf_layout_text(GgufExpertLayout layout);

// gate, up, down names of block `block` (merged) or of expert `expert` in it.
std::array<std::string, 3> gguf_merged_names(size_t block);
std::array<std::string, 3> gguf_expert_names(size_t block, size_t expert);

// Bytes of one expert of `elems` values of `type` inside a merged tensor.
uint64_t gguf_expert_bytes(GgmlType type, uint64_t elems);

// The directory entry of `name`, or "Missing tensor: {name}".
Result<const GgufTensorInfo*> find_gguf_tensor(const GgufFile& file, const std::string& name,
                                               const char* missing = "Missing tensor: {}");

// Expert `e`'s bytes [e*size, (e+1)*size) of a merged tensor's data; a range
// past the data is a precondition failure (index error).
std::span<const uint8_t> gguf_expert_slice(std::span<const uint8_t> data, size_t e, uint64_t size);

}  // namespace zelmor
