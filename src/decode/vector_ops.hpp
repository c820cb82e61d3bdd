// Element-wise and per-vector operations of the decode step: RMS norms
// (plain, fused with the residual add, gated per head), SiLU, and per-head L2
// normalisation with head expansion.
//
// Two SiLU variants exist on purpose: the host methods and every scalar tail
// use the exact logistic with the C library's expf; the 8-lane kernels use a
// polynomial exponential for whole groups of 8 elements.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace zelmor {

// x / (1 + expf(-x)), evaluated as (1 / (expf(-x) + 1)) * x.
inline float silu_exact(float x) { return (1.0f / (std::exp(-x) + 1.0f)) * x; }

// ---- host forms (exact SiLU, squares summed sequentially) --------------------

// x, w, out: [size]. With bias_one the weight is applied as (1 + w).
void rmsnorm(const float* x, const float* w, float eps, float* out, size_t size, bool bias_one);
// out[i] = silu(gate[i]) * up[i].
void silu_mul(const float* gate, const float* up, float* out, size_t size);
// x, z, w, out: [nv][dv]; each head normalised by its own mean square.
void gated_rmsnorm_silu(const float* x, const float* z, const float* w, float* out, float eps, size_t nv, size_t dv);

// ---- 8-lane kernels (need AVX2 + FMA) ------------------------------------------

// residual <- hidden (first_call) or hidden + residual; hidden <- rmsnorm(residual).
// hidden, residual: [n]; weight: at least [n].
void fused_add_rmsnorm_avx2(std::span<float> hidden, std::span<float> residual, std::span<const float> weight,
                            float eps, bool first_call, bool norm_bias_one);
// In place; the fast SiLU on whole groups of 8, exact on the rest.
void fast_silu_avx2(float* x, size_t n);
// out[i] = silu(gate[i]) * up[i], fast on whole groups of 8.
void fast_silu_mul_avx2(const float* gate, const float* up, float* out, size_t n);
// x, z, weight, out: [nv][dv].
void gated_rmsnorm_silu_avx2(const float* x, const float* z, const float* weight, float eps, float* out, size_t nv,
                             size_t dv);
// dst: [n_out][dim]; output head i reads source head i / ratio at src + offset.
void l2_normalize_expand_avx2(const float* src, size_t offset, float* dst, size_t dim, float scale, size_t n_out,
                              size_t ratio);

}  // namespace zelmor
