/*
 * Finds, names, validates and slices the expert tensors of a GGUF file in two layouts. In the
 * merged layout, one tensor per projection per layer holds all experts; in the per-expert layout,
 * each expert has its own tensors. check_gguf_expert_tensors checks each tensor in the range for
 * type, dims, whole-block rows, alignment and file bounds, and checks that shared-expert tensors
 * are present consistently. check_gguf_scales_finite rejects NaN or infinite block scales.
 * gguf_expert_slice cuts one expert's bytes out of a merged tensor, with lengths from
 * gguf_expert_bytes.
 */
#include "weights/gguf_expert_source.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "gguf/dequant.hpp"
#include "gguf_kernels/gguf_matvec.hpp"

namespace zelmor {

GgufExpertLayout detect_gguf_expert_layout(const GgufFile& file) {
  // A single tensor name containing ffn_gate_exps makes the whole file merged; otherwise it is
  // per-expert.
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
  // Counts whole blocks only. For example, Q4_0 with 4096 values is 128 blocks of 18 bytes, or
  // 2304 bytes. A partial block would be dropped, which is why check_tensor requires whole-block
  // rows.
  return elems / ggml_block_elems(type) * ggml_block_bytes(type);
}

Result<const GgufTensorInfo*> find_gguf_tensor(const GgufFile& file, const std::string& name, const char* missing) {
  auto it = file.tensors().find(name);
  // `missing` is a runtime format string whose one placeholder receives the name.
  if (it == file.tensors().end()) return Error{fmt::format(fmt::runtime(missing), name)};
  return &it->second;
}

Result<GgufTensorTriple> find_gguf_tensors(const GgufFile& file, const std::array<std::string, 3>& names,
                                           const char* missing) {
  GgufTensorTriple t;
  for (size_t p = 0; p < 3; ++p) {
    auto found = find_gguf_tensor(file, names[p], missing);
    if (!found.ok()) return Error{found.error()};
    t.info[p] = *found;
    // The data is fetched as well, so a tensor whose bytes cannot be read fails here rather than
    // at first use.
    auto bytes = file.tensor_data(*t.info[p]);
    if (!bytes.ok()) return Error{bytes.error()};
    t.data[p] = *bytes;
  }
  return t;
}

bool gguf_type_usable(GgmlType type, GgufExpertUse use) {
  // Native use needs a matvec kernel for the type; conversion needs only dequantization.
  return use == GgufExpertUse::Native ? gguf_matvec_supported(type) : dequant_supported(type);
}

namespace {

// Offsets inside the data section are multiples of this (the file's data alignment).
constexpr uint64_t kTensorAlignment = 32;

std::string dims_text(const std::vector<uint64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += fmt::format("{}{}", i ? ", " : "", dims[i]);
  return s + "]";
}

// One tensor: present, usable type, dims as given, whole blocks per row, aligned, inside the file.
Result<const GgufTensorInfo*> check_tensor(const GgufFile& file, const std::string& name,
                                           std::vector<uint64_t> dims, GgufExpertUse use, const char* missing) {
  auto found = find_gguf_tensor(file, name, missing);
  if (!found.ok()) return found;
  const GgufTensorInfo& t = **found;
  if (!gguf_type_usable(t.ggml_type, use))
    return make_error("GGUF tensor {} has type {}, which the {} cannot use", name, t.ggml_type,
                      use == GgufExpertUse::Native ? "native GGUF kernels" : "GGUF conversion");
  if (t.dims != dims)
    return make_error("GGUF tensor {} has dims {}, the config needs {}", name, dims_text(t.dims), dims_text(dims));
  // dims[0] is the row length, so each row must hold a whole number of blocks.
  if (dims[0] % ggml_block_elems(t.ggml_type) != 0)
    return make_error("GGUF tensor {} ({}) has rows of {} values, not whole blocks of {}", name, t.ggml_type, dims[0],
                      ggml_block_elems(t.ggml_type));
  if (t.offset % kTensorAlignment != 0)
    return make_error("GGUF tensor {} has offset {}, not a multiple of {}", name, t.offset, kTensorAlignment);
  // Called only for its check that the bytes can be obtained; the span itself is discarded.
  auto data = file.tensor_data(t);
  if (!data.ok()) return Error{data.error()};
  return found;
}

// gate, up, down of one expert or block of width `inter` (E experts when merged, else 0).
Result<void> check_triple(const GgufFile& file, const std::array<std::string, 3>& names, uint64_t hidden,
                          uint64_t inter, uint64_t experts, GgufExpertUse use, const char* missing) {
  // Merged tensors get the expert count as their outermost dim.
  auto with_e = [&](std::vector<uint64_t> d) {
    if (experts) d.push_back(experts);
    return d;
  };
  std::array<const GgufTensorInfo*, 3> info{};
  for (int p = 0; p < 3; ++p) {
    // Gate and up have rows of `hidden` values, `inter` rows each. Down has rows of `inter`
    // values, `hidden` rows.
    auto r = check_tensor(file, names[p], with_e(p == 2 ? std::vector<uint64_t>{inter, hidden}
                                                        : std::vector<uint64_t>{hidden, inter}),
                          use, missing);
    if (!r.ok()) return Error{r.error()};
    info[p] = *r;
  }
  // Up is read with the gate's type and geometry.
  if (info[1]->ggml_type != info[0]->ggml_type)
    return make_error("GGUF up tensor {} is {}, its gate tensor {}", names[1], info[1]->ggml_type,
                      info[0]->ggml_type);
  return {};
}

}  // namespace

Result<bool> check_gguf_expert_tensors(const GgufFile& file, const ModelConfig& c, GgufExpertLayout layout,
                                       size_t first, size_t count, GgufExpertUse use) {
  const uint64_t H = c.hidden_size, I = c.moe_intermediate_size, E = c.n_routed_experts;
  // Zero sizes would make every tensor check vacuous, so they are rejected first.
  if (H == 0 || I == 0 || E == 0) return make_error("GGUF experts need hidden, intermediate and expert counts above 0");
  for (size_t m = first; m < first + count; ++m) {
    const size_t b = moe_decoder_layer(c, m);
    if (layout == GgufExpertLayout::Merged) {
      if (auto r = check_triple(file, gguf_merged_names(b), H, I, E, use, "Missing tensor: {}"); !r.ok())
        return Error{r.error()};
    } else {
      for (size_t e = 0; e < E; ++e)
        if (auto r = check_triple(file, gguf_expert_names(b, e), H, I, 0, use, "Missing tensor: {}"); !r.ok())
          return Error{r.error()};
    }
  }
  // With no shared experts configured, the files are not searched for them.
  if (c.n_shared_experts == 0) return false;
  uint64_t is = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(c.n_shared_experts), I, &is))
    return make_error("Shared expert width {} x {} overflows", c.n_shared_experts, I);
  size_t with_shared = 0;
  std::optional<size_t> without;
  for (size_t m = first; m < first + count; ++m) {
    const size_t b = moe_decoder_layer(c, m);
    const auto names = file.find_shared_expert_tensors(b);
    if (!names) {
      // Keeps the first checked block that lacks shared tensors, for the error message.
      if (!without) without = b;
      continue;
    }
    if (auto r = check_triple(file, *names, H, is, 0, use, "Missing shared tensor: {}"); !r.ok()) return Error{r.error()};
    ++with_shared;
  }
  // A layer silently without its shared expert would give another model.
  if (without && (use == GgufExpertUse::Convert || with_shared > 0))
    return make_error("Missing shared expert tensors for layer {}", *without);
  // Returns true only when at least one layer has shared tensors. Native use with none at all is
  // allowed and returns false.
  return with_shared > 0;
}

