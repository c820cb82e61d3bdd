// CpuDecodeStore: the host shell over the decode store. Each method converts
// addresses to pointers and forwards to the free functions of src/decode.
#include <span>

#include "common/host_address.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/decode_layers.hpp"
#include "decode/decode_mlp.hpp"
#include "decode/decode_batch.hpp"
#include "decode/decode_step.hpp"
#include "decode/decode_store.hpp"
#include "decode/decode_store_cache.hpp"
#include "decode/vector_ops.hpp"
#include "kernel/kernel_checks.hpp"
#include "module/decode_generation.hpp"
#include "module/host_call.hpp"
#include "module/types.hpp"

namespace zelmor::host {
namespace {

// The constructor that add_type is given below. Its parameters are the type's group_size, parallel
// and norm_bias_one, and this file sets them only here.
DecodeStore* make_decode_store(uint64_t group_size, bool parallel, bool norm_bias_one) {
  // No kernel takes a zero or odd group size (INT8 needs an even one, INT4 a multiple of 8, checked when
  // an INT4 weight is stored): refuse it now rather than with a division fault at the first matmul.
  if (group_size == 0 || group_size % 2 != 0) {
    // For example, group_size 0 or 5 stops here. 6 passes this check, though an INT4 weight later
    // needs a multiple of 8, so 64 or 128 suit both widths.
    throw value_error(fmt::format(
        "group_size must be a positive even number (a multiple of 8 for INT4 weights: 32, 64, 128, ...), got {}",
        group_size));
  }
  // Ownership of the new store passes to the caller, the type's construction path.
  auto* s = new DecodeStore();
  // group_size governs every weight quantized later. It is also given to decode_cache_target, so
  // the cache file is derived with it.
  s->group_size = group_size;
  s->parallel = parallel;
  // norm_bias_one is passed to each norm kernel call below, so one store applies the same choice
  // to all its norms.
  s->norm_bias_one = norm_bias_one;
  return s;
}

// ---- registry ----

uint64_t store_weight_f32_impl(DecodeStore& s, Address data_ptr, uint64_t rows, uint64_t cols, uint8_t num_bits) {
  // The source matrix is only read during the call. The returned id numbers the store's weights in
  // storing order, so the first call returns 0.
  return store_weight_f32(s, data_ptr.as<const float>(), rows, cols, num_bits);
}
// The returned id is the index fused_add_rmsnorm_id later uses to look this vector up.
uint64_t store_norm_weight_impl(DecodeStore& s, Address data_ptr, uint64_t size) {
  return store_norm_weight(s, data_ptr.as<const float>(), size);
}
uint64_t store_route_weight_impl(DecodeStore& s, Address data_ptr, uint64_t num_experts, uint64_t hidden_dim,
                                 std::optional<SizedAddress> bias_ptr, uint64_t bias_len,
                                 std::optional<SizedAddress> e_score_corr_ptr, uint64_t e_score_corr_len) {
  // An absent bias or score correction becomes a null pointer while its length is still passed on.
  // The docstring keeps an array only when it is given with a length above 0.
  const float* bias = bias_ptr ? bias_ptr->get<const float>("bias_ptr", bias_len) : nullptr;
  const float* corr =
      e_score_corr_ptr ? e_score_corr_ptr->get<const float>("e_score_corr_ptr", e_score_corr_len) : nullptr;
  // Router gates live apart from the quantized weights: num_route_weights and num_weights count
  // separate lists.
  return store_route_weight(s, data_ptr.as<const float>(), num_experts, hidden_dim, bias, bias_len, corr,
                            e_score_corr_len);
}
// Output receives one value per row of the stored weight. Per the docstring, the input is
// quantized to INT16 inside the kernel.
void matmul_impl(DecodeStore& s, uint64_t weight_id, Address input_ptr, Address output_ptr) {
  // Each entry here that runs an AVX2 kernel calls require_avx2_fma first, before the kernel
  // touches any pointer.
  require_avx2_fma();
  store_matmul(s, weight_id, input_ptr.as<const float>(), output_ptr.as());
}
void matmul_batch_impl(DecodeStore& s, std::vector<uint64_t> weight_ids, SizedAddress input_ptr,
                       std::vector<Address> output_ptrs) {
  const float* input = input_ptr.get<const float>("input_ptr", weight_ids.size());  // an empty batch reads nothing
  // The input address is checked before the CPU check, so an empty batch with address 0 passes
  // that check.
  require_avx2_fma();
  // Output addresses go down as raw integers, one per weight id in the same order: output i
  // receives the rows of weight_ids[i].
  std::vector<uint64_t> outputs;
  outputs.reserve(output_ptrs.size());
  for (Address a : output_ptrs) outputs.push_back(a.value);
  store_matmul_batch(s, weight_ids, input, outputs);
}
uint64_t weight_bytes_impl(DecodeStore& s, uint64_t weight_id) { return weight_bytes(s, weight_id); }
// Weight ids count up from 0 in storing order, so this count is also the id the next
// store_weight_f32 returns; after three weights it is 3.
uint64_t num_weights_impl(DecodeStore& s) { return s.weights.size(); }
// Per the docstring, norm vectors are left out of this total.
uint64_t total_bytes_impl(DecodeStore& s) { return total_bytes(s); }
uint64_t num_route_weights_impl(DecodeStore& s) { return s.route_weights.size(); }
// Changes the layout only. save_weights_cache writes weights in whichever layout they have at that
// moment.
void repack_to_tiled_impl(DecodeStore& s) { repack_to_tiled(s); }
void consolidate_weights_mmap_impl(DecodeStore& s) { consolidate_weights_mmap(s); }

// Shared by load and save, so both derive the same target from model_dir, file_name, settings and
// the store's group_size. A target that cannot be derived becomes RuntimeError before any file is
// opened.
DecodeCacheTarget cache_target(const DecodeStore& s, const std::string& model_dir, const std::string& file_name,
                               uint64_t settings) {
  auto t = decode_cache_target(model_dir, file_name, settings, s.group_size);
  if (!t.ok()) throw runtime_error(t.error());
  return std::move(*t);
}
std::tuple<bool, std::string, std::string, std::string, OwnedBytes> load_weights_cache_impl(
    DecodeStore& s, std::string model_dir, std::string file_name, uint64_t settings) {
  const DecodeCacheTarget t = cache_target(s, model_dir, file_name, settings);
  // Per the docstring, a cache that does not match is removed and the store is left empty.
  DecodeCacheLoad r = load_or_discard_decode_cache(s, t);
  // Not loaded: the path is still returned with why_not, together with empty host text and bytes.
  if (!r.host) return {false, t.path, std::move(r.why_not), std::string(), OwnedBytes{}};
  // Loaded: the host's saved text and bytes are moved out of the load result rather than copied.
  return {true, t.path, std::string(), std::move(r.host->text), OwnedBytes{std::move(r.host->data)}};
}
void save_weights_cache_impl(DecodeStore& s, std::string model_dir, std::string file_name, uint64_t settings,
                             std::string host_text, Bytes host_data) {
  const DecodeCacheTarget t = cache_target(s, model_dir, file_name, settings);
  // host_data is viewed through a span over the host's buffer, without a copy, and any save error
  // becomes RuntimeError.
  if (auto r = save_decode_cache(s, t, host_text, std::span<const uint8_t>(host_data.data, host_data.size)); !r.ok())
    throw runtime_error(r.error());
}

// ---- vector operations ----

void rmsnorm_impl(DecodeStore& s, Address input_ptr, Address weight_ptr, float eps, Address output_ptr,
                  uint64_t size) {
  // The store-wide norm_bias_one flag rides along, so this host-side norm matches the norms the
  // graph runs.
  rmsnorm(input_ptr.as<const float>(), weight_ptr.as<const float>(), eps, output_ptr.as(), size, s.norm_bias_one);
}
void silu_mul_impl(DecodeStore&, Address gate_ptr, Address up_ptr, Address output_ptr, uint64_t size) {
  silu_mul(gate_ptr.as<const float>(), up_ptr.as<const float>(), output_ptr.as(), size);
}
void fused_add_rmsnorm_impl(DecodeStore& s, Address hidden_ptr, Address residual_ptr, Address weight_ptr,
                            float eps, uint64_t size, bool first_call) {
  require_avx2_fma();
  // hidden and residual are both rewritten in place. With first_call the residual is set from
  // hidden instead of added to, so the first layer starts from no earlier residual.
  fused_add_rmsnorm_avx2(std::span<float>(hidden_ptr.as(), size), std::span<float>(residual_ptr.as(), size),
                         std::span<const float>(weight_ptr.as<const float>(), size), eps, first_call,
                         s.norm_bias_one);
}
void fused_add_rmsnorm_id_impl(DecodeStore& s, Address hidden_ptr, Address residual_ptr, uint64_t norm_id,
                               float eps, uint64_t size, bool first_call) {
  // The id is checked before the CPU check. With 3 norms stored, id 3 gives "norm_id 3 out of
  // range (3)".
  if (norm_id >= s.norm_weights.size())
    throw value_error(fmt::format("norm_id {} out of range ({})", norm_id, s.norm_weights.size()));
  require_avx2_fma();
  fused_add_rmsnorm_avx2(std::span<float>(hidden_ptr.as(), size), std::span<float>(residual_ptr.as(), size),
                         s.norm_weights[norm_id], eps, first_call, s.norm_bias_one);
}
void gated_rmsnorm_silu_impl(DecodeStore&, Address x_ptr, Address z_ptr, Address norm_weight_ptr,
                             Address output_ptr, float eps, uint64_t nv, uint64_t dv) {
  // nv heads of dv values each, with one norm weight vector of dv values used for every head.
  gated_rmsnorm_silu(x_ptr.as<const float>(), z_ptr.as<const float>(), norm_weight_ptr.as<const float>(),
                     output_ptr.as(), eps, nv, dv);
}

// ---- attention layers ----

void add_decode_gqa_layer_impl(DecodeStore& s, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                               uint64_t q_proj_wid, uint64_t k_proj_wid, uint64_t v_proj_wid, uint64_t o_proj_wid,
                               SizedAddress q_norm_ptr, uint64_t q_norm_len, SizedAddress k_norm_ptr,
                               uint64_t k_norm_len, bool gated, uint64_t num_heads, uint64_t num_kv_heads,
                               uint64_t head_dim, float sm_scale, std::optional<SizedAddress> sinks_ptr,
                               uint64_t sinks_len, uint64_t sliding_window, std::optional<Address> q_bias_ptr,
                               std::optional<Address> k_bias_ptr, std::optional<Address> v_bias_ptr,
                               std::optional<Address> o_bias_ptr, bool qk_norm_whole, bool qk_norm_after_rope,
                               bool rope) {
  // An absent bias address becomes a null pointer, meaning no bias for that projection.
  auto opt = [](std::optional<Address> p) { return p ? p->as<const float>() : nullptr; };
  // The q and k norms are required arguments. A length of 0 means no norm, and the docstring then
  // allows address 0.
  const float* q_norm = q_norm_ptr.get<const float>("q_norm_ptr", q_norm_len);
  const float* k_norm = k_norm_ptr.get<const float>("k_norm_ptr", k_norm_len);
  const float* sinks = sinks_ptr ? sinks_ptr->get<const float>("sinks_ptr", sinks_len) : nullptr;
  GqaLayerArgs a;
  a.input_norm_id = input_norm_id;
  a.post_attn_norm_id = post_attn_norm_id;
  a.q_proj = q_proj_wid;
  a.k_proj = k_proj_wid;
  a.v_proj = v_proj_wid;
  a.o_proj = o_proj_wid;
  a.q_norm = q_norm;
  a.q_norm_len = q_norm_len;
  a.k_norm = k_norm;
  a.k_norm_len = k_norm_len;
  a.gated = gated;
  a.num_heads = num_heads;
  a.num_kv_heads = num_kv_heads;
  a.head_dim = head_dim;
  a.sm_scale = sm_scale;
  a.sinks = sinks;
  // sinks_len counts only when sinks_ptr was given: sinks_ptr None with sinks_len 32 stores a null
  // pointer and a length of 0.
  a.sinks_len = sinks_ptr ? sinks_len : 0;
  a.sliding_window = sliding_window;
  a.q_bias = opt(q_bias_ptr);
  a.k_bias = opt(k_bias_ptr);
  a.v_bias = opt(v_bias_ptr);
  a.o_bias = opt(o_bias_ptr);
  a.qk_norm_whole = qk_norm_whole;
  a.qk_norm_after_rope = qk_norm_after_rope;
  a.rope = rope;
  // Each call appends, so the graph's layer order is the order of these and the other add_decode
  // calls.
  add_decode_gqa_layer(s, a);
}
void set_decode_rope_impl(DecodeStore& s, SizedAddress cos_ptr, SizedAddress sin_ptr, uint64_t half_dim,
                          uint64_t max_seq) {
  // Empty tables (half_dim or max_seq 0) are never read.
  cos_ptr.get("cos_ptr", half_dim * max_seq);
  // Each table holds half_dim * max_seq values; half_dim 64 and max_seq 4096 give 262144 floats.
  // The get calls only check the addresses, and the raw values are passed on, so the host's tables
  // stay in use and must remain valid.
  sin_ptr.get("sin_ptr", half_dim * max_seq);
  set_decode_rope(s, cos_ptr.value, sin_ptr.value, half_dim, max_seq);
}
void add_decode_la_layer_impl(DecodeStore& s, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                              uint64_t in_proj_qkvz_wid, uint64_t in_proj_ba_wid, uint64_t out_proj_wid,
                              Address conv_weight_ptr, Address a_log_ptr, Address dt_bias_ptr,
                              Address norm_weight_ptr, uint64_t nk, uint64_t nv, uint64_t dk, uint64_t dv,
                              uint64_t hr, uint64_t kernel_dim, float scale) {
  // Unlike the GQA layer, these addresses carry no length and are read at the sizes the shape
  // implies. The docstring says the arrays are copied.
  LaLayerArgs a;
  a.input_norm_id = input_norm_id;
  a.post_attn_norm_id = post_attn_norm_id;
  a.in_proj_qkvz = in_proj_qkvz_wid;
  a.in_proj_ba = in_proj_ba_wid;
  a.out_proj = out_proj_wid;
  a.conv_weight = conv_weight_ptr.as<const float>();
  a.a_log = a_log_ptr.as<const float>();
  a.dt_bias = dt_bias_ptr.as<const float>();
  a.norm_weight = norm_weight_ptr.as<const float>();
  // LaShape takes nk, nv, dk, dv, hr and kernel_dim in that order, as the conv step below does.
  // For example, nk 16, nv 32, dk 128 and dv 128 give hr 2 and a conv_dim of 2*16*128 + 32*128 =
  // 8192.
  a.shape = LaShape{nk, nv, dk, dv, hr, kernel_dim};
  a.scale = scale;
  add_decode_la_layer(s, a);
}
void linear_attention_conv_impl(DecodeStore&, Address qkvz_ptr, Address ba_ptr, Address conv_state_ptr,
                                Address conv_weight_ptr, Address a_log_ptr, Address dt_bias_ptr, float scale,
                                Address q_out_ptr, Address k_out_ptr, Address v_out_ptr, Address z_out_ptr,
                                Address g_out_ptr, Address beta_out_ptr, uint64_t nk, uint64_t nv, uint64_t dk,
                                uint64_t dv, uint64_t hr, uint64_t kernel_dim) {
  require_avx2_fma();
  // A single convolution step on host buffers that does not touch the store. conv_state advances
  // in place and the six outputs are grouped in LaConvOut.
  linear_attention_conv(LaShape{nk, nv, dk, dv, hr, kernel_dim}, qkvz_ptr.as<const float>(), ba_ptr.as<const float>(),
                        conv_state_ptr.as(), conv_weight_ptr.as<const float>(), a_log_ptr.as<const float>(),
                        dt_bias_ptr.as<const float>(), scale,
                        LaConvOut{q_out_ptr.as(), k_out_ptr.as(), v_out_ptr.as(), z_out_ptr.as(), g_out_ptr.as(),
                                  beta_out_ptr.as()});
}
void linear_attention_recurrent_impl(DecodeStore&, Address state_ptr, Address q_ptr, Address k_ptr, Address v_ptr,
                                     Address g_ptr, Address beta_ptr, Address output_ptr, uint64_t nv, uint64_t dk,
                                     uint64_t dv) {
  require_avx2_fma();
  // state is updated in place, and output is overwritten with nv x dv values.
  linear_attention_recurrent_avx2(state_ptr.as(), q_ptr.as<const float>(), k_ptr.as<const float>(),
                                  v_ptr.as<const float>(), g_ptr.as<const float>(), beta_ptr.as<const float>(),
                                  output_ptr.as(), nv, dk, dv);
}
void add_decode_mla_layer_impl(DecodeStore& s, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                               uint64_t kv_a_proj_wid, uint64_t o_proj_wid, std::optional<uint64_t> q_proj_wid,
                               std::optional<uint64_t> q_a_proj_wid, std::optional<uint64_t> q_b_proj_wid,
                               SizedAddress w_kc_ptr, uint64_t w_kc_len, SizedAddress w_vc_ptr, uint64_t w_vc_len,
                               SizedAddress kv_a_norm_ptr, uint64_t kv_a_norm_len, SizedAddress q_a_norm_ptr,
                               uint64_t q_a_norm_len, SizedAddress rope_cos_ptr, SizedAddress rope_sin_ptr,
                               uint64_t rope_len,
                               uint64_t rope_max_seq, uint64_t num_heads, uint64_t kv_lora_rank, uint64_t qk_nope_dim,
                               uint64_t qk_rope_dim, uint64_t v_head_dim, float sm_scale) {
  (void)rope_len;  // accepted for the host's convenience; the table size follows from the shapes
  // w_kc and w_vc are bf16 values held as 16-bit integers, and each length is an element count.
  // For example, 16 heads x 128 x 512 gives 1048576.
  const uint16_t* w_kc = w_kc_ptr.get<const uint16_t>("w_kc_ptr", w_kc_len);
  const uint16_t* w_vc = w_vc_ptr.get<const uint16_t>("w_vc_ptr", w_vc_len);
  const float* kv_a_norm = kv_a_norm_ptr.get<const float>("kv_a_norm_ptr", kv_a_norm_len);
  const float* q_a_norm = q_a_norm_ptr.get<const float>("q_a_norm_ptr", q_a_norm_len);
  // The rope tables are checked for rope_max_seq * qk_rope_dim values each instead of rope_len;
  // with 4096 and 64 that is 262144.
  const float* rope_cos = rope_cos_ptr.get<const float>("rope_cos_ptr", rope_max_seq * qk_rope_dim);
  const float* rope_sin = rope_sin_ptr.get<const float>("rope_sin_ptr", rope_max_seq * qk_rope_dim);
  MlaLayerArgs a;
  a.input_norm_id = input_norm_id;
  a.post_attn_norm_id = post_attn_norm_id;
  a.kv_a_proj = kv_a_proj_wid;
  a.o_proj = o_proj_wid;
  // The query path is either q_proj alone or the q_a/q_b pair. All three pass through as optionals
  // for add_decode_mla_layer.
  a.q_proj = q_proj_wid;
  a.q_a_proj = q_a_proj_wid;
  a.q_b_proj = q_b_proj_wid;
  a.w_kc = w_kc;
  a.w_kc_len = w_kc_len;
  a.w_vc = w_vc;
  a.w_vc_len = w_vc_len;
  a.kv_a_norm = kv_a_norm;
  a.kv_a_norm_len = kv_a_norm_len;
  a.q_a_norm = q_a_norm;
  a.q_a_norm_len = q_a_norm_len;
  a.rope_cos = rope_cos;
  a.rope_sin = rope_sin;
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
  // Shared by moe_route and configure_decode, so both apply the same defaults and limits to
  // group-limited routing.
  GroupLimit g;
  // No n_group means one group, and no topk_group means all n_group groups stay eligible. So
  // None/None gives 1 and 1, and n_group 8 alone gives 8 and 8.
  g.n_group = n_group.value_or(1);
  g.topk_group = topk_group.value_or(g.n_group);
  // For example, n_group 8 with topk_group 4 passes, while topk_group 9, or n_group 0, raises
  // ValueError.
  if (g.n_group == 0 || g.topk_group == 0 || g.topk_group > g.n_group)
    throw value_error(fmt::format("n_group {} and topk_group {} must satisfy 1 <= topk_group <= n_group", g.n_group,
                                  g.topk_group));
  // A missing method name is passed on as an empty name, and group_score_for_method decides what
  // that selects.
  g.score = group_score_for_method(topk_method.value_or(""));
  return g;
}

void set_decode_layer_dense_impl(DecodeStore& s, uint64_t layer_idx, uint64_t gate_proj_wid, uint64_t up_proj_wid,
                                 uint64_t down_proj_wid) {
  // layer_idx names a layer already added; the docstring requires it to be below the number of
  // layers added.
  set_decode_layer_dense(s, layer_idx, gate_proj_wid, up_proj_wid, down_proj_wid);
}
void set_decode_layer_moe_impl(DecodeStore& s, uint64_t layer_idx, uint64_t route_id, uint64_t moe_layer_idx,
                               std::optional<uint64_t> shared_gate_up_wid, std::optional<uint64_t> shared_down_wid,
                               std::optional<uint64_t> shared_gate_wid) {
  // route_id refers to a router gate stored here, and moe_layer_idx to the experts of the store
  // given to set_moe_store; the shared expert ids are optional.
  set_decode_layer_moe(s, layer_idx, route_id, moe_layer_idx, shared_gate_up_wid, shared_down_wid, shared_gate_wid);
}
void moe_route_impl(DecodeStore& s, uint64_t route_id, Address hidden_ptr, Address topk_ids_out_ptr,
                    Address topk_weights_out_ptr, uint64_t topk, uint8_t scoring_func, bool norm_topk_prob,
                    std::optional<uint64_t> n_group, std::optional<uint64_t> topk_group,
                    std::optional<std::string> topk_method) {
  // topk expert ids are written as int32 and their weights as float, so each host buffer must hold
  // topk entries.
  moe_route(s, route_id, hidden_ptr.as<const float>(), topk_ids_out_ptr.as<int32_t>(),
            topk_weights_out_ptr.as<float>(),
            RouterSettings{topk, scoring_func, norm_topk_prob, group_limit(n_group, topk_group, topk_method)});
}
void fused_shared_expert_impl(DecodeStore& s, uint64_t gate_up_wid, uint64_t down_wid, Address input_ptr,
                              Address output_ptr) {
  require_avx2_fma();
  fused_shared_expert(s, gate_up_wid, down_wid, input_ptr.as<const float>(), output_ptr.as());
}
void configure_decode_impl(DecodeStore& s, uint64_t hidden_size, uint64_t num_layers, float eps,
                           uint64_t final_norm_id, uint64_t lm_head_wid, uint64_t vocab_size, uint64_t topk,
                           uint8_t scoring_func, bool norm_topk_prob, float routed_scaling_factor,
                           Address embedding_ptr, std::optional<uint64_t> n_group,
                           std::optional<uint64_t> topk_group, std::optional<std::string> topk_method) {
  // Only 0, 1 and 2 are known scoring functions. A value of 3 stops here with "Unknown
  // scoring_func: 3" before any graph is built.
  if (scoring_func > 2) throw value_error(fmt::format("Unknown scoring_func: {}", scoring_func));
  // group_limit runs while the arguments are formed, before configure_decode, so a bad group
  // setting leaves any earlier graph in place. The embedding address is passed as a raw value and
  // must stay valid.
  configure_decode(s, DecodeConfig{hidden_size, num_layers, eps, final_norm_id, lm_head_wid, vocab_size, topk,
                                   scoring_func, norm_topk_prob, routed_scaling_factor, embedding_ptr.value,
                                   group_limit(n_group, topk_group, topk_method)});
}
// Converts each slot to its raw address and keeps 0 as it is.
std::vector<uint64_t> slot_values(const std::vector<SlotAddress>& v) {
  std::vector<uint64_t> out;
  out.reserve(v.size());
  for (SlotAddress a : v) out.push_back(a.value);
  return out;
}
// None stays absent instead of becoming an empty list.
std::optional<std::vector<uint64_t>> slot_values(const std::optional<std::vector<SlotAddress>>& v) {
  if (!v) return std::nullopt;
  return slot_values(*v);
}
void set_decode_state_impl(DecodeStore& s, uint64_t seq_len, uint64_t kv_max_seq, std::vector<SlotAddress> kv_k_ptrs,
                           std::vector<SlotAddress> kv_v_ptrs, std::vector<SlotAddress> conv_state_ptrs,
                           std::vector<SlotAddress> recur_state_ptrs,
                           std::optional<std::vector<SlotAddress>> mla_ckv_ptrs,
                           std::optional<std::vector<SlotAddress>> mla_kpe_ptrs, std::string kv_dtype) {
  // The dtype name is parsed before any list is converted or the store is touched.
  const KvDtype dtype = parse_kv_dtype(kv_dtype);
  // A 0 slot is a layer without that cache; the decode step refuses one it needs.
  set_decode_state(s, seq_len, kv_max_seq, slot_values(kv_k_ptrs), slot_values(kv_v_ptrs),
                   slot_values(conv_state_ptrs), slot_values(recur_state_ptrs), slot_values(mla_ckv_ptrs),
                   slot_values(mla_kpe_ptrs), dtype);
}
// Sizes scratch for the layers added so far, so it follows the last add or set call and precedes
// decoding.
void finalize_decode_impl(DecodeStore& s) { finalize_decode(s); }
void decode_step_impl(DecodeStore& s, uint64_t token_id, uint64_t position, Address output_ptr) {
  // Writes vocab_size logits for token_id at position to output_ptr.
  decode_step(s, token_id, position, output_ptr.as());
}
void decode_batch_impl(DecodeStore& s, std::vector<uint64_t> token_ids, uint64_t start_position, Address output_ptr,
                       bool all_logits) {
  // The host's ids are copied into size_t, the element type decode_batch takes.
  std::vector<size_t> ids(token_ids.begin(), token_ids.end());
  // all_logits decides whether output_ptr receives one row of vocab_size logits or one row per
  // token.
  decode_batch(s, ids, start_position, output_ptr.as(), all_logits);
}

// Each method entry names one of these. S goes on the counters, the plain vector kernels and
// save_weights_cache. X goes on storing, matmul, layout changes, loading, graph setup, routing,
// and every decode or generation call.
constexpr Access S = Access::Shared;
constexpr Access X = Access::Exclusive;
using D = DecodeStore;

}  // namespace

// Registers CpuDecodeStore on the module, and false means a host error is pending. The method
// table is static so its entries outlive this call. set_moe_store, generate_batch and
// generate_loop come from decode_generation.
bool add_decode_store_type(PyObject* module) {
  static PyMethodDef methods[] = {
      method<D, store_weight_f32_impl, X>(
          "store_weight_f32",
          "store_weight_f32($self, data_ptr, rows, cols, num_bits)\n--\n\n"
          "Quantizes a matrix to grouped INT4 or INT8 and keeps it.\n\n"
          "data_ptr: non-zero address of rows x cols f32 values, row-major (read during the call only).\n"
          "rows: int, outputs N; cols: int, inputs K, a multiple of the store's group_size (and of 8 for INT4).\n"
          "num_bits: int, 4 or 8.\n"
          "Returns int: the new weight id (0, 1, 2, ... in storing order)."),
      method<D, store_norm_weight_impl, X>(
          "store_norm_weight",
          "store_norm_weight($self, data_ptr, size)\n--\n\nCopies a norm vector.\n\n"
          "data_ptr: non-zero address of size f32 values.\nsize: int.\n"
          "Returns int: the new norm id."),
      method<D, store_route_weight_impl, X>(
          "store_route_weight",
          "store_route_weight($self, data_ptr, num_experts, hidden_dim, bias_ptr=None, bias_len=0, "
          "e_score_corr_ptr=None, e_score_corr_len=0)\n--\n\n"
          "Copies an MoE router gate with its optional bias and score correction.\n\n"
          "data_ptr: non-zero address of num_experts x hidden_dim f32 values, row-major.\n"
          "num_experts, hidden_dim: int.\n"
          "bias_ptr: address or None, bias_len f32 values (kept when given and bias_len > 0).\n"
          "e_score_corr_ptr: address or None, e_score_corr_len f32 values, likewise.\n"
          "Returns int: the new route id."),
      method<D, matmul_impl, X>("matmul",
                                "matmul($self, weight_id, input_ptr, output_ptr)\n--\n\n"
                                "output[N] = W[N, K] . input[K] for one stored weight.\n\n"
                                "weight_id: int, from store_weight_f32.\n"
                                "input_ptr: non-zero address of K f32 values (quantized to INT16 internally).\n"
                                "output_ptr: non-zero address of N f32 values, overwritten.\n"
                                "Returns None."),
      method<D, matmul_batch_impl, X>(
          "matmul_batch",
          "matmul_batch($self, weight_ids, input_ptr, output_ptrs)\n--\n\n"
          "One input against several stored weights of equal K; the input is quantized once.\n\n"
          "weight_ids: sequence of int.\n"
          "input_ptr: address of K f32 values, non-zero unless weight_ids is empty.\n"
          "output_ptrs: sequence of non-zero addresses, output i receives N_i f32 values of weight_ids[i].\n"
          "Returns None."),
      method<D, weight_bytes_impl, S>(
          "weight_bytes", "weight_bytes($self, weight_id)\n--\n\nByte size of the stored weight weight_id (int)."),
      method<D, num_weights_impl, S>("num_weights", "num_weights($self)\n--\n\nNumber of stored weights (int)."),
      method<D, total_bytes_impl, S>(
          "total_bytes",
          "total_bytes($self)\n--\n\nBytes of all stored weights and router gates, norms excluded (int)."),
      method<D, num_route_weights_impl, S>("num_route_weights",
                                           "num_route_weights($self)\n--\n\nNumber of stored router gates (int)."),
      method<D, repack_to_tiled_impl, X>(
          "repack_to_tiled",
          "repack_to_tiled($self)\n--\n\nRearranges the stored weights into 256-column tiles. Returns None."),
      method<D, consolidate_weights_mmap_impl, X>(
          "consolidate_weights_mmap",
          "consolidate_weights_mmap($self)\n--\n\nMoves all weight data into two huge-page mapped regions. "
          "Returns None."),
      method<D, load_weights_cache_impl, X>(
          "load_weights_cache",
          "load_weights_cache($self, model_dir, file_name, settings)\n--\n\n"
          "Fills this empty store from the decode weights cache file_name beside model_dir's expert caches, "
          "when its header (config hash, the shards' names, sizes and times, group size and settings, an int "
          "below 2^64 the host derives from what it stores) and checksums match. A cache that does not load "
          "is removed and the store stays empty.\n"
          "Returns (loaded: bool, path: str, why_not: str, host_text: str, host_data: bytes): why_not says why "
          "a cache that was there did not load (empty otherwise); the last two as saved."),
      method<D, save_weights_cache_impl, S>(
          "save_weights_cache",
          "save_weights_cache($self, model_dir, file_name, settings, host_text, host_data)\n--\n\n"
          "Writes every stored weight (as it is now, tiled or not), norm and router gate, with the host's "
          "host_text (str) and host_data (bytes), to the decode weights cache file_name beside model_dir's "
          "expert caches, keyed by settings (int below 2^64): a per-process temporary, checksums, then a "
          "rename. Raises RuntimeError when it cannot be written. Returns None."),
      method<D, rmsnorm_impl, S>("rmsnorm",
                                 "rmsnorm($self, input_ptr, weight_ptr, eps, output_ptr, size)\n--\n\n"
                                 "output = input / sqrt(mean(input^2) + eps) * weight.\n\n"
                                 "input_ptr, weight_ptr: non-zero addresses of size f32 values.\n"
                                 "eps: float.\noutput_ptr: non-zero address of size f32 values (may be input).\n"
                                 "size: int.\nReturns None."),
      method<D, silu_mul_impl, S>("silu_mul",
                                  "silu_mul($self, gate_ptr, up_ptr, output_ptr, size)\n--\n\n"
                                  "output = silu(gate) * up, exact SiLU.\n\n"
                                  "gate_ptr, up_ptr, output_ptr: non-zero addresses of size f32 values.\n"
                                  "size: int.\nReturns None."),
      method<D, fused_add_rmsnorm_impl, S>(
          "fused_add_rmsnorm",
          "fused_add_rmsnorm($self, hidden_ptr, residual_ptr, weight_ptr, eps, size, first_call)\n--\n\n"
          "residual += hidden (residual = hidden when first_call); hidden = rmsnorm(residual), both in place.\n\n"
          "hidden_ptr, residual_ptr, weight_ptr: non-zero addresses of size f32 values.\n"
          "eps: float; size: int; first_call: bool.\nReturns None."),
      method<D, fused_add_rmsnorm_id_impl, S>(
          "fused_add_rmsnorm_id",
          "fused_add_rmsnorm_id($self, hidden_ptr, residual_ptr, norm_id, eps, size, first_call)\n--\n\n"
          "fused_add_rmsnorm with the weight taken from a stored norm vector.\n\n"
          "hidden_ptr, residual_ptr: non-zero addresses of size f32 values.\n"
          "norm_id: int, from store_norm_weight; eps: float; size: int; first_call: bool.\nReturns None."),
      method<D, gated_rmsnorm_silu_impl, S>(
          "gated_rmsnorm_silu",
          "gated_rmsnorm_silu($self, x_ptr, z_ptr, norm_weight_ptr, output_ptr, eps, nv, dv)\n--\n\n"
          "Per-head RMS norm of x times silu(z), nv heads of dv values each.\n\n"
          "x_ptr, z_ptr, output_ptr: non-zero addresses of nv x dv f32 values.\n"
          "norm_weight_ptr: non-zero address of dv f32 values.\n"
          "eps: float; nv, dv: int.\nReturns None."),
      method<D, add_decode_gqa_layer_impl, X>(
          "add_decode_gqa_layer",
          "add_decode_gqa_layer($self, input_norm_id, post_attn_norm_id, q_proj_wid, k_proj_wid, v_proj_wid, "
          "o_proj_wid, q_norm_ptr, q_norm_len, k_norm_ptr, k_norm_len, gated, num_heads, num_kv_heads, head_dim, "
          "sm_scale, sinks_ptr=None, sinks_len=0, sliding_window=0, q_bias_ptr=None, k_bias_ptr=None, "
          "v_bias_ptr=None, o_bias_ptr=None, qk_norm_whole=False, qk_norm_after_rope=False, rope=True)\n--\n\n"
          "Appends a grouped-query attention layer to the decode graph.\n\n"
          "input_norm_id, post_attn_norm_id: int, norm ids (before attention, before the MLP).\n"
          "q_proj_wid, k_proj_wid, v_proj_wid, o_proj_wid: int, weight ids of the projections.\n"
          "q_norm_ptr, q_norm_len: address and count of f32 per-head query norm weights (len 0: no norm, the "
          "address may then be 0); likewise k_norm_ptr, k_norm_len.\n"
          "gated: bool, the query projection also carries an output gate per head.\n"
          "num_heads, num_kv_heads, head_dim: int; sm_scale: float, usually 1/sqrt(head_dim).\n"
          "sinks_ptr, sinks_len: address of num_heads f32 attention-sink logits and their count (None or length 0: none; 0 with a length is refused).\n"
          "sliding_window: int, attend to the last sliding_window positions only (0: the whole cache).\n"
          "q_bias_ptr, k_bias_ptr, v_bias_ptr, o_bias_ptr: addresses of f32 projection biases, one per output row "
          "of the projection (None: no bias).\n"
          "qk_norm_whole: bool, the q/k norms are one RMS norm over the whole projection (q_norm_len num_heads x "
          "head_dim, k_norm_len num_kv_heads x head_dim), not one per head.\n"
          "qk_norm_after_rope: bool, the q/k norms apply to the rotated query and key.\n"
          "rope: bool, rotate the query and key by the rotary tables (False: a layer without rotary positions).\n"
          "Returns None."),
      method<D, set_decode_rope_impl, X>(
          "set_decode_rope",
          "set_decode_rope($self, cos_ptr, sin_ptr, half_dim, max_seq)\n--\n\n"
          "Attaches the host's rotary tables for every GQA layer; they are not copied and must stay valid.\n\n"
          "cos_ptr, sin_ptr: addresses of max_seq x half_dim f32 values, row p for position p (non-zero unless "
          "half_dim or max_seq is 0).\nhalf_dim, max_seq: int.\nReturns None."),
      method<D, add_decode_la_layer_impl, X>(
          "add_decode_la_layer",
          "add_decode_la_layer($self, input_norm_id, post_attn_norm_id, in_proj_qkvz_wid, in_proj_ba_wid, "
          "out_proj_wid, conv_weight_ptr, a_log_ptr, dt_bias_ptr, norm_weight_ptr, nk, nv, dk, dv, hr, kernel_dim, "
          "scale)\n--\n\nAppends a linear-attention (Gated DeltaNet) layer to the decode graph; arrays are copied."
          "\n\n"
          "input_norm_id, post_attn_norm_id: int, norm ids.\n"
          "in_proj_qkvz_wid, in_proj_ba_wid, out_proj_wid: int, weight ids of the projections.\n"
          "conv_weight_ptr: non-zero address of conv_dim x kernel_dim f32 values, conv_dim = 2*nk*dk + nv*dv.\n"
          "a_log_ptr, dt_bias_ptr: non-zero addresses of nv f32 values each.\n"
          "norm_weight_ptr: non-zero address of nv x dv f32 values.\n"
          "nk, nv: key / value heads; dk, dv: their dimensions; hr = nv / nk; kernel_dim: convolution width.\n"
          "scale: float, query scale.\nReturns None."),
      method<D, linear_attention_conv_impl, S>(
          "linear_attention_conv",
          "linear_attention_conv($self, qkvz_ptr, ba_ptr, conv_state_ptr, conv_weight_ptr, a_log_ptr, dt_bias_ptr, "
          "scale, q_out_ptr, k_out_ptr, v_out_ptr, z_out_ptr, g_out_ptr, beta_out_ptr, nk, nv, dk, dv, hr, "
          "kernel_dim)\n--\n\nOne convolution step of a linear-attention layer; every address non-zero, f32.\n\n"
          "qkvz_ptr: nk groups of 2*dk + 2*hr*dv values; ba_ptr: nk groups of 2*hr values.\n"
          "conv_state_ptr: conv_dim x kernel_dim values, updated in place; conv_weight_ptr: the same shape.\n"
          "a_log_ptr, dt_bias_ptr: nv values each.\n"
          "scale: float, query scale; nk, nv, dk, dv, hr, kernel_dim: int, as in add_decode_la_layer.\n"
          "Writes q_out_ptr (nv x dk), k_out_ptr (nv x dk), v_out_ptr (nv x dv), z_out_ptr (nv x dv), g_out_ptr "
          "(nv) and beta_out_ptr (nv).\n"
          "Returns None."),
      method<D, linear_attention_recurrent_impl, S>(
          "linear_attention_recurrent",
          "linear_attention_recurrent($self, state_ptr, q_ptr, k_ptr, v_ptr, g_ptr, beta_ptr, output_ptr, nv, dk, "
          "dv)\n--\n\nOne gated delta-rule recurrent step; every address non-zero, f32.\n\n"
          "state_ptr: nv x dk x dv values, updated in place.\n"
          "q_ptr, k_ptr: nv x dk values; v_ptr: nv x dv values; g_ptr, beta_ptr: nv values.\n"
          "output_ptr: nv x dv values, overwritten.\nReturns None."),
      method<D, add_decode_mla_layer_impl, X>(
          "add_decode_mla_layer",
          "add_decode_mla_layer($self, input_norm_id, post_attn_norm_id, kv_a_proj_wid, o_proj_wid, q_proj_wid, "
          "q_a_proj_wid, q_b_proj_wid, w_kc_ptr, w_kc_len, w_vc_ptr, w_vc_len, kv_a_norm_ptr, kv_a_norm_len, "
          "q_a_norm_ptr, q_a_norm_len, rope_cos_ptr, rope_sin_ptr, rope_len, rope_max_seq, num_heads, kv_lora_rank, "
          "qk_nope_dim, qk_rope_dim, v_head_dim, sm_scale)\n--\n\n"
          "Appends a multi-head latent attention layer to the decode graph; arrays are copied.\n\n"
          "input_norm_id, post_attn_norm_id: int, norm ids; kv_a_proj_wid, o_proj_wid: int, weight ids.\n"
          "q_proj_wid, q_a_proj_wid, q_b_proj_wid: int or None (direct query projection, or the low-rank pair).\n"
          "w_kc_ptr, w_kc_len: bf16 num_heads x qk_nope_dim x kv_lora_rank and its element count; "
          "w_vc_ptr, w_vc_len: bf16 num_heads x v_head_dim x kv_lora_rank.\n"
          "kv_a_norm_ptr, kv_a_norm_len / q_a_norm_ptr, q_a_norm_len: f32 norm weights and counts (len 0: none).\n"
          "rope_cos_ptr, rope_sin_ptr: f32 rope_max_seq x qk_rope_dim/2 tables; rope_len is not used.\n"
          "num_heads, kv_lora_rank, qk_nope_dim, qk_rope_dim, v_head_dim: int, shapes; sm_scale: float.\n"
          "An address may be 0 only where its length is 0.\nReturns None."),
      method<D, set_decode_layer_dense_impl, X>(
          "set_decode_layer_dense",
          "set_decode_layer_dense($self, layer_idx, gate_proj_wid, up_proj_wid, down_proj_wid)\n--\n\n"
          "Make layer layer_idx (int, below the layers added) a dense gated MLP: weight ids (int) gate_proj_wid and "
          "up_proj_wid [I x H], down_proj_wid [H x I]. Returns None."),
      method<D, set_decode_layer_moe_impl, X>(
          "set_decode_layer_moe",
          "set_decode_layer_moe($self, layer_idx, route_id, moe_layer_idx, shared_gate_up_wid=None, "
          "shared_down_wid=None, shared_gate_wid=None)\n--\n\n"
          "Make layer layer_idx (int) an MoE layer: router gate route_id (int), experts of MoE layer moe_layer_idx "
          "(int) of the store given to set_moe_store; optional shared expert weight ids (int or None): "
          "shared_gate_up_wid [2I x H] (gate rows first), shared_down_wid [H x I], and shared_gate_wid, a one-row "
          "sigmoid gate [1 x H]. Returns None."),
      method<D, set_moe_store_impl, X>(
          "set_moe_store",
          "set_moe_store($self, engine)\n--\n\n"
          "Borrow the expert store of a loaded ZelmorEngine (shared, the engine keeps its own) and build the "
          "expert scratch for the graph's topk. Returns None."),
      method<D, moe_route_impl, X>(
          "moe_route",
          "moe_route($self, route_id, hidden_ptr, topk_ids_out_ptr, topk_weights_out_ptr, topk, scoring_func, "
          "norm_topk_prob, n_group=None, topk_group=None, topk_method=None)\n--\n\n"
          "Route one hidden vector with router gate route_id (int). hidden_ptr: non-zero address of hidden_dim f32 values; "
          "writes topk (int) i32 expert ids to topk_ids_out_ptr and topk f32 weights to topk_weights_out_ptr. "
          "scoring_func (int): 0 sigmoid, 1 softmax, 2 top-k then softmax; norm_topk_prob (bool). Optional "
          "group-limited choice: n_group, topk_group (int or None) and topk_method (str or None: 'noaux_tc' sums "
          "a group's two best, 'group_limited_greedy' takes its best). Returns None."),
      method<D, fused_shared_expert_impl, X>(
          "fused_shared_expert",
          "fused_shared_expert($self, gate_up_wid, down_wid, input_ptr, output_ptr)\n--\n\n"
          "output = down . (silu(gate) * up) with gate, up the halves of gate_up . input, for the weight ids "
          "gate_up_wid [2I x K] (gate rows first) and down_wid [N x I] (int). input_ptr: K f32 values; "
          "output_ptr: N f32 values. Returns None."),
      method<D, configure_decode_impl, X>(
          "configure_decode",
          "configure_decode($self, hidden_size, num_layers, eps, final_norm_id, lm_head_wid, vocab_size, topk, "
          "scoring_func, norm_topk_prob, routed_scaling_factor, embedding_ptr, n_group=None, topk_group=None, "
          "topk_method=None)\n--\n\n"
          "Create the decode graph (replacing any earlier one). Ints: hidden_size H, num_layers, final_norm_id, "
          "lm_head_wid (vocab_size rows), vocab_size, topk, scoring_func (0, 1, 2); floats: eps, "
          "routed_scaling_factor; norm_topk_prob (bool); embedding_ptr: non-zero address of the f32 embedding table, "
          "[vocab_size][H] row-major, kept valid by the host. Optional group-limited routing as in moe_route: "
          "n_group, topk_group (int or None), topk_method (str or None). "
          "Reads ZELMOR_CPU_DECODE_TIMING and ZELMOR_TIMING_INTERVAL. Returns None."),
      method<D, set_decode_state_impl, X>(
          "set_decode_state",
          "set_decode_state($self, seq_len, kv_max_seq, kv_k_ptrs, kv_v_ptrs, conv_state_ptrs, recur_state_ptrs, "
          "mla_ckv_ptrs=None, mla_kpe_ptrs=None, kv_dtype='f32')\n--\n\n"
          "Point the graph at one request's caches: seq_len, kv_max_seq (int); lists of one address (int) per "
          "layer: kv_k_ptrs, kv_v_ptrs GQA caches [kv_max_seq][nkv][hd]; conv_state_ptrs, recur_state_ptrs "
          "linear-attention f32 states conv [conv_dim][kd] and recurrent [nv][dk][dv]; mla_ckv_ptrs, "
          "mla_kpe_ptrs (or None) MLA caches [kv_max_seq][kv_lora_rank] and [kv_max_seq][qk_rope_dim] (0 "
          "for layers of another kind). kv_dtype: element type of the GQA and MLA caches, 'f32', 'bf16' or "
          "'f16' (2-byte elements; rows are rounded to nearest even when written). Returns None."),
      method<D, finalize_decode_impl, X>(
          "finalize_decode",
          "finalize_decode($self)\n--\n\nSize every scratch buffer for the layers added. Returns None."),
      method<D, decode_step_impl, X>(
          "decode_step",
          "decode_step($self, token_id, position, output_ptr)\n--\n\n"
          "Run the whole model for token_id (int, below vocab_size) at position (int, below kv_max_seq); writes "
          "vocab_size f32 logits to output_ptr. Returns None."),
      method<D, decode_batch_impl, X>(
          "decode_batch",
          "decode_batch($self, token_ids, start_position, output_ptr, all_logits=False)\n--\n\n"
          "Run the whole model for a prompt: token_ids (list of int, each below vocab_size, not empty) at "
          "positions start_position (int), start_position + 1, ... (the last below kv_max_seq), in blocks of up "
          "to 64 tokens whose projections read each weight once per block; the caches and states advance as "
          "that many decode_step calls would advance them, and the logits are bit-identical to theirs. "
          "output_ptr: non-zero address of vocab_size f32 values receiving the last token's logits, or, with "
          "all_logits (bool) True, of len(token_ids) x vocab_size values receiving every token's. Returns None."),
      method<D, generate_batch_impl, X>(
          "generate_batch",
          "generate_batch($self, first_token, start_position, max_tokens, temperature, top_k, top_p, stop_ids, "
          "seed=None, min_p=0.0, repeat_penalty=1.0, penalty_ids=None)"
          "\n--\n\n"
          "Decode and sample up to max_tokens (int) tokens from first_token (int) at start_position (int); "
          "temperature (float >= 0; 0 is greedy), top_p (float), top_k (int, 0 = all), stop_ids (list of int); "
          "seed (int; None: from the clock), min_p (float in [0, 1]: drop tokens below min_p times the top "
          "probability), repeat_penalty (float > 0; 1 is off) over the last 64 tokens, starting from penalty_ids "
          "(list of int, the prompt's tail). Returns the list of generated ids (int), a stop id last when one "
          "ended it."),
      method<D, generate_loop_impl, X>(
          "generate_loop",
          "generate_loop($self, first_token, start_position, max_tokens, temperature, top_k, top_p, stop_ids, "
          "tokenizer_path, callback, seed=None, min_p=0.0, repeat_penalty=1.0, penalty_ids=None)\n--\n\n"
          "As generate_batch (first_token, start_position, max_tokens, temperature, top_k, top_p, stop_ids, seed, "
          "min_p, repeat_penalty, penalty_ids), and "
          "after each token calls callback(token_id: int, text: str, finish_reason: "
          "'stop', 'length' or None) with the token's text from the tokenizer.json at tokenizer_path (str; "
          "special tokens skipped, a character split over tokens is sent whole with its last token). Returns the "
          "number of tokens generated (int)."),
      {nullptr, nullptr, 0, nullptr},
  };
  // The method wrappers report failures through the host's error indicator, so one check after the
  // table covers every entry.
  if (PyErr_Occurred()) return false;
  // make_decode_store is the constructor. The docstring gives its defaults: group_size 128,
  // parallel True and norm_bias_one False.
  return add_type<DecodeStore, make_decode_store>(
      module, "zelmor.CpuDecodeStore",
      "CpuDecodeStore(group_size=128, parallel=True, norm_bias_one=False)\n--\n\n"
      "CPU decode weight store — holds quantized non-MoE weights for fast matmul.",
      methods);
}

}  // namespace zelmor::host
