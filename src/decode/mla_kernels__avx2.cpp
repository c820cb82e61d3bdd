// The 8-lane kernels of absorbed multi-head latent attention: the absorbed
// query and the value up-projection (one pool task per head), the score dot
// product and the attention-weighted sum of cached latents.
#include <immintrin.h>

#include "decode/attention_kernels.hpp"
#include "decode/kv_load__avx2.hpp"
#include "kernel/avx2/fast_math__avx2.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Two accumulators over chunks of 16, one more block of 8 into the first, reduced.
template <KvDtype D = KvDtype::F32>
inline float dot_blocks(const float* a, const void* b, size_t n8) {
  // Two independent accumulators let consecutive FMAs overlap. n8 must be a multiple of 8, because
  // only whole 8-blocks are loaded. For example, with n8 = 40 the loop covers 0..31 in two
  // 16-chunks, and the single leftover block 32..39 goes into acc0 on the next line.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n8; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), simd::kv_load8<D>(b, i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), simd::kv_load8<D>(b, i + 8), acc1);
  }
  // At most one 8-block can remain after the 16-chunks. It is folded into acc0 so that both
  // accumulators are summed only once.
  if (i < n8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), simd::kv_load8<D>(b, i), acc0);
  return simd::hsum(_mm256_add_ps(acc0, acc1));
}

// out must hold at least the rounded-down rank. Only its first r8 values are written.
template <KvDtype D>
void weighted_sum(const float* weights, const void* ckv_cache, float* out, size_t seq_len, size_t kv_lora_rank) {
  // Registration requires kv_lora_rank to be a multiple of 8, so r8 normally equals the full rank
  // here.
  const size_t r8 = kv_lora_rank & ~size_t{7};
  for (size_t j = 0; j < r8; j += 8) _mm256_storeu_ps(out + j, _mm256_setzero_ps());
  // Row t of the cache starts t * kv_lora_rank elements in, counted in the cache's own element
  // type. kv_load8<D> widens those elements to float before the FMA adds weights[t] times that row
  // into out.
  for (size_t t = 0; t < seq_len; ++t) {
    const __m256 w = _mm256_set1_ps(weights[t]);
    const size_t row = t * kv_lora_rank;
    for (size_t j = 0; j < r8; j += 8)
      _mm256_storeu_ps(out + j, _mm256_fmadd_ps(w, simd::kv_load8<D>(ckv_cache, row + j), _mm256_loadu_ps(out + j)));
  }
}

}  // namespace

// The vector part covers the first n8 values and the scalar loop adds the tail through b.get. For
// example, n = 20 is 16 vectorised values plus indices 16..19.
float mla_attn_dot_avx2(const float* a, KvView b, size_t n) {
  const size_t n8 = n & ~size_t{7};
  // with_kv_dtype turns the runtime dtype into the template parameter D, so the element conversion
  // is chosen once per call and not per value.
  float s = simd::with_kv_dtype(b.dtype, [&]<KvDtype D>() { return dot_blocks<D>(a, b.data, n8); });
  for (size_t i = n8; i < n; ++i) s += a[i] * b.get(i);
  return s;
}

// The output has kv_lora_rank floats, the weighted sum of seq_len cached latent rows.
void mla_weighted_sum_avx2(const float* weights, KvView ckv_cache, float* out, size_t seq_len, size_t kv_lora_rank) {
  simd::with_kv_dtype(ckv_cache.dtype,
                      [&]<KvDtype D>() { weighted_sum<D>(weights, ckv_cache.data, out, seq_len, kv_lora_rank); });
}

// Computes q_abs[h][:] = sum over i < qk_nope_dim of q[h][i] * w_kc[h][i][:], one latent-sized row
// per head.
void mla_absorb_wkc_avx2(const float* q, const float* w_kc, float* q_abs, size_t num_heads, size_t qk_nope_dim,
                         size_t kv_lora_rank, size_t q_stride) {
  const size_t r8 = kv_lora_rank & ~size_t{7};
  // Each task writes only its own head's kv_lora_rank slice of q_abs, so the pool tasks never
  // share output.
  pool::for_each_index(num_heads, [&](size_t h) {
    float* out = q_abs + h * kv_lora_rank;
    for (size_t j = 0; j < r8; j += 8) _mm256_storeu_ps(out + j, _mm256_setzero_ps());
    for (size_t i = 0; i < qk_nope_dim; ++i) {
      // Head rows of q are q_stride apart, and only their first qk_nope_dim values are read here.
      // Any values after them in the row are left alone.
      const __m256 qi = _mm256_set1_ps(q[h * q_stride + i]);
      const float* w = w_kc + (h * qk_nope_dim + i) * kv_lora_rank;
      for (size_t j = 0; j < r8; j += 8)
        _mm256_storeu_ps(out + j, _mm256_fmadd_ps(qi, _mm256_loadu_ps(w + j), _mm256_loadu_ps(out + j)));
    }
  });
}

void mla_project_wvc_avx2(const float* w_vc, const float* context, float* out, size_t num_heads, size_t v_head_dim,
                          size_t kv_lora_rank) {
  const size_t r8 = kv_lora_rank & ~size_t{7};
  // Each head is one pool task, and out[h][j] is the dot product of w_vc row (h, j) with that
  // head's context row. dot_blocks keeps its default F32 type here, so context is read as plain
  // floats.
  pool::for_each_index(num_heads, [&](size_t h) {
    const float* ctx = context + h * kv_lora_rank;
    for (size_t j = 0; j < v_head_dim; ++j)
      out[h * v_head_dim + j] = dot_blocks(w_vc + (h * v_head_dim + j) * kv_lora_rank, ctx, r8);
  });
}

}  // namespace zelmor
