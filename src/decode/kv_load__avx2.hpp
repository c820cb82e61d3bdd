// Eight cache values widened to f32 lanes (exact for every element type).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "decode/kv_cache.hpp"

namespace zelmor::simd {

template <KvDtype D>
inline __m256 kv_load8(const void* base, size_t i) {
  if constexpr (D == KvDtype::F32) {
    return _mm256_loadu_ps(static_cast<const float*>(base) + i);
  } else {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + i));
    if constexpr (D == KvDtype::Bf16)
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    else
      return _mm256_cvtph_ps(h);
  }
}

// Calls f with the element type of `d` as a template argument.
template <typename F>
inline decltype(auto) with_kv_dtype(KvDtype d, F&& f) {
  switch (d) {
    case KvDtype::Bf16:
      return f.template operator()<KvDtype::Bf16>();
    case KvDtype::F16:
      return f.template operator()<KvDtype::F16>();
    default:
      return f.template operator()<KvDtype::F32>();
  }
}

}  // namespace zelmor::simd
