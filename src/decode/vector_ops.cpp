// Host forms of the vector operations: plain loops, exact SiLU, squares
// summed in element order.
#include "decode/vector_ops.hpp"

namespace zelmor {

// Takes the mean of the squares over size, adds eps and scales by the reciprocal square root. For
// example, x = {3, 4} with eps 0 gives sumsq 25, mean 12.5 and inv ≈ 0.283, so out ≈ {0.849,
// 1.131} times w. An empty input returns before dividing by zero.
void rmsnorm(const float* x, const float* w, float eps, float* out, size_t size, bool bias_one) {
  if (size == 0) return;
  float sumsq = 0.0f;
  for (size_t i = 0; i < size; ++i) sumsq += x[i] * x[i];
  const float inv = 1.0f / std::sqrt(sumsq / static_cast<float>(size) + eps);
  // With bias_one a zero weight leaves the normalised value unchanged, because the factor is 1 +
  // w.
  if (bias_one) {
    for (size_t i = 0; i < size; ++i) out[i] = (1.0f + w[i]) * (x[i] * inv);
  } else {
    for (size_t i = 0; i < size; ++i) out[i] = (x[i] * inv) * w[i];
  }
}

void silu_mul(const float* gate, const float* up, float* out, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = silu_exact(gate[i]) * up[i];
}

// Head h occupies elements h*dv to h*dv+dv-1 of x, z, w and out, and each head gets its own inv.
void gated_rmsnorm_silu(const float* x, const float* z, const float* w, float* out, float eps, size_t nv, size_t dv) {
  for (size_t h = 0; h < nv; ++h) {
    const float* xh = x + h * dv;
    const float* zh = z + h * dv;
    const float* wh = w + h * dv;
    float* oh = out + h * dv;
    float sumsq = 0.0f;
    for (size_t j = 0; j < dv; ++j) sumsq += xh[j] * xh[j];
    const float inv = 1.0f / std::sqrt(sumsq / static_cast<float>(dv) + eps);
    for (size_t j = 0; j < dv; ++j) oh[j] = silu_exact(zh[j]) * ((inv * xh[j]) * wh[j]);
  }
}

}  // namespace zelmor
