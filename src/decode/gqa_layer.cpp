// Grouped-query attention layer: registration, the graph-wide rotary tables
// and one decode step (projections, gated split, q/k norms, partial rotary,
// cache append, attention, output projection).
#include <cmath>
#include <cstring>

#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/decode_layers.hpp"
#include "decode/layer_support.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {

// Registers grouped-query attention layers and runs one token through one. add_decode_gqa_layer
// checks sizes and copies ids, norms, biases and sinks into a GqaAttention appended to the graph,
// and set_decode_rope records the cos/sin tables that every layer shares. gqa_layer_step projects
// the hidden vector to q/k/v, writes this position's key and value rows into the layer's cache,
// attends over the visible positions and overwrites the hidden vector with the output projection.
// Rotation happens only when half_dim is nonzero and the layer's rope flag is set.
void add_decode_gqa_layer(DecodeStore& s, const GqaLayerArgs& a) {
  DecodeGraph& g = require_graph(s);
  // The attention kernel only sees whole groups of 8 of a head.
  if (a.head_dim == 0 || a.head_dim % 8 != 0)
    throw value_error(fmt::format("head_dim {} must be a positive multiple of 8", a.head_dim));
  GqaAttention att;
  att.q_proj = a.q_proj;
  att.k_proj = a.k_proj;
  att.v_proj = a.v_proj;
  att.o_proj = a.o_proj;
  // A zero length leaves the norm unset, so qk_norms skips it; per-head lengths are checked only
  // at step time.
  if (a.q_norm_len > 0) att.q_norm.emplace(a.q_norm, a.q_norm + a.q_norm_len);
  if (a.k_norm_len > 0) att.k_norm.emplace(a.k_norm, a.k_norm + a.k_norm_len);
  att.num_heads = a.num_heads;
  att.num_kv_heads = a.num_kv_heads;
  att.head_dim = a.head_dim;
  att.sm_scale = a.sm_scale;
  att.gated = a.gated;
  if (a.sinks_len > 0) {
    if (a.sinks_len != a.num_heads)
      throw value_error(fmt::format("sinks_len {} must equal num_heads {}", a.sinks_len, a.num_heads));
    att.sinks.emplace(a.sinks, a.sinks + a.sinks_len);
  }
  att.sliding_window = a.sliding_window;
  if (a.qk_norm_whole) {
    // One RMS over the whole projection: its weight covers every head.
    if (a.q_norm_len != 0 && a.q_norm_len != a.num_heads * a.head_dim)
      throw value_error(fmt::format("q_norm_len {} must be num_heads x head_dim {} for a whole-projection norm",
                                    a.q_norm_len, a.num_heads * a.head_dim));
    if (a.k_norm_len != 0 && a.k_norm_len != a.num_kv_heads * a.head_dim)
      throw value_error(fmt::format("k_norm_len {} must be num_kv_heads x head_dim {} for a whole-projection norm",
                                    a.k_norm_len, a.num_kv_heads * a.head_dim));
  }
  att.qk_norm_whole = a.qk_norm_whole;
  att.qk_norm_after_rope = a.qk_norm_after_rope;
  att.rope = a.rope;
  // A bias has one value per output row of its projection.
  auto bias = [&](const float* b, size_t wid, std::optional<std::vector<float>>& dst) {
    if (!b) return;
    if (wid >= s.weights.size())
      throw value_error(fmt::format("weight_id {} out of range ({})", wid, s.weights.size()));
    dst.emplace(b, b + s.weights[wid].rows);
  };
  bias(a.q_bias, a.q_proj, att.q_bias);
  bias(a.k_bias, a.k_proj, att.k_bias);
  bias(a.v_bias, a.v_proj, att.v_bias);
  bias(a.o_bias, a.o_proj, att.o_bias);
  g.layers.push_back(DecodeLayer{a.input_norm_id, a.post_attn_norm_id, std::move(att)});
}

// Only stores the values; steps assert position and half_dim against them.
void set_decode_rope(DecodeStore& s, uint64_t cos_ptr, uint64_t sin_ptr, size_t half_dim, size_t max_seq) {
  DecodeGraph& g = require_graph(s);
  g.rope = RopeTables{cos_ptr, sin_ptr, half_dim, max_seq};
}

