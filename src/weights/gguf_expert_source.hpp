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
#include "weights/model_config.hpp"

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

// Directory entries and bytes of three tensors read together (gate, up, down).
struct GgufTensorTriple {
  std::array<const GgufTensorInfo*, 3> info{};
  std::array<std::span<const uint8_t>, 3> data{};
};

// The three tensors `names`, each as find_gguf_tensor finds it, with its bytes.
Result<GgufTensorTriple> find_gguf_tensors(const GgufFile& file, const std::array<std::string, 3>& names,
                                           const char* missing = "Missing tensor: {}");

// What the loaded blocks will be used for: converted through the dequantizers
// into the CPU layout, or computed on directly by the native GGUF kernels.
enum class GgufExpertUse { Convert, Native };

// Whether `type` can be used that way.
bool gguf_type_usable(GgmlType type, GgufExpertUse use);

// Checks, before anything is read, every tensor the load of MoE layers
// [first, first + count) will read against the config: present, a usable
// type (up the same as gate), dims [H, I] for gate/up and [I, H] for down
// (with a trailing E when merged), whole blocks per row, aligned offset and
// bytes inside the file; shared experts (n_shared_experts > 0, I_s = n_shared
// x I) in every layer when converting, and in every layer or none natively.
// Returns whether the layers have shared-expert tensors. Errors name the
// tensor and, for types, the type.
Result<bool> check_gguf_expert_tensors(const GgufFile& file, const ModelConfig& config, GgufExpertLayout layout,
                                       size_t first, size_t count, GgufExpertUse use);

// A tensor's blocks with finite scales; the error names the tensor and the
// first bad block (and its expert when `expert_bytes`, the bytes of one
// expert of a merged tensor, is given). Checked wherever blocks are read.
Result<void> check_gguf_scales_finite(const std::string& name, GgmlType type, std::span<const uint8_t> data,
                                      uint64_t expert_bytes = 0);

// Each of three tensors read together (gate, up, down), as above.
Result<void> check_gguf_scales_finite(const std::array<std::string, 3>& names, const GgufTensorTriple& t,
                                      bool merged, uint64_t elems);

// Expert `e`'s bytes [e*size, (e+1)*size) of a merged tensor's data; a range
// past the data is a precondition failure (index error).
std::span<const uint8_t> gguf_expert_slice(std::span<const uint8_t> data, size_t e, uint64_t size);

}  // namespace zelmor
