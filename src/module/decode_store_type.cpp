// CpuDecodeStore: the host shell over the decode store. Each method converts
// addresses to pointers and forwards to the free functions of src/decode.
#include <span>

#include "common/host_address.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/decode_layers.hpp"
#include "decode/decode_mlp.hpp"
#include "decode/decode_step.hpp"
#include "decode/decode_store.hpp"
#include "decode/vector_ops.hpp"
#include "kernel/kernel_checks.hpp"
#include "module/decode_generation.hpp"
#include "module/host_call.hpp"
#include "module/types.hpp"

namespace zelmor::host {
namespace {

DecodeStore* make_decode_store(uint64_t group_size, bool parallel, bool norm_bias_one) {
  auto* s = new DecodeStore();
  s->group_size = group_size;
  s->parallel = parallel;
  s->norm_bias_one = norm_bias_one;
  return s;
}

// ---- registry ----

uint64_t store_weight_f32_impl(DecodeStore& s, uint64_t data_ptr, uint64_t rows, uint64_t cols, uint8_t num_bits) {
  return store_weight_f32(s, host_ptr<const float>(data_ptr), rows, cols, num_bits);
}
uint64_t store_norm_weight_impl(DecodeStore& s, uint64_t data_ptr, uint64_t size) {
  return store_norm_weight(s, host_ptr<const float>(data_ptr), size);
}
uint64_t store_route_weight_impl(DecodeStore& s, uint64_t data_ptr, uint64_t num_experts, uint64_t hidden_dim,
                                 std::optional<uint64_t> bias_ptr, uint64_t bias_len,
                                 std::optional<uint64_t> e_score_corr_ptr, uint64_t e_score_corr_len) {
  return store_route_weight(s, host_ptr<const float>(data_ptr), num_experts, hidden_dim,
                            bias_ptr ? host_ptr<const float>(*bias_ptr) : nullptr, bias_len,
                            e_score_corr_ptr ? host_ptr<const float>(*e_score_corr_ptr) : nullptr, e_score_corr_len);
}
void matmul_impl(DecodeStore& s, uint64_t weight_id, uint64_t input_ptr, uint64_t output_ptr) {
  require_avx2_fma();
  store_matmul(s, weight_id, host_ptr<const float>(input_ptr), host_ptr(output_ptr));
}
void matmul_batch_impl(DecodeStore& s, std::vector<uint64_t> weight_ids, uint64_t input_ptr,
                       std::vector<uint64_t> output_ptrs) {
  require_avx2_fma();
  store_matmul_batch(s, weight_ids, host_ptr<const float>(input_ptr), output_ptrs);
}
uint64_t weight_bytes_impl(DecodeStore& s, uint64_t weight_id) { return weight_bytes(s, weight_id); }
uint64_t num_weights_impl(DecodeStore& s) { return s.weights.size(); }
uint64_t total_bytes_impl(DecodeStore& s) { return total_bytes(s); }
uint64_t num_route_weights_impl(DecodeStore& s) { return s.route_weights.size(); }
void repack_to_tiled_impl(DecodeStore& s) { repack_to_tiled(s); }
void consolidate_weights_mmap_impl(DecodeStore& s) { consolidate_weights_mmap(s); }

// ---- vector operations ----

void rmsnorm_impl(DecodeStore& s, uint64_t input_ptr, uint64_t weight_ptr, float eps, uint64_t output_ptr,
                  uint64_t size) {
  rmsnorm(host_ptr<const float>(input_ptr), host_ptr<const float>(weight_ptr), eps, host_ptr(output_ptr), size, s.norm_bias_one);
}
void silu_mul_impl(DecodeStore&, uint64_t gate_ptr, uint64_t up_ptr, uint64_t output_ptr, uint64_t size) {
  silu_mul(host_ptr<const float>(gate_ptr), host_ptr<const float>(up_ptr), host_ptr(output_ptr), size);
}
void fused_add_rmsnorm_impl(DecodeStore& s, uint64_t hidden_ptr, uint64_t residual_ptr, uint64_t weight_ptr,
                            float eps, uint64_t size, bool first_call) {
  require_avx2_fma();
  fused_add_rmsnorm_avx2(std::span<float>(host_ptr(hidden_ptr), size), std::span<float>(host_ptr(residual_ptr), size),
                         std::span<const float>(host_ptr<const float>(weight_ptr), size), eps, first_call,
                         s.norm_bias_one);
}
void fused_add_rmsnorm_id_impl(DecodeStore& s, uint64_t hidden_ptr, uint64_t residual_ptr, uint64_t norm_id,
                               float eps, uint64_t size, bool first_call) {
  if (norm_id >= s.norm_weights.size())
    throw value_error(fmt::format("norm_id {} out of range ({})", norm_id, s.norm_weights.size()));
  require_avx2_fma();
  fused_add_rmsnorm_avx2(std::span<float>(host_ptr(hidden_ptr), size), std::span<float>(host_ptr(residual_ptr), size),
                         s.norm_weights[norm_id], eps, first_call, s.norm_bias_one);
}
void gated_rmsnorm_silu_impl(DecodeStore&, uint64_t x_ptr, uint64_t z_ptr, uint64_t norm_weight_ptr,
                             uint64_t output_ptr, float eps, uint64_t nv, uint64_t dv) {
  gated_rmsnorm_silu(host_ptr<const float>(x_ptr), host_ptr<const float>(z_ptr), host_ptr<const float>(norm_weight_ptr),
                     host_ptr(output_ptr), eps, nv, dv);
}

// ---- attention layers ----

void add_decode_gqa_layer_impl(DecodeStore& s, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                               uint64_t q_proj_wid, uint64_t k_proj_wid, uint64_t v_proj_wid, uint64_t o_proj_wid,
                               uint64_t q_norm_ptr, uint64_t q_norm_len, uint64_t k_norm_ptr, uint64_t k_norm_len,
                               bool gated, uint64_t num_heads, uint64_t num_kv_heads, uint64_t head_dim,
                               float sm_scale, std::optional<uint64_t> sinks_ptr, uint64_t sinks_len,
                               uint64_t sliding_window, std::optional<uint64_t> q_bias_ptr,
                               std::optional<uint64_t> k_bias_ptr, std::optional<uint64_t> v_bias_ptr,
                               std::optional<uint64_t> o_bias_ptr) {
  auto opt = [](std::optional<uint64_t> p) { return p ? host_ptr<const float>(*p) : nullptr; };
  GqaLayerArgs a;
  a.input_norm_id = input_norm_id;
  a.post_attn_norm_id = post_attn_norm_id;
  a.q_proj = q_proj_wid;
  a.k_proj = k_proj_wid;
  a.v_proj = v_proj_wid;
  a.o_proj = o_proj_wid;
  a.q_norm = host_ptr<const float>(q_norm_ptr);
  a.q_norm_len = q_norm_len;
  a.k_norm = host_ptr<const float>(k_norm_ptr);
  a.k_norm_len = k_norm_len;
  a.gated = gated;
  a.num_heads = num_heads;
  a.num_kv_heads = num_kv_heads;
  a.head_dim = head_dim;
  a.sm_scale = sm_scale;
  a.sinks = opt(sinks_ptr);
  a.sinks_len = sinks_ptr ? sinks_len : 0;
  a.sliding_window = sliding_window;
  a.q_bias = opt(q_bias_ptr);
  a.k_bias = opt(k_bias_ptr);
  a.v_bias = opt(v_bias_ptr);
  a.o_bias = opt(o_bias_ptr);
  add_decode_gqa_layer(s, a);
}
void set_decode_rope_impl(DecodeStore& s, uint64_t cos_ptr, uint64_t sin_ptr, uint64_t half_dim, uint64_t max_seq) {
  set_decode_rope(s, cos_ptr, sin_ptr, half_dim, max_seq);
}
void add_decode_la_layer_impl(DecodeStore& s, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                              uint64_t in_proj_qkvz_wid, uint64_t in_proj_ba_wid, uint64_t out_proj_wid,
                              uint64_t conv_weight_ptr, uint64_t a_log_ptr, uint64_t dt_bias_ptr,
                              uint64_t norm_weight_ptr, uint64_t nk, uint64_t nv, uint64_t dk, uint64_t dv,
                              uint64_t hr, uint64_t kernel_dim, float scale) {
  LaLayerArgs a;
  a.input_norm_id = input_norm_id;
  a.post_attn_norm_id = post_attn_norm_id;
  a.in_proj_qkvz = in_proj_qkvz_wid;
  a.in_proj_ba = in_proj_ba_wid;
  a.out_proj = out_proj_wid;
  a.conv_weight = host_ptr<const float>(conv_weight_ptr);
  a.a_log = host_ptr<const float>(a_log_ptr);
  a.dt_bias = host_ptr<const float>(dt_bias_ptr);
  a.norm_weight = host_ptr<const float>(norm_weight_ptr);
  a.shape = LaShape{nk, nv, dk, dv, hr, kernel_dim};
  a.scale = scale;
  add_decode_la_layer(s, a);
}
void linear_attention_conv_impl(DecodeStore&, uint64_t qkvz_ptr, uint64_t ba_ptr, uint64_t conv_state_ptr,
                                uint64_t conv_weight_ptr, uint64_t a_log_ptr, uint64_t dt_bias_ptr, float scale,
                                uint64_t q_out_ptr, uint64_t k_out_ptr, uint64_t v_out_ptr, uint64_t z_out_ptr,
                                uint64_t g_out_ptr, uint64_t beta_out_ptr, uint64_t nk, uint64_t nv, uint64_t dk,
                                uint64_t dv, uint64_t hr, uint64_t kernel_dim) {
  require_avx2_fma();
  linear_attention_conv(LaShape{nk, nv, dk, dv, hr, kernel_dim}, host_ptr<const float>(qkvz_ptr), host_ptr<const float>(ba_ptr),
                        host_ptr(conv_state_ptr), host_ptr<const float>(conv_weight_ptr), host_ptr<const float>(a_log_ptr),
                        host_ptr<const float>(dt_bias_ptr), scale,
                        LaConvOut{host_ptr(q_out_ptr), host_ptr(k_out_ptr), host_ptr(v_out_ptr), host_ptr(z_out_ptr), host_ptr(g_out_ptr),
                                  host_ptr(beta_out_ptr)});
}
void linear_attention_recurrent_impl(DecodeStore&, uint64_t state_ptr, uint64_t q_ptr, uint64_t k_ptr, uint64_t v_ptr,
                                     uint64_t g_ptr, uint64_t beta_ptr, uint64_t output_ptr, uint64_t nv, uint64_t dk,
                                     uint64_t dv) {
  require_avx2_fma();
  linear_attention_recurrent_avx2(host_ptr(state_ptr), host_ptr<const float>(q_ptr), host_ptr<const float>(k_ptr),
                                  host_ptr<const float>(v_ptr), host_ptr<const float>(g_ptr), host_ptr<const float>(beta_ptr),
                                  host_ptr(output_ptr), nv, dk, dv);
}
void add_decode_mla_layer_impl(DecodeStore& s, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                               uint64_t kv_a_proj_wid, uint64_t o_proj_wid, std::optional<uint64_t> q_proj_wid,
                               std::optional<uint64_t> q_a_proj_wid, std::optional<uint64_t> q_b_proj_wid,
                               uint64_t w_kc_ptr, uint64_t w_kc_len, uint64_t w_vc_ptr, uint64_t w_vc_len,
                               uint64_t kv_a_norm_ptr, uint64_t kv_a_norm_len, uint64_t q_a_norm_ptr,
                               uint64_t q_a_norm_len, uint64_t rope_cos_ptr, uint64_t rope_sin_ptr, uint64_t rope_len,
                               uint64_t rope_max_seq, uint64_t num_heads, uint64_t kv_lora_rank, uint64_t qk_nope_dim,
                               uint64_t qk_rope_dim, uint64_t v_head_dim, float sm_scale) {
  (void)rope_len;  // accepted for the host's convenience; the table size follows from the shapes
  MlaLayerArgs a;
  a.input_norm_id = input_norm_id;
  a.post_attn_norm_id = post_attn_norm_id;
  a.kv_a_proj = kv_a_proj_wid;
  a.o_proj = o_proj_wid;
  a.q_proj = q_proj_wid;
  a.q_a_proj = q_a_proj_wid;
  a.q_b_proj = q_b_proj_wid;
  a.w_kc = host_ptr<const uint16_t>(w_kc_ptr);
  a.w_kc_len = w_kc_len;
  a.w_vc = host_ptr<const uint16_t>(w_vc_ptr);
  a.w_vc_len = w_vc_len;
  a.kv_a_norm = host_ptr<const float>(kv_a_norm_ptr);
  a.kv_a_norm_len = kv_a_norm_len;
  a.q_a_norm = host_ptr<const float>(q_a_norm_ptr);
  a.q_a_norm_len = q_a_norm_len;
  a.rope_cos = host_ptr<const float>(rope_cos_ptr);
  a.rope_sin = host_ptr<const float>(rope_sin_ptr);
  a.rope_max_seq = rope_max_seq;
  a.num_heads = num_heads;
  a.kv_lora_rank = kv_lora_rank;
  a.qk_nope_dim = qk_nope_dim;
  a.qk_rope_dim = qk_rope_dim;
  a.v_head_dim = v_head_dim;
  a.sm_scale = sm_scale;
  add_decode_mla_layer(s, a);
}

// ---- MLPs, routing and the decode step ----

GroupLimit group_limit(std::optional<uint64_t> n_group, std::optional<uint64_t> topk_group,
                       std::optional<std::string> topk_method) {
  GroupLimit g;
  g.n_group = n_group.value_or(1);
  g.topk_group = topk_group.value_or(g.n_group);
  if (g.n_group == 0 || g.topk_group == 0 || g.topk_group > g.n_group)
    throw value_error(fmt::format("n_group {} and topk_group {} must satisfy 1 <= topk_group <= n_group", g.n_group,
                                  g.topk_group));
  g.score = group_score_for_method(topk_method.value_or(""));
  return g;
}

void set_decode_layer_dense_impl(DecodeStore& s, uint64_t layer_idx, uint64_t gate_proj_wid, uint64_t up_proj_wid,
                                 uint64_t down_proj_wid) {
  set_decode_layer_dense(s, layer_idx, gate_proj_wid, up_proj_wid, down_proj_wid);
}
void set_decode_layer_moe_impl(DecodeStore& s, uint64_t layer_idx, uint64_t route_id, uint64_t moe_layer_idx,
                               std::optional<uint64_t> shared_gate_up_wid, std::optional<uint64_t> shared_down_wid,
                               std::optional<uint64_t> shared_gate_wid) {
  set_decode_layer_moe(s, layer_idx, route_id, moe_layer_idx, shared_gate_up_wid, shared_down_wid, shared_gate_wid);
}
void moe_route_impl(DecodeStore& s, uint64_t route_id, uint64_t hidden_ptr, uint64_t topk_ids_out_ptr,
                    uint64_t topk_weights_out_ptr, uint64_t topk, uint8_t scoring_func, bool norm_topk_prob,
                    std::optional<uint64_t> n_group, std::optional<uint64_t> topk_group,
                    std::optional<std::string> topk_method) {
  moe_route(s, route_id, host_ptr<const float>(hidden_ptr), host_ptr<int32_t>(topk_ids_out_ptr),
            host_ptr<float>(topk_weights_out_ptr),
            RouterSettings{topk, scoring_func, norm_topk_prob, group_limit(n_group, topk_group, topk_method)});
}
void fused_shared_expert_impl(DecodeStore& s, uint64_t gate_up_wid, uint64_t down_wid, uint64_t input_ptr,
                              uint64_t output_ptr) {
  require_avx2_fma();
  fused_shared_expert(s, gate_up_wid, down_wid, host_ptr<const float>(input_ptr), host_ptr(output_ptr));
}
void configure_decode_impl(DecodeStore& s, uint64_t hidden_size, uint64_t num_layers, float eps,
                           uint64_t final_norm_id, uint64_t lm_head_wid, uint64_t vocab_size, uint64_t topk,
                           uint8_t scoring_func, bool norm_topk_prob, float routed_scaling_factor,
                           uint64_t embedding_ptr, std::optional<uint64_t> n_group,
                           std::optional<uint64_t> topk_group, std::optional<std::string> topk_method) {
  if (scoring_func > 2) throw value_error(fmt::format("Unknown scoring_func: {}", scoring_func));
  configure_decode(s, DecodeConfig{hidden_size, num_layers, eps, final_norm_id, lm_head_wid, vocab_size, topk,
                                   scoring_func, norm_topk_prob, routed_scaling_factor, embedding_ptr,
                                   group_limit(n_group, topk_group, topk_method)});
}
void set_decode_state_impl(DecodeStore& s, uint64_t seq_len, uint64_t kv_max_seq, std::vector<uint64_t> kv_k_ptrs,
                           std::vector<uint64_t> kv_v_ptrs, std::vector<uint64_t> conv_state_ptrs,
                           std::vector<uint64_t> recur_state_ptrs, std::optional<std::vector<uint64_t>> mla_ckv_ptrs,
                           std::optional<std::vector<uint64_t>> mla_kpe_ptrs) {
  set_decode_state(s, seq_len, kv_max_seq, std::move(kv_k_ptrs), std::move(kv_v_ptrs), std::move(conv_state_ptrs),
                   std::move(recur_state_ptrs), std::move(mla_ckv_ptrs), std::move(mla_kpe_ptrs));
}
void finalize_decode_impl(DecodeStore& s) { finalize_decode(s); }
void decode_step_impl(DecodeStore& s, uint64_t token_id, uint64_t position, uint64_t output_ptr) {
  decode_step(s, token_id, position, host_ptr(output_ptr));
}

constexpr Access S = Access::Shared;
constexpr Access X = Access::Exclusive;
using D = DecodeStore;

}  // namespace

bool add_decode_store_type(PyObject* module) {
  static PyMethodDef methods[] = {
      method<D, store_weight_f32_impl, X>(
          "store_weight_f32",
          "store_weight_f32($self, data_ptr, rows, cols, num_bits)\n--\n\n"
          "Quantize a row-major f32 matrix (rows outputs x cols inputs) to INT4 or INT8; returns its weight id."),
      method<D, store_norm_weight_impl, X>(
          "store_norm_weight",
          "store_norm_weight($self, data_ptr, size)\n--\n\nCopy an f32 norm vector; returns its norm id."),
      method<D, store_route_weight_impl, X>(
          "store_route_weight",
          "store_route_weight($self, data_ptr, num_experts, hidden_dim, bias_ptr=None, bias_len=0, "
          "e_score_corr_ptr=None, e_score_corr_len=0)\n--\n\n"
          "Copy an f32 router gate with its optional bias and score correction; returns its route id."),
      method<D, matmul_impl, X>("matmul",
                                "matmul($self, weight_id, input_ptr, output_ptr)\n--\n\n"
                                "output[N] = W[N, K] . input[K] for one stored weight, f32 in and out."),
      method<D, matmul_batch_impl, X>(
          "matmul_batch",
          "matmul_batch($self, weight_ids, input_ptr, output_ptrs)\n--\n\n"
          "One input against several stored weights of equal K; the input is quantized once."),
      method<D, weight_bytes_impl, S>("weight_bytes",
                                      "weight_bytes($self, weight_id)\n--\n\nByte size of one stored weight."),
      method<D, num_weights_impl, S>("num_weights", "num_weights($self)\n--\n\nNumber of stored weights."),
      method<D, total_bytes_impl, S>(
          "total_bytes", "total_bytes($self)\n--\n\nBytes of all stored weights and router gates (norms excluded)."),
      method<D, num_route_weights_impl, S>("num_route_weights",
                                           "num_route_weights($self)\n--\n\nNumber of stored router gates."),
      method<D, repack_to_tiled_impl, X>(
          "repack_to_tiled", "repack_to_tiled($self)\n--\n\nRearrange the stored weights into 256-column tiles."),
      method<D, consolidate_weights_mmap_impl, X>(
          "consolidate_weights_mmap",
          "consolidate_weights_mmap($self)\n--\n\nMove all weight data into two huge-page mapped regions."),
      method<D, rmsnorm_impl, S>("rmsnorm",
                                 "rmsnorm($self, input_ptr, weight_ptr, eps, output_ptr, size)\n--\n\n"
                                 "RMS-normalise size f32 values with a weight vector."),
      method<D, silu_mul_impl, S>("silu_mul",
                                  "silu_mul($self, gate_ptr, up_ptr, output_ptr, size)\n--\n\n"
                                  "output = silu(gate) * up, exact SiLU."),
      method<D, fused_add_rmsnorm_impl, S>(
          "fused_add_rmsnorm",
          "fused_add_rmsnorm($self, hidden_ptr, residual_ptr, weight_ptr, eps, size, first_call)\n--\n\n"
          "residual += hidden (or = hidden on the first call); hidden = rmsnorm(residual), in place."),
      method<D, fused_add_rmsnorm_id_impl, S>(
          "fused_add_rmsnorm_id",
          "fused_add_rmsnorm_id($self, hidden_ptr, residual_ptr, norm_id, eps, size, first_call)\n--\n\n"
          "fused_add_rmsnorm with a stored norm vector."),
      method<D, gated_rmsnorm_silu_impl, S>(
          "gated_rmsnorm_silu",
          "gated_rmsnorm_silu($self, x_ptr, z_ptr, norm_weight_ptr, output_ptr, eps, nv, dv)\n--\n\n"
          "Per-head RMS norm of x times silu(z), nv heads of dv values."),
      method<D, add_decode_gqa_layer_impl, X>(
          "add_decode_gqa_layer",
          "add_decode_gqa_layer($self, input_norm_id, post_attn_norm_id, q_proj_wid, k_proj_wid, v_proj_wid, "
          "o_proj_wid, q_norm_ptr, q_norm_len, k_norm_ptr, k_norm_len, gated, num_heads, num_kv_heads, head_dim, "
          "sm_scale, sinks_ptr=None, sinks_len=0, sliding_window=0, q_bias_ptr=None, k_bias_ptr=None, "
          "v_bias_ptr=None, o_bias_ptr=None)\n--\n\nAppend a grouped-query attention layer to the decode graph "
          "(optional attention sinks, sliding window and projection biases)."),
      method<D, set_decode_rope_impl, X>(
          "set_decode_rope",
          "set_decode_rope($self, cos_ptr, sin_ptr, half_dim, max_seq)\n--\n\n"
          "Attach the host's rotary tables (max_seq rows of half_dim f32 each); they are not copied."),
      method<D, add_decode_la_layer_impl, X>(
          "add_decode_la_layer",
          "add_decode_la_layer($self, input_norm_id, post_attn_norm_id, in_proj_qkvz_wid, in_proj_ba_wid, "
          "out_proj_wid, conv_weight_ptr, a_log_ptr, dt_bias_ptr, norm_weight_ptr, nk, nv, dk, dv, hr, kernel_dim, "
          "scale)\n--\n\nAppend a linear-attention (Gated DeltaNet) layer to the decode graph."),
      method<D, linear_attention_conv_impl, S>(
          "linear_attention_conv",
          "linear_attention_conv($self, qkvz_ptr, ba_ptr, conv_state_ptr, conv_weight_ptr, a_log_ptr, dt_bias_ptr, "
          "scale, q_out_ptr, k_out_ptr, v_out_ptr, z_out_ptr, g_out_ptr, beta_out_ptr, nk, nv, dk, dv, hr, "
          "kernel_dim)\n--\n\nOne convolution step of a linear-attention layer; updates the convolution state."),
      method<D, linear_attention_recurrent_impl, S>(
          "linear_attention_recurrent",
          "linear_attention_recurrent($self, state_ptr, q_ptr, k_ptr, v_ptr, g_ptr, beta_ptr, output_ptr, nv, dk, "
          "dv)\n--\n\nOne gated delta-rule recurrent step; updates the state in place."),
      method<D, add_decode_mla_layer_impl, X>(
          "add_decode_mla_layer",
          "add_decode_mla_layer($self, input_norm_id, post_attn_norm_id, kv_a_proj_wid, o_proj_wid, q_proj_wid, "
          "q_a_proj_wid, q_b_proj_wid, w_kc_ptr, w_kc_len, w_vc_ptr, w_vc_len, kv_a_norm_ptr, kv_a_norm_len, "
          "q_a_norm_ptr, q_a_norm_len, rope_cos_ptr, rope_sin_ptr, rope_len, rope_max_seq, num_heads, kv_lora_rank, "
          "qk_nope_dim, qk_rope_dim, v_head_dim, sm_scale)\n--\n\n"
          "Append a multi-head latent attention layer to the decode graph."),
      method<D, set_decode_layer_dense_impl, X>(
          "set_decode_layer_dense",
          "set_decode_layer_dense($self, layer_idx, gate_proj_wid, up_proj_wid, down_proj_wid)\n--\n\n"
          "Make layer layer_idx (int, below the layers added) a dense gated MLP: three weight ids (int), gate and "
          "up [I x H], down [H x I]. Returns None."),
      method<D, set_decode_layer_moe_impl, X>(
          "set_decode_layer_moe",
          "set_decode_layer_moe($self, layer_idx, route_id, moe_layer_idx, shared_gate_up_wid=None, "
          "shared_down_wid=None, shared_gate_wid=None)\n--\n\n"
          "Make layer layer_idx (int) an MoE layer: router gate route_id (int), experts of MoE layer moe_layer_idx "
          "(int) of the store given to set_moe_store; optional shared expert weight ids (int or None): gate_up "
          "[2I x H] (gate rows first), down [H x I], and a one-row sigmoid gate [1 x H]. Returns None."),
      method<D, set_moe_store_impl, X>(
          "set_moe_store",
          "set_moe_store($self, engine)\n--\n\n"
          "Borrow the expert store of a loaded ZelmorEngine (shared, the engine keeps its own) and build the "
          "expert scratch for the graph's topk. Returns None."),
      method<D, moe_route_impl, X>(
          "moe_route",
          "moe_route($self, route_id, hidden_ptr, topk_ids_out_ptr, topk_weights_out_ptr, topk, scoring_func, "
          "norm_topk_prob, n_group=None, topk_group=None, topk_method=None)\n--\n\n"
          "Route one hidden vector with router gate route_id (int). hidden_ptr: address of hidden_dim f32 values; "
          "writes topk (int) i32 expert ids to topk_ids_out_ptr and topk f32 weights to topk_weights_out_ptr. "
          "scoring_func (int): 0 sigmoid, 1 softmax, 2 top-k then softmax; norm_topk_prob (bool). Optional "
          "group-limited choice: n_group, topk_group (int or None) and topk_method (str or None: 'noaux_tc' sums "
          "a group's two best, 'group_limited_greedy' takes its best). Returns None."),
      method<D, fused_shared_expert_impl, X>(
          "fused_shared_expert",
          "fused_shared_expert($self, gate_up_wid, down_wid, input_ptr, output_ptr)\n--\n\n"
          "output = down . (silu(gate) * up) with gate, up the halves of gate_up . input. input_ptr: K f32 values "
          "(K = gate_up's cols); output_ptr: down's rows f32 values. Returns None."),
      method<D, configure_decode_impl, X>(
          "configure_decode",
          "configure_decode($self, hidden_size, num_layers, eps, final_norm_id, lm_head_wid, vocab_size, topk, "
          "scoring_func, norm_topk_prob, routed_scaling_factor, embedding_ptr, n_group=None, topk_group=None, "
          "topk_method=None)\n--\n\n"
          "Create the decode graph (replacing any earlier one). Ints: hidden_size H, num_layers, final_norm_id, "
          "lm_head_wid (vocab_size rows), vocab_size, topk, scoring_func (0, 1, 2); floats: eps, "
          "routed_scaling_factor; norm_topk_prob (bool); embedding_ptr: address of the f32 embedding table, "
          "[vocab_size][H] row-major, kept valid by the host. Optional group-limited routing as in moe_route. "
          "Reads ZELMOR_CPU_DECODE_TIMING and ZELMOR_TIMING_INTERVAL. Returns None."),
      method<D, set_decode_state_impl, X>(
          "set_decode_state",
          "set_decode_state($self, seq_len, kv_max_seq, kv_k_ptrs, kv_v_ptrs, conv_state_ptrs, recur_state_ptrs, "
          "mla_ckv_ptrs=None, mla_kpe_ptrs=None)\n--\n\n"
          "Point the graph at one request's caches: seq_len, kv_max_seq (int); lists of one address (int) per "
          "layer: GQA f32 caches [kv_max_seq][nkv][hd], linear-attention f32 states conv [conv_dim][kd] and "
          "recurrent [nv][dk][dv], MLA f32 caches [kv_max_seq][kv_lora_rank] and [kv_max_seq][qk_rope_dim] (0 for "
          "layers of another kind). Returns None."),
      method<D, finalize_decode_impl, X>(
          "finalize_decode",
          "finalize_decode($self)\n--\n\nSize every scratch buffer for the layers added. Returns None."),
      method<D, decode_step_impl, X>(
          "decode_step",
          "decode_step($self, token_id, position, output_ptr)\n--\n\n"
          "Run the whole model for token_id (int, below vocab_size) at position (int, below kv_max_seq); writes "
          "vocab_size f32 logits to output_ptr. Returns None."),
      method<D, generate_batch_impl, X>(
          "generate_batch",
          "generate_batch($self, first_token, start_position, max_tokens, temperature, top_k, top_p, stop_ids)"
          "\n--\n\n"
          "Decode and sample up to max_tokens (int) tokens from first_token (int) at start_position (int); "
          "temperature, top_p (float; temperature 0 is greedy), top_k (int, 0 = all), stop_ids (list of int). "
          "Returns the list of generated ids (int), a stop id last when one ended it."),
      method<D, generate_loop_impl, X>(
          "generate_loop",
          "generate_loop($self, first_token, start_position, max_tokens, temperature, top_k, top_p, stop_ids, "
          "tokenizer_path, callback)\n--\n\n"
          "As generate_batch, and after each token calls callback(token_id: int, text: str, finish_reason: "
          "'stop', 'length' or None) with the token's text from the tokenizer.json at tokenizer_path (str; "
          "special tokens skipped, a character split over tokens is sent whole with its last token). Returns the "
          "number of tokens generated (int)."),
      {nullptr, nullptr, 0, nullptr},
  };
  if (PyErr_Occurred()) return false;
  return add_type<DecodeStore, make_decode_store>(
      module, "zelmor.CpuDecodeStore",
      "CpuDecodeStore(group_size=128, parallel=True, norm_bias_one=False)\n--\n\n"
      "CPU decode weight store — holds quantized non-MoE weights for fast matmul.",
      methods);
}

}  // namespace zelmor::host
