// Intrinsics for the AVX-512 kernel files, and the namespace they define
// their bodies in. A test build compiles the same files on CPUs without
// AVX-512 through SIMDe's portable versions of these intrinsics, into another
// namespace, to check their results against the AVX2 bodies anywhere.
#pragma once

#ifdef ZELMOR_AVX512_EMULATED
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#define ZELMOR_AVX512_NS avx512_emulated
#else
#include <immintrin.h>
#define ZELMOR_AVX512_NS avx512
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelmor::simd512 {

// 16 bf16 values (unaligned) widened to f32.
inline __m512 widen_bf16x16(const uint16_t* p) {
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// result += float(acc) * (ascale * w_scale), 16 columns: the per-group fold,
// per column the same as the 8-column one of the AVX2 kernels.
inline void fold16(__m512i acc, __m512 ascale, const uint16_t* wscale, float* result) {
  const __m512 s = _mm512_mul_ps(ascale, widen_bf16x16(wscale));
  _mm512_store_ps(result, _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc), s, _mm512_load_ps(result)));
}

// The first `count` (<= 16) lanes.
inline __mmask16 first_lanes(size_t count) {
  return static_cast<__mmask16>(count >= 16 ? 0xFFFFu : (1u << count) - 1u);
}

// Loads and stores of the first `count` (<= 16) lanes; lanes past them load as
// zero and are never written. The hardware masks suppress faults past the
// end; the portable intrinsics touch whole vectors, so the test build copies
// through a full-width buffer instead.
#ifdef ZELMOR_AVX512_EMULATED
inline __m512 load_ps(const float* p, size_t count) {
  alignas(64) float tmp[16] = {};
  std::memcpy(tmp, p, (count < 16 ? count : 16) * sizeof(float));
  return _mm512_load_ps(tmp);
}
inline __m256i load_epi16(const uint16_t* p, size_t count) {
  alignas(32) uint16_t tmp[16] = {};
  std::memcpy(tmp, p, (count < 16 ? count : 16) * sizeof(uint16_t));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
}
inline void store_ps(float* p, size_t count, __m512 v) {
  alignas(64) float tmp[16];
  _mm512_store_ps(tmp, v);
  std::memcpy(p, tmp, (count < 16 ? count : 16) * sizeof(float));
}
// i32 lanes saturated to i16.
inline void store_sat_epi16(int16_t* p, size_t count, __m512i v) {
  alignas(32) int16_t tmp[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), _mm512_cvtsepi32_epi16(v));
  std::memcpy(p, tmp, (count < 16 ? count : 16) * sizeof(int16_t));
}
inline __m512i load_epi32(const uint32_t* p, size_t count) {
  alignas(64) uint32_t tmp[16] = {};
  std::memcpy(tmp, p, (count < 16 ? count : 16) * sizeof(uint32_t));
  return _mm512_load_si512(tmp);
}
inline __m128i load_epi8(const int8_t* p, size_t count) {
  alignas(16) int8_t tmp[16] = {};
  std::memcpy(tmp, p, count < 16 ? count : 16);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
}
#else
inline __m512 load_ps(const float* p, size_t count) { return _mm512_maskz_loadu_ps(first_lanes(count), p); }
inline __m256i load_epi16(const uint16_t* p, size_t count) { return _mm256_maskz_loadu_epi16(first_lanes(count), p); }
inline void store_ps(float* p, size_t count, __m512 v) { _mm512_mask_storeu_ps(p, first_lanes(count), v); }
inline void store_sat_epi16(int16_t* p, size_t count, __m512i v) {
  _mm512_mask_cvtsepi32_storeu_epi16(p, first_lanes(count), v);
}
inline __m512i load_epi32(const uint32_t* p, size_t count) {
  return _mm512_maskz_loadu_epi32(first_lanes(count), p);
}
inline __m128i load_epi8(const int8_t* p, size_t count) { return _mm_maskz_loadu_epi8(first_lanes(count), p); }
#endif

}  // namespace zelmor::simd512
