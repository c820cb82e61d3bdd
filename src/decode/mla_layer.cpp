// Multi-head latent attention layer in absorbed form: registration (bf16
// up-projections widened, rotary tables copied) and one decode step.
#include <cmath>
#include <cstring>
#include <limits>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/decode_layers.hpp"
#include "decode/layer_support.hpp"

namespace zelmor {

// Validates the sizes, copies every array the caller passes into the layer so the caller's buffers
// may go away afterwards, and appends the layer to the graph.
void add_decode_mla_layer(DecodeStore& s, const MlaLayerArgs& a) {
  DecodeGraph& g = require_graph(s);
  const size_t nh = a.num_heads, rank = a.kv_lora_rank;
  // The step reads exactly these sizes; a short array would be read past its end.
  if (a.w_kc_len != nh * a.qk_nope_dim * rank)
    throw value_error(fmt::format("w_kc_len {} must equal num_heads x qk_nope_dim x kv_lora_rank = {}", a.w_kc_len,
                                  nh * a.qk_nope_dim * rank));
  // The value up-projection is sized the same way, num_heads x v_head_dim rows of kv_lora_rank
  // values.
  if (a.w_vc_len != nh * a.v_head_dim * rank)
    throw value_error(fmt::format("w_vc_len {} must equal num_heads x v_head_dim x kv_lora_rank = {}", a.w_vc_len,
                                  nh * a.v_head_dim * rank));
  if (a.kv_a_norm_len < rank)
    throw value_error(fmt::format("kv_a_norm_len {} is below kv_lora_rank {}", a.kv_a_norm_len, rank));
  // The AVX2 MLA kernels process only whole 8-lane blocks of the latent, so a rank that is not a
  // multiple of 8 would leave values untouched.
  if (rank == 0 || rank % 8 != 0)
    throw value_error(fmt::format("kv_lora_rank {} must be a positive multiple of 8", rank));
  // The interleaved rotary embedding rotates value pairs, so the dimension must be even. The step
  // asserts the same 256 bound again.
  if (a.qk_rope_dim % 2 != 0 || a.qk_rope_dim > 256)
    throw value_error(fmt::format("qk_rope_dim {} must be even and at most 256", a.qk_rope_dim));

  MlaAttention m;
  m.q_proj = a.q_proj;
  m.q_a_proj = a.q_a_proj;
  m.q_b_proj = a.q_b_proj;
  // A zero length leaves the optional empty, and the step then skips normalising the low-rank
  // query.
  if (a.q_a_norm_len > 0) m.q_a_norm.emplace(a.q_a_norm, a.q_a_norm + a.q_a_norm_len);
  m.kv_a_proj = a.kv_a_proj;
  m.o_proj = a.o_proj;
  m.kv_a_norm.assign(a.kv_a_norm, a.kv_a_norm + a.kv_a_norm_len);
  m.w_kc.resize(a.w_kc_len);
  // The bf16 values are widened to f32 once at registration. The step kernels then read plain
  // floats, at 4 bytes per value.
  for (size_t i = 0; i < a.w_kc_len; ++i) m.w_kc[i] = bf16_to_f32(a.w_kc[i]);
  m.w_vc.resize(a.w_vc_len);
  for (size_t i = 0; i < a.w_vc_len; ++i) m.w_vc[i] = bf16_to_f32(a.w_vc[i]);
  // Each rotary table has rope_max_seq rows of qk_rope_dim/2 values. For example, 256 rows with a
  // rope dimension of 64 means 256 x 32 = 8192 floats per table.
  const size_t table = a.rope_max_seq * (a.qk_rope_dim / 2);
  m.rope_cos.assign(a.rope_cos, a.rope_cos + table);
  m.rope_sin.assign(a.rope_sin, a.rope_sin + table);
  m.rope_max_seq = a.rope_max_seq;
  m.num_heads = nh;
  m.kv_lora_rank = rank;
  m.qk_nope_dim = a.qk_nope_dim;
  m.qk_rope_dim = a.qk_rope_dim;
  m.v_head_dim = a.v_head_dim;
  m.sm_scale = a.sm_scale;
  // The layer's index for mla_layer_step is its position in g.layers.
  g.layers.push_back(DecodeLayer{a.input_norm_id, a.post_attn_norm_id, std::move(m)});
}

void mla_layer_step(const DecodeStore& s, DecodeGraph& g, size_t layer, size_t position) {
  ZELMOR_ASSERT(layer < g.layers.size());
  // std::get throws std::bad_variant_access if this layer holds another attention type.
  const auto& a = std::get<MlaAttention>(g.layers[layer].attn);
  const size_t H = g.hidden_size, nh = a.num_heads, rank = a.kv_lora_rank, nope = a.qk_nope_dim,
               rope = a.qk_rope_dim, vhd = a.v_head_dim;
  // Each head's query row holds its nope part first and its rope part right after it.
  const size_t q_stride = nope + rope;
  ZELMOR_ASSERT(rope <= 256 && rope % 2 == 0);
  auto& sc = g.scratch;
  // kv receives the kv_a_proj output, which is the compressed latent (rank values) followed by the
  // rope key (rope values).
  std::span<float> kv = layer::slice(sc.mla_kv, rank + rope, "mla_kv");
  std::span<float> ckv = layer::slice(sc.mla_ckv, rank, "mla_ckv");
  std::span<float> q = layer::slice(sc.mla_q, nh * q_stride, "mla_q");
  std::span<float> q_abs = layer::slice(sc.mla_q_abs, nh * rank, "mla_q_abs");
  std::span<float> context = layer::slice(sc.mla_context, nh * rank, "mla_context");
  std::span<float> v_out = layer::slice(sc.mla_v_out, nh * vhd, "mla_v_out");
  {
    TimerScope t(g.timing, Timer::MlaProj);
    // The projections read the quantized activations, so hidden is quantized before them, just as
    // q_low is before q_b_proj.
    layer::quantize(g, std::span<const float>(g.hidden).first(H));
    std::span<float> q_low;
    if (a.q_proj) {
      // Direct path: one batched call produces both the latent and the full query.
      layer::project_many(s, g, {{a.kv_a_proj, kv}, {*a.q_proj, q}}, H);
    } else {
      ZELMOR_ASSERT_MSG(a.q_a_proj.has_value(), "MLA layer {} has neither q_proj nor q_a_proj", layer);
      ZELMOR_ASSERT_MSG(a.q_b_proj.has_value(), "MLA layer {} has q_a_proj without q_b_proj", layer);
      // The low-rank query is as long as q_a_proj has output rows.
      q_low = layer::slice(sc.mla_q_low, weight_at(s, *a.q_a_proj).rows, "mla_q_low");
      // Low-rank path: the kv latent and the low-rank query come from one batched call, and
      // q_b_proj follows after normalisation.
      layer::project_many(s, g, {{a.kv_a_proj, kv}, {*a.q_a_proj, q_low}}, H);
    }
    // The latent is normalised in its own buffer, so kv keeps the rope key untouched right after
    // it.
    std::memcpy(ckv.data(), kv.data(), rank * sizeof(float));
    ZELMOR_ASSERT(a.kv_a_norm.size() >= rank);
    layer::latent_norm(ckv.data(), rank, a.kv_a_norm.data(), g.eps);
    if (!a.q_proj) {
      const size_t r = q_low.size();
      if (a.q_a_norm) {
        ZELMOR_ASSERT(a.q_a_norm->size() >= r);
        layer::latent_norm(q_low.data(), r, a.q_a_norm->data(), g.eps);
      }
      // q_b_proj reads quantized activations, so q_low is quantized first. This replaces the
      // quantized hidden state, which was already used by the batched projection above.
      layer::quantize(g, q_low);
      layer::project(s, g, *a.q_b_proj, r, q);
    }
  }
  // kpe points at the rope part of kv, and it is rotated in place.
  float* kpe = kv.data() + rank;
  {
    TimerScope t(g.timing, Timer::MlaRope);
    ZELMOR_ASSERT_MSG(position < a.rope_max_seq, "position {} beyond the MLA rotary tables ({} rows)", position,
                      a.rope_max_seq);
    const size_t half = rope / 2;
    // The table row is the position. For example, position 5 with rope 64 gives half = 32 and
    // starts at offset 160.
    const float* c = a.rope_cos.data() + position * half;
    const float* sn = a.rope_sin.data() + position * half;
    layer::rope_interleaved(kpe, rope, c, sn);
    // The same cos/sin row rotates the shared key and each head's query rope part, which starts
    // nope values into the head's row.
    for (size_t h = 0; h < nh; ++h) layer::rope_interleaved(q.data() + h * q_stride + nope, rope, c, sn);
    // The absorbed query uses only the nope part of each head, so its place after the rotation
    // does not change it.
    mla_absorb_wkc_avx2(q.data(), a.w_kc.data(), q_abs.data(), nh, nope, rank, q_stride);
  }
  ZELMOR_ASSERT_MSG(position < g.kv_max_seq, "position {} not below kv_max_seq {}", position, g.kv_max_seq);
  void* ckv_cache = layer::host_ptr<void>(layer::layer_addr(g.mla_ckv_ptrs, layer, "mla_ckv"));
  void* kpe_cache = layer::host_ptr<void>(layer::layer_addr(g.mla_kpe_ptrs, layer, "mla_kpe"));
  // Both cache rows for this position are written before attention, so the current token takes
  // part in its own scores.
  kv_store_row(ckv_cache, g.kv_dtype, position * rank, ckv.data(), rank);
  kv_store_row(kpe_cache, g.kv_dtype, position * rope, kpe, rope);
  {
    TimerScope t(g.timing, Timer::MlaAttn);
    // Cache rows 0..position are attended, so seq_len is position + 1.
    const size_t seq_len = position + 1;
    std::span<float> scores = layer::slice(sc.mla_scores, nh * seq_len, "mla_scores");
    for (size_t h = 0; h < nh; ++h) {
      // Each head gets its rope query against the rope-key cache and its absorbed query against
      // the latent cache. It has its own score row of seq_len floats and its own rank-sized
      // context slot.
      mla_head_attend(q.data() + h * q_stride + nope, q_abs.data() + h * rank, {kpe_cache, g.kv_dtype},
                      {ckv_cache, g.kv_dtype}, seq_len, rope, rank, a.sm_scale, scores.data() + h * seq_len,
                      context.data() + h * rank);
    }
  }
  {
    TimerScope t(g.timing, Timer::MlaOProj);
    // The per-head latent contexts are projected to v_head_dim values each. o_proj then overwrites
    // the first H values of hidden with the layer's attention output.
    mla_project_wvc_avx2(a.w_vc.data(), context.data(), v_out.data(), nh, vhd, rank);
    layer::quantize(g, v_out);
    layer::project(s, g, a.o_proj, nh * vhd, std::span<float>(g.hidden).first(H));
  }
}

}  // namespace zelmor
