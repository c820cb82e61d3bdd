// GQA attention for one new token: scores against every cached key, a
// softmax with the library expf, and the weighted sum of cached values; the
// cache in f32, bf16 or f16.
#include <immintrin.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/kv_load__avx2.hpp"
#include "kernel/avx2/fast_math__avx2.hpp"

namespace zelmor {

namespace {

template <KvDtype D>
void kv_group(const float* q, const void* k_cache, const void* v_cache, float* scores, float* gate_and_out,
              float sm_scale, size_t num_heads, size_t num_kv_heads, size_t head_dim, size_t seq_len, bool gated,
              size_t kv_head, const float* sinks) {
  if (num_kv_heads == 0 || num_heads < num_kv_heads) fail("attempt to divide by zero");
  const size_t group = num_heads / num_kv_heads;
  const size_t row = num_kv_heads * head_dim;
  const size_t d8 = head_dim & ~size_t{7};
  const size_t kvh = kv_head;
  for (size_t h = kvh * group; h < (kvh + 1) * group; ++h) {
    const float* qh = q + h * head_dim;
    float* sc = scores + h * seq_len;
    for (size_t t = 0; t < seq_len; ++t) {
      const size_t kt = t * row + kvh * head_dim;
      __m256 acc = _mm256_setzero_ps();
      for (size_t j = 0; j < d8; j += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(qh + j), simd::kv_load8<D>(k_cache, kt + j), acc);
      sc[t] = sm_scale * simd::hsum(acc);
    }
    float m = -std::numeric_limits<float>::infinity();
    for (size_t t = 0; t < seq_len; ++t)
      if (sc[t] > m) m = sc[t];
    if (sinks && sinks[h] > m) m = sinks[h];
    float sum = 0.0f;
    for (size_t t = 0; t < seq_len; ++t) {
      sc[t] = std::exp(sc[t] - m);
      sum += sc[t];
    }
    // The sink takes its share of the probability mass and contributes no value.
    if (sinks) sum += std::exp(sinks[h] - m);
    const float inv = 1.0f / sum;
    for (size_t t = 0; t < seq_len; ++t) sc[t] *= inv;

    float* oh = gate_and_out + h * head_dim;
    // The gate is read before its slot is overwritten by the output.
    float gate[8];
    for (size_t j = 0; j < d8; j += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (size_t t = 0; t < seq_len; ++t)
        acc = _mm256_fmadd_ps(_mm256_set1_ps(sc[t]), simd::kv_load8<D>(v_cache, t * row + kvh * head_dim + j), acc);
      if (gated) {
        for (size_t l = 0; l < 8; ++l) gate[l] = oh[j + l];
        alignas(32) float out[8];
        _mm256_store_ps(out, acc);
        for (size_t l = 0; l < 8; ++l) oh[j + l] = (1.0f / (std::exp(-gate[l]) + 1.0f)) * out[l];
      } else {
        _mm256_storeu_ps(oh + j, acc);
      }
    }
    if (gated)  // positions past the last whole 8 keep no attention output, only the gate factor
      for (size_t j = d8; j < head_dim; ++j) oh[j] = (1.0f / (std::exp(-oh[j]) + 1.0f)) * oh[j];
  }
}

}  // namespace

void gqa_attention_kv_group_avx2(const float* q, KvView k_cache, KvView v_cache, float* scores, float* gate_and_out,
                                 float sm_scale, size_t num_heads, size_t num_kv_heads, size_t head_dim,
                                 size_t seq_len, bool gated, size_t kv_head, const float* sinks) {
  ZELMOR_ASSERT(k_cache.dtype == v_cache.dtype);
  simd::with_kv_dtype(k_cache.dtype, [&]<KvDtype D>() {
    kv_group<D>(q, k_cache.data, v_cache.data, scores, gate_and_out, sm_scale, num_heads, num_kv_heads, head_dim,
                seq_len, gated, kv_head, sinks);
  });
}

void gqa_attention_compute_avx2(const float* q, const float* k_cache, const float* v_cache, float* scores,
                                float* gate_and_out, float sm_scale, size_t num_heads, size_t num_kv_heads,
                                size_t head_dim, size_t seq_len, bool gated, const float* sinks) {
  if (num_kv_heads == 0 || num_heads < num_kv_heads) fail("attempt to divide by zero");
  for (size_t kvh = 0; kvh < num_kv_heads; ++kvh)
    gqa_attention_kv_group_avx2(q, kv_view(k_cache), kv_view(v_cache), scores, gate_and_out, sm_scale, num_heads,
                                num_kv_heads, head_dim, seq_len, gated, kvh, sinks);
}

}  // namespace zelmor
