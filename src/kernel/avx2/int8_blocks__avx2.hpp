// Pieces of the INT8 range kernels that AVX2 and AVX-512 share: the
// activation pair broadcast and one 8-column block of a group. Include only from files compiled
// with the AVX2 flags.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/avx2/fast_math__avx2.hpp"

namespace zelmor::simd {

inline __m256i act_pair(const int16_t* a) {
  int32_t v;
  std::memcpy(&v, a, 4);  // a_k in the low half, a_k+1 in the high half
  return _mm256_set1_epi32(v);
}

inline __m256i int8_block(const int8_t* w, size_t stride, const int16_t* a, size_t rows) {
  __m256i acc = _mm256_setzero_si256();
  for (size_t k = 0; k < rows; k += 2) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k * stride));
    const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + (k + 1) * stride));
    const __m256i pairs = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x, y));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, act_pair(a + k)));
  }
  return acc;
}

}  // namespace zelmor::simd
