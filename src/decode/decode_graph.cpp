// Building and sizing the decode graph record.
#include "decode/decode_graph.hpp"

#include <algorithm>

#include "common/fault.hpp"
#include "decode/decode_store.hpp"

namespace zelmor {

std::unique_ptr<DecodeGraph> new_decode_graph(const DecodeStore& s, size_t hidden_size, size_t num_layers, float eps) {
  auto g = std::make_unique<DecodeGraph>();
  g->layers.reserve(num_layers);
  for (auto* list : {&g->kv_k_ptrs, &g->kv_v_ptrs, &g->conv_state_ptrs, &g->recur_state_ptrs, &g->mla_ckv_ptrs,
                     &g->mla_kpe_ptrs})
    list->assign(num_layers, 0);
  g->hidden.assign(hidden_size, 0.0f);
  g->residual.assign(hidden_size, 0.0f);
  g->hidden_size = hidden_size;
  g->configured_layers = num_layers;
  g->eps = eps;
  g->group_size = s.group_size;
  g->parallel = s.parallel;
  return g;
}

DecodeGraph& require_graph(DecodeStore& s) {
  if (!s.graph) throw runtime_error("Call configure_decode first");
  return *s.graph;
}

namespace {

// Grows v to at least n elements (never fewer than one) and never shrinks it; a grow reassigns the
// whole vector to zeros, so earlier contents are lost. For example, n = 0 still leaves one
// element.
void at_least(std::vector<float>& v, size_t n) {
  n = std::max<size_t>(n, 1);
  if (v.size() < n) v.assign(n, 0.0f);
}

size_t rows_of(const DecodeStore& s, size_t wid) { return weight_at(s, wid).rows; }
size_t cols_of(const DecodeStore& s, size_t wid) { return weight_at(s, wid).cols; }

}  // namespace

void size_attention_scratch(const DecodeStore& s, DecodeGraph& g) {
  AttentionScratch& sc = g.scratch;
  size_t max_k = 0;
  // max_k tracks the largest column count of any attention projection weight, which is the longest
  // input row that act_int16 must hold.
  auto k_of = [&](size_t wid) { max_k = std::max(max_k, cols_of(s, wid)); };
  for (const DecodeLayer& layer : g.layers) {
    if (const auto* a = std::get_if<GqaAttention>(&layer.attn)) {
      for (size_t w : {a->q_proj, a->k_proj, a->v_proj, a->o_proj}) k_of(w);
      const size_t q = a->num_heads * a->head_dim;
      // A gated GQA query projection yields twice the query width, e.g. 32 heads x 128 = 4096
      // values, or 8192 when gated.
      at_least(sc.gqa_q, a->gated ? 2 * q : q);
      at_least(sc.gqa_k, a->num_kv_heads * a->head_dim);
      at_least(sc.gqa_v, a->num_kv_heads * a->head_dim);
      at_least(sc.gqa_gate_out, q);
    } else if (const auto* a = std::get_if<LinearAttention>(&layer.attn)) {
      for (size_t w : {a->in_proj_qkvz, a->in_proj_ba, a->out_proj}) k_of(w);
      at_least(sc.la_qkvz, rows_of(s, a->in_proj_qkvz));
      at_least(sc.la_ba, rows_of(s, a->in_proj_ba));
      at_least(sc.la_mixed, a->conv_dim);
      for (auto* v : {&sc.la_q, &sc.la_k}) at_least(*v, a->nv * a->dk);
      for (auto* v : {&sc.la_v, &sc.la_z, &sc.la_recur_out, &sc.la_gated_out}) at_least(*v, a->nv * a->dv);
      for (auto* v : {&sc.la_b, &sc.la_a, &sc.la_g, &sc.la_beta}) at_least(*v, a->nv);
    } else if (const auto* a = std::get_if<MlaAttention>(&layer.attn)) {
      // The required MLA weight ids are wrapped in optional so one loop covers them with the
      // optional q projections; absent ones are skipped.
      for (auto w : {std::optional<size_t>(a->kv_a_proj), std::optional<size_t>(a->o_proj), a->q_proj, a->q_a_proj,
                     a->q_b_proj})
        if (w) k_of(*w);
      at_least(sc.mla_kv, a->kv_lora_rank + a->qk_rope_dim);
      at_least(sc.mla_ckv, a->kv_lora_rank);
      at_least(sc.mla_q, a->num_heads * (a->qk_nope_dim + a->qk_rope_dim));
      if (a->q_a_proj) at_least(sc.mla_q_low, rows_of(s, *a->q_a_proj));
      at_least(sc.mla_q_abs, a->num_heads * a->kv_lora_rank);
      at_least(sc.mla_context, a->num_heads * a->kv_lora_rank);
      at_least(sc.mla_v_out, a->num_heads * a->v_head_dim);
    }
  }
  max_k = std::max<size_t>(max_k, 1);
  // The activation codes and their scales grow together, and only when the code buffer is too
  // short.
  if (g.act_int16.size() < max_k) {
    g.act_int16.assign(max_k, 0);
    // One scale per group of columns, e.g. 4096 / 128 = 32; integer division can give 0 (100 /
    // 128), which is raised to 1, and a group size of 0 is treated as 1.
    g.act_scales.assign(std::max<size_t>(max_k / std::max<size_t>(g.group_size, 1), 1), 0.0f);
  }
  size_score_buffers(g);
}

void size_score_buffers(DecodeGraph& g) {
  size_t gqa_heads = 0, mla_heads = 0;
  for (const DecodeLayer& layer : g.layers) {
    if (const auto* a = std::get_if<GqaAttention>(&layer.attn)) gqa_heads = std::max(gqa_heads, a->num_heads);
    if (const auto* a = std::get_if<MlaAttention>(&layer.attn)) mla_heads = std::max(mla_heads, a->num_heads);
  }
  // Scores hold kv_max_seq positions for every head of the widest layer, e.g. 4096 x 32 = 131072
  // floats; with no layers of a kind, the buffer keeps at least one element.
  at_least(g.scratch.gqa_scores, g.kv_max_seq * gqa_heads);
  at_least(g.scratch.mla_scores, g.kv_max_seq * mla_heads);
}

}  // namespace zelmor
