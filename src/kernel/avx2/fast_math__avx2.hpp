// 8-lane helpers shared by the activation and decode kernels: the polynomial exponential
// behind the fast SiLU and the fixed-order horizontal sum. Include only from
// files compiled with the AVX2 flags.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace zelmor::simd {

// 8 bf16 values (unaligned) widened to f32.
inline __m256 widen_bf16x8(const uint16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// result += float(acc) * (ascale * w_scale), 8 columns: every range kernel's
// per-group fold (INT4 passes its sums with 8 * sum(act) already taken off).
inline void fold(__m256i acc, __m256 ascale, const uint16_t* wscale, float* result) {
  const __m256 s = _mm256_mul_ps(ascale, widen_bf16x8(wscale));
  _mm256_store_ps(result, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc), s, _mm256_load_ps(result)));
}

inline __m256 bits8(uint32_t b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }

// e ~ exp(-x): t = clamp(-x, -20, 20), 2^(t log2 e) as polynomial(frac) * 2^floor.
inline __m256 fast_exp_neg(__m256 x) {
  __m256 t = _mm256_sub_ps(_mm256_setzero_ps(), x);
  t = _mm256_min_ps(t, _mm256_set1_ps(20.0f));
  t = _mm256_max_ps(t, _mm256_set1_ps(-20.0f));
  const __m256 y = _mm256_mul_ps(t, bits8(0x3FB8AA3B));
  const __m256 n = _mm256_floor_ps(y);
  const __m256 f = _mm256_sub_ps(y, n);
  __m256 p = _mm256_fmadd_ps(f, bits8(0x3AAEC3FF), bits8(0x3C1D955B));
  p = _mm256_fmadd_ps(f, p, bits8(0x3D635844));
  p = _mm256_fmadd_ps(f, p, bits8(0x3E75FDF0));
  p = _mm256_fmadd_ps(f, p, bits8(0x3F317218));
  p = _mm256_fmadd_ps(f, p, bits8(0x3F800000));
  const __m256i pow2 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(n), 23), _mm256_set1_epi32(0x3F800000));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(pow2));
}

// 1 / (1 + exp(-x)): approximate reciprocal refined by one Newton step.
inline __m256 fast_sigmoid(__m256 x) {
  const __m256 d = _mm256_add_ps(fast_exp_neg(x), _mm256_set1_ps(1.0f));
  const __m256 r = _mm256_rcp_ps(d);
  return _mm256_mul_ps(r, _mm256_sub_ps(_mm256_set1_ps(2.0f), _mm256_mul_ps(d, r)));
}

// x * sigmoid(x).
inline __m256 fast_silu(__m256 x) { return _mm256_mul_ps(x, fast_sigmoid(x)); }

// (lanes 0-3 + lanes 4-7), then (0+1) and (2+3), then the two.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_hadd_ps(s, s);
  s = _mm_hadd_ps(s, s);
  return _mm_cvtss_f32(s);
}

// Sum of squares: one FMA accumulator over whole groups of 8, reduced, then the tail in order.
inline float sumsq(const float* x, size_t n) {
  const size_t n8 = n & ~size_t{7};
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < n8; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    acc = _mm256_fmadd_ps(v, v, acc);
  }
  float s = hsum(acc);
  for (size_t i = n8; i < n; ++i) s += x[i] * x[i];
  return s;
}

}  // namespace zelmor::simd
