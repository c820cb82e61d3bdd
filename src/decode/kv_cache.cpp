// Row writes and single-value reads of the attention caches.
#include "decode/kv_cache.hpp"

#include <cstring>

#include "common/bf16.hpp"
#include "common/f16.hpp"
#include "common/fault.hpp"

namespace zelmor {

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

uint16_t f32_to_f16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7FFFFFFFu;
  if (ax > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));  // NaN, quiet
  if (ax >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds to 65520 or more: infinity
  if (ax >= 0x38800000u) {                                               // a normal half
    const uint32_t r = ax + 0xFFFu + ((ax >> 13) & 1u);
    return static_cast<uint16_t>(sign | ((r - 0x38000000u) >> 13));
  }
  if (ax < 0x33000000u) return static_cast<uint16_t>(sign);  // below half the smallest subnormal
  // A subnormal half: the 24-bit significand in units of 2^-24, rounded.
  const uint32_t e = ax >> 23, m = (ax & 0x7FFFFFu) | 0x800000u, shift = 126 - e;
  uint32_t q = m >> shift;
  const uint32_t rem = m & ((1u << shift) - 1u), half = 1u << (shift - 1);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return static_cast<uint16_t>(sign | q);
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
      std::memcpy(static_cast<float*>(base) + index, src, n * sizeof(float));
  }
}

}  // namespace zelmor
