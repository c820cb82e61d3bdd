// GGUF expert checks: any bytes, read with a model config taken from the
// file's own first expert tensor (so the checks get past the dims), either
// fail with an error value or pass tensors that every later read can trust:
// each expert's slice of a merged tensor and each per-expert tensor holds the
// bytes the kernels and the converter read.
#include <cstdint>
#include <string>

#include "fuzz_input_file.hpp"
#include "gguf/gguf_file.hpp"
#include "weights/gguf_expert_source.hpp"

namespace {

using namespace zelmor;

const GgufTensorInfo* find(const GgufFile& f, const std::string& name) {
  auto it = f.tensors().find(name);
  return it == f.tensors().end() ? nullptr : &it->second;
}

// Every tensor a passing check vouched for must be readable as the loads read it.
void read_all(const GgufFile& f, const ModelConfig& c, GgufExpertLayout layout, bool has_shared) {
  const uint64_t elems = static_cast<uint64_t>(c.hidden_size) * c.moe_intermediate_size;
  for (size_t m = 0; m < moe_layer_count(c); ++m) {
    const size_t b = moe_decoder_layer(c, m);
    if (layout == GgufExpertLayout::Merged) {
      for (const auto& name : gguf_merged_names(b)) {
        const GgufTensorInfo* t = find(f, name);
        if (!t) __builtin_trap();
        auto data = f.tensor_data(*t);
        if (!data.ok()) __builtin_trap();
        for (size_t e = 0; e < c.n_routed_experts; ++e)
          (void)gguf_expert_slice(*data, e, gguf_expert_bytes(t->ggml_type, elems));  // faults when short
      }
    } else {
      for (size_t e = 0; e < c.n_routed_experts; ++e)
        for (const auto& name : gguf_expert_names(b, e)) {
          const GgufTensorInfo* t = find(f, name);
          if (!t) __builtin_trap();
          auto data = f.tensor_data(*t);
          if (!data.ok() || data->size() < gguf_expert_bytes(t->ggml_type, elems)) __builtin_trap();
        }
    }
    if (!has_shared) continue;
    auto names = f.find_shared_expert_tensors(b);
    if (!names) __builtin_trap();
    for (const auto& name : *names) {
      const GgufTensorInfo* t = find(f, name);
      if (!t || !f.tensor_data(*t).ok()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputFile in(data, size);
  if (!in.ok()) return 0;
  auto file = GgufFile::open(in.path());
  if (!file.ok()) return 0;
  const GgufExpertLayout layout = detect_gguf_expert_layout(*file);
  const bool merged = layout == GgufExpertLayout::Merged;
  // The config the file's first expert tensor describes.
  ModelConfig c;
  const GgufTensorInfo* gate = nullptr;
  size_t first = 0, last = 0;
  for (size_t b = 0; b < 8; ++b) {
    const GgufTensorInfo* t = find(*file, merged ? gguf_merged_names(b)[0] : gguf_expert_names(b, 0)[0]);
    if (!t) continue;
    if (!gate) {
      gate = t;
      first = b;
    }
    last = b;
  }
  if (!gate || gate->dims.size() < 2) return 0;
  c.hidden_size = gate->dims[0];
  c.moe_intermediate_size = gate->dims[1];
  if (merged) {
    c.n_routed_experts = gate->dims.size() > 2 ? gate->dims[2] : 1;
  } else {
    while (c.n_routed_experts < 64 && find(*file, gguf_expert_names(first, c.n_routed_experts)[0]))
      ++c.n_routed_experts;
  }
  if (c.n_routed_experts == 0 || c.n_routed_experts > 256 || c.hidden_size > (1u << 20) ||
      c.moe_intermediate_size > (1u << 20))
    return 0;
  c.first_k_dense_replace = first;
  c.num_hidden_layers = last + 1;
  c.n_shared_experts = file->find_shared_expert_tensors(first) ? 1 : 0;
  for (GgufExpertUse use : {GgufExpertUse::Convert, GgufExpertUse::Native}) {
    auto checked = check_gguf_expert_tensors(*file, c, layout, 0, moe_layer_count(c), use);
    if (checked.ok()) read_all(*file, c, layout, *checked);
  }
  return 0;
}
