// MXFP4 decoding for the range kernels (the AVX-512 kernels use it for their
// 8-column remainders): E2M1 codes looked up as twice their value, products
// against the staged activation pairs, and the per-block fold. Include only
// from files compiled with the AVX2 flags.
//
// vpshufb turns each code into twice its value; the values are placed in the
// high byte of 16-bit lanes (low byte zero), pairs (c0,c4) (c1,c5) (c2,c6)
// (c3,c7) as the activation pairs are staged, so a lane holds 256 * the
// value. A word row's four vpmaddwd sums stay below 8 * 32768 * 3072 < 2^31,
// and one arithmetic shift by 8 takes the 256 off exactly.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelmor::simd {

// Twice the E2M1 value by code, in both 128-bit lanes (vpshufb looks up per lane).
inline __m256i mxfp4_lut() {
  return _mm256_setr_epi8(0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12,  //
                          0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12);
}

// The four value planes of 8 words: plane i holds codes i and i+4 of each
// word. Two lookups decode all eight codes per word, even codes from the low
// nibbles and odd ones from the high nibbles; each 16-bit lane then holds two
// values, the lower moved up into the high byte, the upper kept there.
inline void mxfp4_planes(__m256i x, __m256i lut, __m256i* v) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF00));
  const __m256i even = _mm256_shuffle_epi8(lut, _mm256_and_si256(x, nib));
  const __m256i odd = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x, 4), nib));
  v[0] = _mm256_slli_epi16(even, 8);
  v[1] = _mm256_slli_epi16(odd, 8);
  v[2] = _mm256_and_si256(even, high);
  v[3] = _mm256_and_si256(odd, high);
}

// One word row's products against its block's pairs b[0..3], exact.
inline __m256i mxfp4_dot(const __m256i* v, const __m256i* b) {
  const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(v[0], b[0]), _mm256_madd_epi16(v[1], b[1]));
  const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(v[2], b[2]), _mm256_madd_epi16(v[3], b[3]));
  return _mm256_srai_epi32(_mm256_add_epi32(s01, s23), 8);
}

// Half the E8M0 factors of 8 scale bytes (exact).
inline __m256 mxfp4_half_factors(const uint8_t* s) {
  const __m256i e = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
  return _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(e, 23)), _mm256_set1_ps(0.5f));
}

// result += float(acc) * (ascale * half factor), 8 columns: the MXFP4 block fold.
inline void mxfp4_fold(__m256i acc, __m256 ascale, const uint8_t* wscale, float* result) {
  const __m256 s = _mm256_mul_ps(ascale, mxfp4_half_factors(wscale));
  _mm256_store_ps(result, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc), s, _mm256_load_ps(result)));
}

}  // namespace zelmor::simd
