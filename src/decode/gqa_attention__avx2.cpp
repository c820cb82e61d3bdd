// GQA attention for one new token: scores against every cached key, a
// softmax with the library expf, and the weighted sum of cached values.
#include <immintrin.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "kernel/avx2/fast_math__avx2.hpp"

namespace zelmor {

void gqa_attention_compute_avx2(const float* q, const float* k_cache, const float* v_cache, float* scores,
                                float* gate_and_out, float sm_scale, size_t num_heads, size_t num_kv_heads,
                                size_t head_dim, size_t seq_len, bool gated, const float* sinks) {
  if (num_kv_heads == 0 || num_heads < num_kv_heads) fail("attempt to divide by zero");
  const size_t group = num_heads / num_kv_heads;
  const size_t row = num_kv_heads * head_dim;
  const size_t d8 = head_dim & ~size_t{7};
  std::vector<float> gates;
  if (gated) gates.assign(gate_and_out, gate_and_out + num_heads * head_dim);

  for (size_t h = 0; h < num_heads; ++h) {
    const float* qh = q + h * head_dim;
    const size_t kvh = h / group;
    float* sc = scores + h * seq_len;
    for (size_t t = 0; t < seq_len; ++t) {
      const float* kt = k_cache + t * row + kvh * head_dim;
      __m256 acc = _mm256_setzero_ps();
      for (size_t j = 0; j < d8; j += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(qh + j), _mm256_loadu_ps(kt + j), acc);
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
    for (size_t j = 0; j < d8; j += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (size_t t = 0; t < seq_len; ++t)
        acc = _mm256_fmadd_ps(_mm256_set1_ps(sc[t]), _mm256_loadu_ps(v_cache + t * row + kvh * head_dim + j), acc);
      _mm256_storeu_ps(oh + j, acc);
    }
  }
  if (gated) {
    for (size_t i = 0; i < num_heads * head_dim; ++i)
      gate_and_out[i] = (1.0f / (std::exp(-gates[i]) + 1.0f)) * gate_and_out[i];
  }
}

}  // namespace zelmor
