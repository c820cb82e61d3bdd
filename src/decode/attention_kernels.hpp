// Single-token attention kernels of the decode step (8-lane, need AVX2 + FMA):
// the GQA attention over a position-major f32 cache, the Gated DeltaNet
// recurrent update, and the four kernels of absorbed multi-head latent attention.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "decode/kv_cache.hpp"

namespace zelmor {

// q: [nh][hd]; k_cache, v_cache: [seq_len][nkv][hd]; scores: [nh][seq_len];
// gate_and_out: [nh][hd], the gates on entry when gated, the output on return.
// sinks: null, or [nh] logits that join each head's softmax without a value.
// Only whole groups of 8 of hd take part.
void gqa_attention_compute_avx2(const float* q, const float* k_cache, const float* v_cache, float* scores,
                                float* gate_and_out, float sm_scale, size_t num_heads, size_t num_kv_heads,
                                size_t head_dim, size_t seq_len, bool gated, const float* sinks = nullptr);
// The same for the query heads of one kv head only, over caches of any
// element type; the kv heads are independent, so running them as separate
// tasks gives the same bits.
void gqa_attention_kv_group_avx2(const float* q, KvView k_cache, KvView v_cache, float* scores, float* gate_and_out,
                                 float sm_scale, size_t num_heads, size_t num_kv_heads, size_t head_dim,
                                 size_t seq_len, bool gated, size_t kv_head, const float* sinks = nullptr);

// A block of prompt tokens at positions p0 .. p0 + n - 1, every row of the
// block already in the caches; each query sees the keys from its window start
// to its own position.
struct GqaBlock {
  const float* q = nullptr;  // row t at q + t * q_stride: [nh][hd]
  size_t q_stride = 0;
  KvView k_cache, v_cache;          // from position 0, rows of [nkv][hd]
  float* gate_and_out = nullptr;    // row t at + t * out_stride: [nh][hd], the gates on entry when gated
  size_t out_stride = 0;
  float sm_scale = 1.0f;
  size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
  size_t p0 = 0, n = 0;
  size_t sliding_window = 0;  // 0: every earlier position
  bool gated = false;
  const float* sinks = nullptr;  // null, or [nh]
};
// Floats of scratch one gqa_attention_block_avx2 call over tokens [t0, t1) needs.
size_t gqa_block_scratch_floats(const GqaBlock& b, size_t t0, size_t t1);
// Tokens [t0, t1) of the block, the query heads of kv head `kv_head`: keys in
// tiles read once by all those queries, each query's dot products, softmax and
// value sums in the token kernel's order, so every output equals
// gqa_attention_kv_group_avx2's at that position. Calls over disjoint kv heads
// or tokens write disjoint outputs.
void gqa_attention_block_avx2(const GqaBlock& b, size_t kv_head, size_t t0, size_t t1, float* scratch);

// state: [nv][dk][dv] in place; q, k: [nv][dk]; v: [nv][dv]; g, beta: [nv]; out: [nv][dv].
// dv is processed in whole groups of 8.
void linear_attention_recurrent_avx2(float* state, const float* q, const float* k, const float* v, const float* g,
                                     const float* beta, float* out, size_t nv, size_t dk, size_t dv);

// Dot product of n values (any n); `b` a cache row of any element type.
float mla_attn_dot_avx2(const float* a, KvView b, size_t n);
inline float mla_attn_dot_avx2(const float* a, const float* b, size_t n) { return mla_attn_dot_avx2(a, kv_view(b), n); }
// out: [kv_lora_rank] = sum_t weights[t] * ckv_cache[t]; ckv_cache: [seq_len][kv_lora_rank].
void mla_weighted_sum_avx2(const float* weights, KvView ckv_cache, float* out, size_t seq_len, size_t kv_lora_rank);
inline void mla_weighted_sum_avx2(const float* weights, const float* ckv_cache, float* out, size_t seq_len,
                                  size_t kv_lora_rank) {
  mla_weighted_sum_avx2(weights, kv_view(ckv_cache), out, seq_len, kv_lora_rank);
}
// q_abs[h][r] = sum_i q[h*q_stride + i] * w_kc[h][i][r]; one pool task per head.
void mla_absorb_wkc_avx2(const float* q, const float* w_kc, float* q_abs, size_t num_heads, size_t qk_nope_dim,
                         size_t kv_lora_rank, size_t q_stride);
// out[h][j] = w_vc[h][j] . context[h]; one pool task per head.
void mla_project_wvc_avx2(const float* w_vc, const float* context, float* out, size_t num_heads, size_t v_head_dim,
                          size_t kv_lora_rank);

// One MLA head over the latent cache: scores of `q_pe`/`q_abs` against
// `seq_len` cached rows, softmax in `scores` [seq_len], weighted latent sum
// into `out` [rank]. One order for the decode step and prompt blocks, so both
// give the same bits.
inline void mla_head_attend(const float* q_pe, const float* q_abs, KvView kpe_cache, KvView ckv_cache, size_t seq_len,
                            size_t rope, size_t rank, float sm_scale, float* scores, float* out) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t j = 0; j < seq_len; ++j) {
    scores[j] = (mla_attn_dot_avx2(q_pe, kpe_cache.at(j * rope), rope) +
                 mla_attn_dot_avx2(q_abs, ckv_cache.at(j * rank), rank)) *
                sm_scale;
    if (scores[j] > m) m = scores[j];
  }
  float sum = 0.0f;
  for (size_t j = 0; j < seq_len; ++j) {
    scores[j] = std::exp(scores[j] - m);
    sum += scores[j];
  }
  const float inv = 1.0f / sum;
  for (size_t j = 0; j < seq_len; ++j) scores[j] *= inv;
  mla_weighted_sum_avx2(scores, ckv_cache, out, seq_len, rank);
}

}  // namespace zelmor
