// Storage precision of the attention caches (GQA keys and values, MLA latents
// and rotary keys): f32, or bf16 / f16 at half the bytes per row. A row is
// rounded once, when it is written (to nearest, ties to even); readers widen
// exactly, so attention over a 16-bit cache equals attention over an f32
// cache holding the rounded values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelmor {

enum class KvDtype : uint8_t { F32 = 0, Bf16 = 1, F16 = 2 };

inline size_t kv_elem_bytes(KvDtype d) { return d == KvDtype::F32 ? 4 : 2; }
// "f32", "bf16" or "f16"; anything else is a ValueError naming the choices.
KvDtype parse_kv_dtype(std::string_view name);
const char* kv_dtype_name(KvDtype d);

// A cache as the attention kernels read it.
struct KvView {
  const void* data = nullptr;
  KvDtype dtype = KvDtype::F32;

  KvView at(size_t elems) const {
    return {static_cast<const char*>(data) + elems * kv_elem_bytes(dtype), dtype};
  }
  float get(size_t i) const;  // one value, widened
};

inline KvView kv_view(const float* p) { return {p, KvDtype::F32}; }

// Writes src[0..n) at element offset `index` of the cache at `base`.
void kv_store_row(void* base, KvDtype d, size_t index, const float* src, size_t n);

}  // namespace zelmor
