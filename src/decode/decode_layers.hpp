// Registration and one decode step of the three attention kinds (GQA,
// linear attention, MLA). Each step reads the normalised hidden vector from
// the graph's `hidden` buffer and leaves its output projection there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "decode/decode_store.hpp"

namespace zelmor {

// ---- GQA ---------------------------------------------------------------------

struct GqaLayerArgs {
  size_t input_norm_id = 0, post_attn_norm_id = 0;
  size_t q_proj = 0, k_proj = 0, v_proj = 0, o_proj = 0;
  const float* q_norm = nullptr;  // q_norm_len values; none when the length is 0
  size_t q_norm_len = 0;
  const float* k_norm = nullptr;
  size_t k_norm_len = 0;
  bool gated = false;
  size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
  float sm_scale = 1.0f;
  const float* sinks = nullptr;  // sinks_len values (must be num_heads); none when the length is 0
  size_t sinks_len = 0;
  size_t sliding_window = 0;
  // Projection biases, each as many values as its weight has rows; none when null.
  const float* q_bias = nullptr;
  const float* k_bias = nullptr;
  const float* v_bias = nullptr;
  const float* o_bias = nullptr;
  bool qk_norm_whole = false;
  bool qk_norm_after_rope = false;
  bool rope = true;  // false: q and k are not rotated (a no-rope layer)
};
void add_decode_gqa_layer(DecodeStore& s, const GqaLayerArgs& a);
void set_decode_rope(DecodeStore& s, uint64_t cos_ptr, uint64_t sin_ptr, size_t half_dim, size_t max_seq);
void gqa_layer_step(const DecodeStore& s, DecodeGraph& g, size_t layer, size_t position);

// ---- linear attention ----------------------------------------------------------

struct LaShape {
  size_t nk = 0, nv = 0, dk = 0, dv = 0, hr = 0, kernel_dim = 0;
  size_t conv_dim() const { return 2 * nk * dk + nv * dv; }
};
// ValueError unless nv = nk x hr, dk > 0, dv a positive multiple of 8 and kernel_dim > 0.
void check_la_shape(const LaShape& sh);

struct LaLayerArgs {
  size_t input_norm_id = 0, post_attn_norm_id = 0;
  size_t in_proj_qkvz = 0, in_proj_ba = 0, out_proj = 0;
  const float* conv_weight = nullptr;  // [conv_dim][kd]
  const float* a_log = nullptr;        // [nv]
  const float* dt_bias = nullptr;      // [nv]
  const float* norm_weight = nullptr;  // [nv][dv]
  LaShape shape;
  float scale = 1.0f;
};
void add_decode_la_layer(DecodeStore& s, const LaLayerArgs& a);

// Outputs of one convolution step: q, k [nv][dk]; v, z [nv][dv]; g, beta [nv].
struct LaConvOut {
  float *q, *k, *v, *z, *g, *beta;
};
// Scratch of one convolution step: mixed [conv_dim]; b, a [nv].
struct LaConvScratch {
  float *mixed, *b, *a;
};
// qkvz: [nk][2dk + 2hr dv]; ba: [nk][2hr]; conv_state: [conv_dim][kd] in place.
// fast_silu picks the 8-lane approximation (decode step) over the exact SiLU (host).
void linear_attention_conv_step(const LaShape& sh, const float* qkvz, const float* ba, float* conv_state,
                                const float* conv_weight, const float* a_log, const float* dt_bias, float scale,
                                const LaConvOut& out, const LaConvScratch& scratch, bool fast_silu);
// Host form: allocates its own scratch, exact SiLU.
void linear_attention_conv(const LaShape& sh, const float* qkvz, const float* ba, float* conv_state,
                           const float* conv_weight, const float* a_log, const float* dt_bias, float scale,
                           const LaConvOut& out);
void la_layer_step(const DecodeStore& s, DecodeGraph& g, size_t layer);

// ---- MLA -----------------------------------------------------------------------

struct MlaLayerArgs {
  size_t input_norm_id = 0, post_attn_norm_id = 0;
  size_t kv_a_proj = 0, o_proj = 0;
  std::optional<size_t> q_proj, q_a_proj, q_b_proj;
  const uint16_t* w_kc = nullptr;  // bf16, w_kc_len values
  size_t w_kc_len = 0;
  const uint16_t* w_vc = nullptr;  // bf16, w_vc_len values
  size_t w_vc_len = 0;
  const float* kv_a_norm = nullptr;
  size_t kv_a_norm_len = 0;
  const float* q_a_norm = nullptr;
  size_t q_a_norm_len = 0;
  const float* rope_cos = nullptr;  // [rope_max_seq][qk_rope_dim/2]
  const float* rope_sin = nullptr;
  size_t rope_max_seq = 0;
  size_t num_heads = 0, kv_lora_rank = 0, qk_nope_dim = 0, qk_rope_dim = 0, v_head_dim = 0;
  float sm_scale = 1.0f;
};
void add_decode_mla_layer(DecodeStore& s, const MlaLayerArgs& a);
void mla_layer_step(const DecodeStore& s, DecodeGraph& g, size_t layer, size_t position);

}  // namespace zelmor