void gqa_layer_step(const DecodeStore& s, DecodeGraph& g, size_t layer, size_t position) {
  ZELMOR_ASSERT(layer < g.layers.size());
  const auto& a = std::get<GqaAttention>(g.layers[layer].attn);
  const size_t H = g.hidden_size, nh = a.num_heads, nkv = a.num_kv_heads, hd = a.head_dim;
  const size_t q_len = nh * hd;
  auto& sc = g.scratch;
  // When gated, each head's block is its query then its gate, e.g. nh=2, hd=8 gives 32 floats laid
  // out q0|g0|q1|g1.
  std::span<float> q = layer::slice(sc.gqa_q, a.gated ? 2 * q_len : q_len, "gqa_q");
  std::span<float> k = layer::slice(sc.gqa_k, nkv * hd, "gqa_k");
  std::span<float> v = layer::slice(sc.gqa_v, nkv * hd, "gqa_v");
  std::span<float> gate_out = layer::slice(sc.gqa_gate_out, q_len, "gqa_gate_out");
  {
    TimerScope t(g.timing, Timer::GqaProj);
    // Quantized once, and all three projections read the same INT16 buffer.
    layer::quantize(g, std::span<const float>(g.hidden).first(H));
    layer::project_many(s, g, {{a.q_proj, q}, {a.k_proj, k}, {a.v_proj, v}}, H);
    layer::add_bias(q, a.q_bias);
    layer::add_bias(k, a.k_bias);
    layer::add_bias(v, a.v_bias);
  }
  float* qp = q.data();
  if (a.gated) {
    // Block h is [query | gate]; moving heads in increasing order never
    // overwrites a query or gate not yet moved.
    for (size_t h = 0; h < nh; ++h) {
      // With nh=2, hd=8: h=0 copies floats 8..15 to gate_out[0..8); h=1 copies 24..31 to
      // gate_out[8..16) and moves 16..23 down to 8..15.
      std::memcpy(gate_out.data() + h * hd, qp + (2 * h + 1) * hd, hd * sizeof(float));
      std::memmove(qp + h * hd, qp + 2 * h * hd, hd * sizeof(float));
    }
  }
  if (!a.qk_norm_after_rope) layer::qk_norms(a, qp, k.data(), g.eps);
  {
    TimerScope t(g.timing, Timer::GqaRope);
    const RopeTables& r = g.rope;
    if (r.half_dim > 0 && a.rope) {
      // The tables are host memory of max_seq rows: never read past them.
      ZELMOR_ASSERT_MSG(position < r.max_seq, "position {} beyond the rotary tables ({} rows)", position, r.max_seq);
      ZELMOR_ASSERT_MSG(2 * r.half_dim <= hd, "rotary half_dim {} exceeds head_dim {} / 2", r.half_dim, hd);
      // A position's row starts at position*half_dim (half_dim 32, position 5: float 160) and
      // rotates every q and k head; values past 2*half_dim in a head are left as they are.
      const float* c = layer::host_ptr<const float>(r.cos_ptr) + position * r.half_dim;
      const float* sn = layer::host_ptr<const float>(r.sin_ptr) + position * r.half_dim;
      for (size_t h = 0; h < nh; ++h) layer::rotate_half(qp + h * hd, c, sn, r.half_dim);
      for (size_t h = 0; h < nkv; ++h) layer::rotate_half(k.data() + h * hd, c, sn, r.half_dim);
    }
  }
  if (a.qk_norm_after_rope) layer::qk_norms(a, qp, k.data(), g.eps);
  ZELMOR_ASSERT_MSG(position < g.kv_max_seq, "position {} not below kv_max_seq {}", position, g.kv_max_seq);
  const KvView kc{layer::host_ptr<void>(layer::layer_addr(g.kv_k_ptrs, layer, "kv_k")), g.kv_dtype};
  const KvView vc{layer::host_ptr<void>(layer::layer_addr(g.kv_v_ptrs, layer, "kv_v")), g.kv_dtype};
  // The cache is position-major with one nkv*hd row per position: nkv=2, hd=64, position 3 writes
  // at element 384, converted to the cache type.
  const size_t row = nkv * hd;
  kv_store_row(const_cast<void*>(kc.data), g.kv_dtype, position * row, k.data(), row);
  kv_store_row(const_cast<void*>(vc.data), g.kv_dtype, position * row, v.data(), row);
  {
    TimerScope t(g.timing, Timer::GqaAttn);
    // A sliding-window layer sees only its last `sliding_window` positions.
    const size_t first = a.sliding_window && position + 1 > a.sliding_window ? position + 1 - a.sliding_window : 0;
    const size_t seq_len = position + 1 - first;
    std::span<float> scores = layer::slice(sc.gqa_scores, nh * seq_len, "gqa_scores");
    // One pool task per kv head: each writes only its own heads' scores and outputs.
    ZELMOR_ASSERT_MSG(nkv > 0 && nh % nkv == 0, "{} heads do not split over {} kv heads", nh, nkv);
    const float* sinks = a.sinks ? a.sinks->data() : nullptr;
    auto kv_group = [&](size_t kvh) {
      // The views start at row first, so the kernel indexes positions 0..seq_len-1 of the window.
      gqa_attention_kv_group_avx2(qp, kc.at(first * row), vc.at(first * row), scores.data(), gate_out.data(),
                                  a.sm_scale, nh, nkv, hd, seq_len, a.gated, kvh, sinks);
    };
    // Runs inline when the graph is not parallel or has one kv head; the per-group calls are the
    // same.
    if (g.parallel && nkv > 1)
      pool::for_each_index(nkv, kv_group);
    else
      for (size_t kvh = 0; kvh < nkv; ++kvh) kv_group(kvh);
  }
  {
    TimerScope t(g.timing, Timer::GqaOProj);
    // Quantizing gate_out overwrites the input's INT16 buffer; the o projection (K = q_len)
    // replaces the hidden vector's first H values.
    layer::quantize(g, gate_out);
    layer::project(s, g, a.o_proj, q_len, std::span<float>(g.hidden).first(H));
    layer::add_bias(std::span<float>(g.hidden).first(H), a.o_bias);
  }
}

}  // namespace zelmor