Result<void> check_gguf_scales_finite(const std::string& name, GgmlType type, std::span<const uint8_t> data,
                                      uint64_t expert_bytes) {
  const auto bad = first_nonfinite_block(type, data);
  if (!bad) return {};
  const uint64_t per_block = ggml_block_bytes(type);
  // A merged tensor's block index is split into expert and block. With 128 blocks per expert, bad
  // block 300 is block 44 of expert 2.
  if (expert_bytes >= per_block) {
    const uint64_t per_expert = expert_bytes / per_block;
    return make_error("GGUF tensor {} ({}) has a NaN or infinite scale in block {} of expert {}", name, type,
                      *bad % per_expert, *bad / per_expert);
  }
  // Per-expert tensors pass 0 bytes and get the plain block index.
  return make_error("GGUF tensor {} ({}) has a NaN or infinite scale in block {}", name, type, *bad);
}

Result<void> check_gguf_scales_finite(const std::array<std::string, 3>& names, const GgufTensorTriple& t,
                                      bool merged, uint64_t elems) {
  for (size_t p = 0; p < 3; ++p) {
    const GgmlType type = t.info[p]->ggml_type;
    // Only merged tensors pass the per-expert byte count, which lets an error name the expert.
    if (auto r = check_gguf_scales_finite(names[p], type, t.data[p], merged ? gguf_expert_bytes(type, elems) : 0);
        !r.ok())
      return r;
  }
  return {};
}

std::span<const uint8_t> gguf_expert_slice(std::span<const uint8_t> data, size_t e, uint64_t size) {
  uint64_t begin = 0, end = 0;
  // Both the offset product and the end are overflow-checked before the bounds assertion.
  const bool ok = !__builtin_mul_overflow(e, size, &begin) && !__builtin_add_overflow(begin, size, &end);
  ZELMOR_ASSERT_MSG(ok && end <= data.size(), "range end index {} out of range for slice of length {}",
                    ok ? end : UINT64_MAX, data.size());
  return data.subspan(begin, size);
}

}  // namespace zelmor
