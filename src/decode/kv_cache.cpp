// Row writes and single-value reads of the attention caches.
#include "decode/kv_cache.hpp"

#include <cstring>

#include "common/bf16.hpp"
#include "common/f16.hpp"
#include "common/fault.hpp"

namespace zelmor {

// Maps cache element type names to KvDtype and back, reads one widened value from a KvView, and
// writes an f32 row into a cache, narrowing it to 16 bits for bf16 and f16. Offsets are counted in
// elements of the cache's type. In all three switches, any value other than Bf16 or F16 is treated
// as f32.
KvDtype parse_kv_dtype(std::string_view name) {
  if (name == "f32") return KvDtype::F32;
  if (name == "bf16") return KvDtype::Bf16;
  if (name == "f16") return KvDtype::F16;
  throw value_error(fmt::format("kv_dtype must be 'f32', 'bf16' or 'f16', got '{}'", name));
}

const char* kv_dtype_name(KvDtype d) {
  switch (d) {
    case KvDtype::Bf16:
      return "bf16";
    case KvDtype::F16:
      return "f16";
    default:
      return "f32";
  }
}

float KvView::get(size_t i) const {
  switch (dtype) {
    case KvDtype::Bf16:
      return bf16_to_f32(static_cast<const uint16_t*>(data)[i]);
    case KvDtype::F16:
      return f16_to_f32(static_cast<const uint16_t*>(data)[i]);
    default:
      return static_cast<const float*>(data)[i];
  }
}

void kv_store_row(void* base, KvDtype d, size_t index, const float* src, size_t n) {
  switch (d) {
    case KvDtype::Bf16: {
      uint16_t* dst = static_cast<uint16_t*>(base) + index;
      for (size_t i = 0; i < n; ++i) dst[i] = f32_to_bf16(src[i]);
      break;
    }
    case KvDtype::F16: {
      uint16_t* dst = static_cast<uint16_t*>(base) + index;
      for (size_t i = 0; i < n; ++i) dst[i] = f32_to_f16(src[i]);
      break;
    }
    default:
      // f32 rows are copied unchanged, four bytes per element.
      std::memcpy(static_cast<float*>(base) + index, src, n * sizeof(float));
  }
}

}  // namespace zelmor
