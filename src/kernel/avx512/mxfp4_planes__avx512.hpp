// MXFP4 decoding for the AVX-512 range kernels: the AVX2 planes
// (mxfp4_planes__avx2.hpp) 16 columns wide, with vpdpwssd summing a word
// row's products. Same exact sums, same per-column fold.
#pragma once

#include "kernel/avx512/simd512__avx512.hpp"

namespace zelmor::simd512 {

// Twice the E2M1 value by code, in every 128-bit lane.
inline __m512i mxfp4_lut() {
  return _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12));
}

// The four value planes of 16 words (codes i and i+4 of each word in plane
// i), as 256 * twice their value: even and odd codes looked up once each.
inline void mxfp4_planes(__m512i x, __m512i lut, __m512i* v) {
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i high = _mm512_set1_epi16(static_cast<short>(0xFF00));
  const __m512i even = _mm512_shuffle_epi8(lut, _mm512_and_si512(x, nib));
  const __m512i odd = _mm512_shuffle_epi8(lut, _mm512_and_si512(_mm512_srli_epi16(x, 4), nib));
  v[0] = _mm512_slli_epi16(even, 8);
  v[1] = _mm512_slli_epi16(odd, 8);
  v[2] = _mm512_and_si512(even, high);
  v[3] = _mm512_and_si512(odd, high);
}

// One word row's products against its block's broadcast pairs b[0..3], exact:
// below 2^31 before the shift, as in the AVX2 form.
inline __m512i mxfp4_dot(const __m512i* v, const __m512i* b) {
  __m512i s = _mm512_dpwssd_epi32(_mm512_setzero_si512(), v[0], b[0]);
  s = _mm512_dpwssd_epi32(s, v[1], b[1]);
  s = _mm512_dpwssd_epi32(s, v[2], b[2]);
  s = _mm512_dpwssd_epi32(s, v[3], b[3]);
  return _mm512_srai_epi32(s, 8);
}

// result += float(acc) * (ascale * half factor), 16 columns.
inline void mxfp4_fold16(__m512i acc, __m512 ascale, const uint8_t* wscale, float* result) {
  // Widened in two steps (bytes to words to dwords): the portable test build has both.
  const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wscale)));
  const __m512i e = _mm512_cvtepu16_epi32(w);
  const __m512 hf = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(e, 23)), _mm512_set1_ps(0.5f));
  _mm512_store_ps(result, _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc), _mm512_mul_ps(ascale, hf), _mm512_load_ps(result)));
}

}  // namespace zelmor::simd512
