// 8-lane vector kernels of the decode step: fused residual RMS norm, fast SiLU
// (and times up), gated per-head RMS norm, L2 normalisation with head expansion.
// Whole groups of 8 use the fast exponential; tails use the exact SiLU.
#include <immintrin.h>

#include <cmath>

#include "common/fault.hpp"
#include "kernel/avx2/fast_math__avx2.hpp"
#include "decode/vector_ops.hpp"

namespace zelmor {

// The residual is updated first and the norm is taken of that new residual. Hidden is then
// overwritten with the normalised result, so the caller keeps residual across calls. With
// first_call, residual's old contents are ignored and replaced by a copy of hidden.
void fused_add_rmsnorm_avx2(std::span<float> hidden, std::span<float> residual, std::span<const float> weight,
                            float eps, bool first_call, bool norm_bias_one) {
  const size_t n = hidden.size();
  ZELMOR_ASSERT(residual.size() >= n);
  ZELMOR_ASSERT(weight.size() >= n);
  float* h = hidden.data();
  float* r = residual.data();
  const float* w = weight.data();
  // n8 rounds n down to a multiple of 8. For example, n = 13 gives n8 = 8: lanes 0–7 run as one
  // vector and 8–12 run as scalars.
  const size_t n8 = n & ~size_t{7};
  if (first_call) {
    for (size_t i = 0; i < n; ++i) r[i] = h[i];
  } else {
    for (size_t i = 0; i < n8; i += 8)
      _mm256_storeu_ps(r + i, _mm256_add_ps(_mm256_loadu_ps(h + i), _mm256_loadu_ps(r + i)));
    for (size_t i = n8; i < n; ++i) r[i] = h[i] + r[i];
  }
  // The residual step is a no-op for n = 0, and this return keeps the division below from dividing
  // by zero.
  if (n == 0) return;
  const float inv = 1.0f / std::sqrt(eps + simd::sumsq(r, n) / static_cast<float>(n));
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (size_t i = 0; i < n8; i += 8) {
    __m256 wv = _mm256_loadu_ps(w + i);
    if (norm_bias_one) wv = _mm256_add_ps(one, wv);
    _mm256_storeu_ps(h + i, _mm256_mul_ps(_mm256_mul_ps(vinv, _mm256_loadu_ps(r + i)), wv));
  }
  // The tail applies the same (inv * r) * weight order as the vector lanes, with the same optional
  // 1 + w.
  for (size_t i = n8; i < n; ++i) h[i] = (inv * r[i]) * (norm_bias_one ? 1.0f + w[i] : w[i]);
}

// Only whole groups of 8 use the fast SiLU and the tail uses the exact one. Equal inputs can
// therefore give slightly different outputs depending on their position.
void fast_silu_avx2(float* x, size_t n) {
  const size_t n8 = n & ~size_t{7};
  for (size_t i = 0; i < n8; i += 8) _mm256_storeu_ps(x + i, simd::fast_silu(_mm256_loadu_ps(x + i)));
  for (size_t i = n8; i < n; ++i) x[i] = silu_exact(x[i]);
}

void fast_silu_mul_avx2(const float* gate, const float* up, float* out, size_t n) {
  const size_t n8 = n & ~size_t{7};
  for (size_t i = 0; i < n8; i += 8)
    _mm256_storeu_ps(out + i, _mm256_mul_ps(simd::fast_silu(_mm256_loadu_ps(gate + i)), _mm256_loadu_ps(up + i)));
  for (size_t i = n8; i < n; ++i) out[i] = silu_exact(gate[i]) * up[i];
}

void gated_rmsnorm_silu_avx2(const float* x, const float* z, const float* weight, float eps, float* out, size_t nv,
                             size_t dv) {
  const size_t d8 = dv & ~size_t{7};
  for (size_t hd = 0; hd < nv; ++hd) {
    const float* xh = x + hd * dv;
    const float* zh = z + hd * dv;
    const float* wh = weight + hd * dv;
    float* oh = out + hd * dv;
    // Each head is normalised by its own mean square, as in the host form.
    const float inv = 1.0f / std::sqrt(simd::sumsq(xh, dv) / static_cast<float>(dv) + eps);
    const __m256 vinv = _mm256_set1_ps(inv);
    for (size_t j = 0; j < d8; j += 8) {
      const __m256 normed = _mm256_mul_ps(_mm256_mul_ps(vinv, _mm256_loadu_ps(xh + j)), _mm256_loadu_ps(wh + j));
      _mm256_storeu_ps(oh + j, _mm256_mul_ps(normed, simd::fast_silu(_mm256_loadu_ps(zh + j))));
    }
    for (size_t j = d8; j < dv; ++j) oh[j] = silu_exact(zh[j]) * ((inv * xh[j]) * wh[j]);
  }
}

void l2_normalize_expand_avx2(const float* src, size_t offset, float* dst, size_t dim, float scale, size_t n_out,
                              size_t ratio) {
  // A ratio of 0 would divide by zero in the head index below.
  ZELMOR_ASSERT(ratio != 0);
  const size_t d8 = dim & ~size_t{7};
  for (size_t i = 0; i < n_out; ++i) {
    // Head expansion works like this: with ratio 2, output heads 0 and 1 both read source head 0,
    // and heads 2 and 3 read source head 1. src + offset must hold ceil(n_out / ratio) heads of
    // dim floats.
    const float* s = src + offset + (i / ratio) * dim;
    float* d = dst + i * dim;
    const float ss = simd::sumsq(s, dim);
    // An all-zero head gets factor 0, so it becomes zeros instead of NaN.
    const float r = ss > 0.0f ? 1.0f / std::sqrt(ss) : 0.0f;
    const __m256 f = _mm256_set1_ps(scale * r);
    for (size_t j = 0; j < d8; j += 8) _mm256_storeu_ps(d + j, _mm256_mul_ps(f, _mm256_loadu_ps(s + j)));
    for (size_t j = d8; j < dim; ++j) d[j] = scale * (r * s[j]);
  }
}

}  // namespace zelmor
