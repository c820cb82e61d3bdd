// Gated DeltaNet recurrent update for one token: per value head, decay the
// dk x dv state while reading k^T S, apply the delta rule, then write and read
// the query in a second pass. Eight value lanes at a time.
#include <immintrin.h>

#include <cmath>
#include <vector>

#include "decode/attention_kernels.hpp"

namespace zelmor {

void linear_attention_recurrent_avx2(float* state, const float* q, const float* k, const float* v, const float* g,
                                     const float* beta, float* out, size_t nv, size_t dk, size_t dv) {
  const size_t d8 = dv & ~size_t{7};
  if (d8 == 0) return;
  std::vector<float> kv(d8), delta(d8), o(d8);
  for (size_t h = 0; h < nv; ++h) {
    float* S = state + h * dk * dv;
    const float* kh = k + h * dk;
    const float* qh = q + h * dk;
    const float* vh = v + h * dv;
    const __m256 decay = _mm256_set1_ps(std::exp(g[h]));
    const __m256 b = _mm256_set1_ps(beta[h]);
    for (size_t j = 0; j < d8; j += 8) _mm256_storeu_ps(kv.data() + j, _mm256_setzero_ps());
    for (size_t i = 0; i < dk; ++i) {
      float* row = S + i * dv;
      const __m256 ki = _mm256_set1_ps(kh[i]);
      for (size_t j = 0; j < d8; j += 8) {
        const __m256 sv = _mm256_mul_ps(decay, _mm256_loadu_ps(row + j));
        _mm256_storeu_ps(row + j, sv);
        _mm256_storeu_ps(kv.data() + j, _mm256_fmadd_ps(ki, sv, _mm256_loadu_ps(kv.data() + j)));
      }
    }
    for (size_t j = 0; j < d8; j += 8) {
      const __m256 d = _mm256_mul_ps(b, _mm256_sub_ps(_mm256_loadu_ps(vh + j), _mm256_loadu_ps(kv.data() + j)));
      _mm256_storeu_ps(delta.data() + j, d);
      _mm256_storeu_ps(o.data() + j, _mm256_setzero_ps());
    }
    for (size_t i = 0; i < dk; ++i) {
      float* row = S + i * dv;
      const __m256 ki = _mm256_set1_ps(kh[i]);
      const __m256 qi = _mm256_set1_ps(qh[i]);
      for (size_t j = 0; j < d8; j += 8) {
        const __m256 sv = _mm256_fmadd_ps(ki, _mm256_loadu_ps(delta.data() + j), _mm256_loadu_ps(row + j));
        _mm256_storeu_ps(row + j, sv);
        _mm256_storeu_ps(o.data() + j, _mm256_fmadd_ps(sv, qi, _mm256_loadu_ps(o.data() + j)));
      }
    }
    for (size_t j = 0; j < d8; j += 8) _mm256_storeu_ps(out + h * dv + j, _mm256_loadu_ps(o.data() + j));
  }
}

}  // namespace zelmor
