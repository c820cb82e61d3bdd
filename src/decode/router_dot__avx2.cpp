// The router's 8-lane dot product.
#include <immintrin.h>

#include "decode/router.hpp"

namespace zelmor {

// Sums a[i] * b[i] over whole groups of 8 only.
float router_dot_avx2(const float* a, const float* b, size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  // After the 16-chunks at most one 8-block can still fit. For example, n = 40 adds 32..39, while
  // n = 44 also leaves 40..43 out.
  if (i + 8 <= n) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  const __m256 acc = _mm256_add_ps(acc0, acc1);
  // The horizontal reduction happens in 128-bit halves: high plus low, then the upper pair onto
  // the lower, then lane 1 onto lane 0.
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));  // (l, l+4)
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));                                           // (0,2) (1,3)
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

}  // namespace zelmor
