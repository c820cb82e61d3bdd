// Blocks of prompt tokens through the decode graph. Per-token rows live in
// the graph's block scratch ([n][width] each); the layer steps mirror the
// one-token steps of gqa_layer.cpp, mla_layer.cpp, linear_attention.cpp and
// decode_mlp.cpp, with every projection run over the block in one task set.
#include "decode/decode_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/decode_layers.hpp"
#include "decode/decode_step.hpp"
#include "decode/layer_support.hpp"
#include "decode/router.hpp"
#include "decode/vector_ops.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/matmul_transposed.hpp"
#include "moe/batch_forward.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Grows v to at least n elements and never shrinks it, so block scratch keeps its largest size. A
// resize can move the data, so pointers from an earlier, smaller grow of the same vector go stale.
template <typename T>
T* grow(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// n rows of `stride` values in one buffer.
struct Rows {
  float* data = nullptr;
  size_t stride = 0;
  float* row(size_t t) const { return data + t * stride; }
};

// Rows over the same scratch vector alias each other. Each layer step therefore gives a different
// vector (a, b, c, ...) to each set of rows it needs at the same time.
Rows rows_of(std::vector<float>& v, size_t n, size_t stride) { return {grow(v, n * stride), stride}; }

// One block: tokens at positions p0 .. p0 + n - 1.
struct Block {
  const DecodeStore& s;
  DecodeGraph& g;
  BlockScratch& b;
  size_t n;
  size_t p0;
  // The attention and MLP steps write their outputs back into these rows, and the next norm_rows
  // reads them there.
  Rows hidden() const { return {b.hidden.data(), g.hidden_size}; }
};

// body(i) for i in [0, n): on the pool when the graph is parallel.
template <typename Body>
void tasks(const DecodeGraph& g, size_t n, const Body& body) {
  if (g.parallel && n > 1) {
    pool::for_each_index(n, body);
  } else {
    for (size_t i = 0; i < n; ++i) body(i);
  }
}

// The first k values of every row, quantized into the block's codes (stride k).
void quantize_rows(Block& c, Rows in, size_t k) {
  // Each row of k values gets k / gs scales. For example, k = 4096 with gs = 128 gives 32 scales
  // per row. project_rows assumes these strides when it is passed the same k.
  const size_t gs = c.g.group_size;
  ZELMOR_ASSERT(gs != 0);
  int16_t* codes = grow(c.b.codes, c.n * k);
  float* scales = grow(c.b.code_scales, c.n * (k / gs));
  for (size_t t = 0; t < c.n; ++t)
    quantize_activation_int16_f32(std::span<const float>(in.row(t), k), gs, std::span<int16_t>(codes + t * k, k),
                                  std::span<float>(scales + t * (k / gs), k / gs));
}

struct Proj {
  size_t wid;
  Rows out;  // row t receives the weight's N outputs for token t
};

// Every projection on the quantized rows (K = k), one task per (projection,
// 256-column chunk): each chunk's weights are read once for the whole block.
void project_rows(Block& c, std::initializer_list<Proj> projs, size_t k) {
  const size_t n = c.n, gs = c.g.group_size;
  // The activations are those of the last quantize_rows call. Each token's codes start t * k into
  // the shared buffer.
  std::vector<const int16_t*> acts(n);
  std::vector<const float*> act_scales(n);
  for (size_t t = 0; t < n; ++t) {
    acts[t] = c.b.codes.data() + t * k;
    act_scales[t] = c.b.code_scales.data() + t * (k / gs);
  }
  std::vector<const TransposedWeight*> ws;
  std::vector<std::vector<float*>> outs;
  std::vector<std::pair<uint32_t, uint32_t>> work;
  for (const Proj& p : projs) {
    const TransposedWeight& w = weight_at(c.s, p.wid);
    // w.rows may be less than the output stride. A weight can then fill the front of a wider row,
    // as dense_block does when gate and up share one row.
    ZELMOR_ASSERT_MSG(w.cols == k && w.rows <= p.out.stride, "weight {} is [{}x{}], the layer needs [<={}x{}]", p.wid,
                      w.rows, w.cols, p.out.stride, k);
    if (w.num_bits != 4 && w.num_bits != 8) fail("internal error: entered unreachable code");
    ZELMOR_ASSERT(w.group_size == gs);
    std::vector<float*> o(n);
    for (size_t t = 0; t < n; ++t) o[t] = p.out.row(t);
    // The work list holds (weight index, chunk) pairs across all projections, so one task set
    // covers every projection on these activations.
    for (size_t ch = 0; ch < transposed_chunks(w.rows); ++ch)
      work.emplace_back(static_cast<uint32_t>(ws.size()), static_cast<uint32_t>(ch));
    ws.push_back(&w);
    outs.push_back(std::move(o));
  }
  tasks(c.g, work.size(), [&](size_t i) {
    const TransposedWeight& w = *ws[work[i].first];
    matmul_transposed_integer_chunk_batch(w.num_bits, w.tiled, w.packed.span(), w.scales.span(), acts, act_scales,
                                          outs[work[i].first], w.cols, w.rows, w.group_size, work[i].second);
  });
}

// ---- attention -------------------------------------------------------------------

// Query tokens per GQA attention task.
constexpr size_t kGqaQueryRun = 16;

void gqa_block(Block& c, size_t l) {
  const auto& a = std::get<GqaAttention>(c.g.layers[l].attn);
  DecodeGraph& g = c.g;
  const size_t H = g.hidden_size, nh = a.num_heads, nkv = a.num_kv_heads, hd = a.head_dim, n = c.n;
  const size_t q_len = nh * hd, row = nkv * hd;
  // When gated, q_proj gives each head its query and then its gate, hd values each. The q rows
  // stay twice as wide until the gates are moved out below.
  const Rows q = rows_of(c.b.a, n, a.gated ? 2 * q_len : q_len);
  const Rows k = rows_of(c.b.b, n, row);
  const Rows v = rows_of(c.b.c, n, row);
  const Rows out = rows_of(c.b.d, n, q_len);
  quantize_rows(c, c.hidden(), H);
  project_rows(c, {{a.q_proj, q}, {a.k_proj, k}, {a.v_proj, v}}, H);
  const size_t last = c.p0 + n - 1;
  // These checks run before any cache row of this layer is written, so a position that fails
  // leaves the caches unchanged.
  ZELMOR_ASSERT_MSG(last < g.kv_max_seq, "position {} not below kv_max_seq {}", last, g.kv_max_seq);
  const RopeTables& r = g.rope;
  if (r.half_dim > 0 && a.rope) {
    ZELMOR_ASSERT_MSG(last < r.max_seq, "position {} beyond the rotary tables ({} rows)", last, r.max_seq);
    // Rotation changes the first 2 * half_dim values of each head, so those must fit within
    // head_dim.
    ZELMOR_ASSERT_MSG(2 * r.half_dim <= hd, "rotary half_dim {} exceeds head_dim {} / 2", r.half_dim, hd);
  }
  void* kc = layer::host_ptr<void>(layer::layer_addr(g.kv_k_ptrs, l, "kv_k"));
  void* vc = layer::host_ptr<void>(layer::layer_addr(g.kv_v_ptrs, l, "kv_v"));
  const KvView kview{kc, g.kv_dtype}, vview{vc, g.kv_dtype};
  tasks(g, n, [&](size_t t) {
    const size_t pos = c.p0 + t;
    float* qp = q.row(t);
    layer::add_bias(std::span<float>(qp, a.gated ? 2 * q_len : q_len), a.q_bias);
    layer::add_bias(std::span<float>(k.row(t), row), a.k_bias);
    layer::add_bias(std::span<float>(v.row(t), row), a.v_bias);
    if (a.gated) {
      for (size_t h = 0; h < nh; ++h) {
        // The gates go to the output rows, where gqa_attention_block_avx2 reads them on entry. The
        // queries then close up to [nh][hd]. With h ascending, head h's target lies below every
        // later head's query and gate, so nothing is overwritten before it is moved. For h = 0,
        // source and target coincide, which memmove allows.
        std::memcpy(out.row(t) + h * hd, qp + (2 * h + 1) * hd, hd * sizeof(float));
        std::memmove(qp + h * hd, qp + 2 * h * hd, hd * sizeof(float));
      }
    }
    // The flag decides whether q and k are normalised before rotation or after it; only one of the
    // two calls runs.
    if (!a.qk_norm_after_rope) layer::qk_norms(a, qp, k.row(t), g.eps);
    if (r.half_dim > 0 && a.rope) {
      const float* cs = layer::host_ptr<const float>(r.cos_ptr) + pos * r.half_dim;
      const float* sn = layer::host_ptr<const float>(r.sin_ptr) + pos * r.half_dim;
      for (size_t h = 0; h < nh; ++h) layer::rotate_half(qp + h * hd, cs, sn, r.half_dim);
      for (size_t h = 0; h < nkv; ++h) layer::rotate_half(k.row(t) + h * hd, cs, sn, r.half_dim);
    }
    if (a.qk_norm_after_rope) layer::qk_norms(a, qp, k.row(t), g.eps);
    // Each token writes only its own position in this layer's caches, at the cache's element type,
    // so the tasks write disjoint rows.
    kv_store_row(kc, g.kv_dtype, pos * row, k.row(t), row);
    kv_store_row(vc, g.kv_dtype, pos * row, v.row(t), row);
  });
  // Every row of the block is in the cache; token t reads rows up to its own.
  ZELMOR_ASSERT_MSG(nkv > 0 && nh % nkv == 0, "{} heads do not split over {} kv heads", nh, nkv);
  const GqaBlock blk{q.data,      q.stride, kview, vview, out.data, out.stride, a.sm_scale, nh, nkv, hd, c.p0, n,
                     a.sliding_window, a.gated, a.sinks ? a.sinks->data() : nullptr};
  // One task per (kv head, run of query tokens): each reads its keys once
  // for all its queries; the runs keep enough tasks for the pool.
  const size_t run = kGqaQueryRun, runs = (n + run - 1) / run;
  size_t per_task = 0;
  // Later runs see more keys, so each task's scratch size is the largest need over all runs, and
  // every task gets a slice of that size.
  for (size_t r0 = 0; r0 < n; r0 += run) per_task = std::max(per_task, gqa_block_scratch_floats(blk, r0, std::min(n, r0 + run)));
  float* scratch = grow(c.b.scores, runs * nkv * per_task);
  tasks(g, runs * nkv, [&](size_t i) {
    // Task i covers query run i / nkv and kv head i % nkv. With n = 40 the runs hold 16, 16 and 8
    // tokens, and with nkv = 4 there are 12 tasks: i = 5 is tokens 16..31 of kv head 1.
    const size_t r0 = i / nkv * run, kvh = i % nkv;
    gqa_attention_block_avx2(blk, kvh, r0, std::min(n, r0 + run), scratch + i * per_task);
  });
  quantize_rows(c, out, q_len);
  project_rows(c, {{a.o_proj, c.hidden()}}, q_len);
  if (a.o_bias)
    for (size_t t = 0; t < n; ++t) layer::add_bias(std::span<float>(c.hidden().row(t), H), a.o_bias);
}

void mla_block(Block& c, size_t l) {
  const auto& a = std::get<MlaAttention>(c.g.layers[l].attn);
  DecodeGraph& g = c.g;
  const size_t H = g.hidden_size, nh = a.num_heads, rank = a.kv_lora_rank, nope = a.qk_nope_dim,
               rope = a.qk_rope_dim, vhd = a.v_head_dim, n = c.n;
  const size_t q_stride = nope + rope;
  ZELMOR_ASSERT(rope <= 256 && rope % 2 == 0);
  ZELMOR_ASSERT(a.kv_a_norm.size() >= rank);
  // Each kv row holds the rank latent values followed by the rope values of the shared rotary key.
  const Rows kv = rows_of(c.b.a, n, rank + rope);
  const Rows q = rows_of(c.b.b, n, nh * q_stride);
  const Rows q_abs = rows_of(c.b.c, n, nh * rank);
  const Rows context = rows_of(c.b.d, n, nh * rank);
  quantize_rows(c, c.hidden(), H);
  // Both paths run kv_a_proj in the same task set as the first q projection, because both read the
  // same hidden codes.
  if (a.q_proj) {
    project_rows(c, {{a.kv_a_proj, kv}, {*a.q_proj, q}}, H);
  } else {
    ZELMOR_ASSERT_MSG(a.q_a_proj.has_value(), "MLA layer {} has neither q_proj nor q_a_proj", l);
    ZELMOR_ASSERT_MSG(a.q_b_proj.has_value(), "MLA layer {} has q_a_proj without q_b_proj", l);
    const size_t r = weight_at(c.s, *a.q_a_proj).rows;
    const Rows q_low = rows_of(c.b.e, n, r);
    project_rows(c, {{a.kv_a_proj, kv}, {*a.q_a_proj, q_low}}, H);
    if (a.q_a_norm) {
      ZELMOR_ASSERT(a.q_a_norm->size() >= r);
      for (size_t t = 0; t < n; ++t) layer::latent_norm(q_low.row(t), r, a.q_a_norm->data(), g.eps);
    }
    // Overwrites the hidden codes, which kv_a_proj has already read.
    quantize_rows(c, q_low, r);
    project_rows(c, {{*a.q_b_proj, q}}, r);
  }
  const size_t last = c.p0 + n - 1;
  ZELMOR_ASSERT_MSG(last < a.rope_max_seq, "position {} beyond the MLA rotary tables ({} rows)", last,
                    a.rope_max_seq);
  ZELMOR_ASSERT_MSG(last < g.kv_max_seq, "position {} not below kv_max_seq {}", last, g.kv_max_seq);
  void* ckv_cache = layer::host_ptr<void>(layer::layer_addr(g.mla_ckv_ptrs, l, "mla_ckv"));
  void* kpe_cache = layer::host_ptr<void>(layer::layer_addr(g.mla_kpe_ptrs, l, "mla_kpe"));
  const size_t half = rope / 2;
  // Runs serially over tokens. The rotary key part is rotated in place in the row before it is
  // stored. Each head's rotary query part is rotated in place too, and its nope part is folded
  // into q_abs.
  for (size_t t = 0; t < n; ++t) {
    const size_t pos = c.p0 + t;
    // Normalised in the block's row, then stored at the cache's precision.
    layer::latent_norm(kv.row(t), rank, a.kv_a_norm.data(), g.eps);
    kv_store_row(ckv_cache, g.kv_dtype, pos * rank, kv.row(t), rank);
    float* kpe = kv.row(t) + rank;
    // Row pos of the cos and sin tables, holding half values each. rope_max_seq was checked
    // against the last position.
    const float* cs = a.rope_cos.data() + pos * half;
    const float* sn = a.rope_sin.data() + pos * half;
    layer::rope_interleaved(kpe, rope, cs, sn);
    for (size_t h = 0; h < nh; ++h) layer::rope_interleaved(q.row(t) + h * q_stride + nope, rope, cs, sn);
    mla_absorb_wkc_avx2(q.row(t), a.w_kc.data(), q_abs.row(t), nh, nope, rank, q_stride);
    kv_store_row(kpe_cache, g.kv_dtype, pos * rope, kpe, rope);
  }
  const size_t span = c.p0 + n;
  // Each (token, head) task gets span = p0 + n scores, the most any token needs, and token t uses
  // only the first p0 + t + 1. Example: p0 = 10 and n = 4 give span 14, and token 2 attends to 13
  // rows.
  float* scores = grow(c.b.scores, n * nh * span);
  // Starts only after the serial loop, so every row of the block is already cached. Each task
  // writes its own scores slice and its head's rank values of context.
  tasks(g, n * nh, [&](size_t i) {
    const size_t t = i / nh, h = i % nh, seq_len = c.p0 + t + 1;
    mla_head_attend(q.row(t) + h * q_stride + nope, q_abs.row(t) + h * rank, {kpe_cache, g.kv_dtype},
                    {ckv_cache, g.kv_dtype}, seq_len, rope, rank, a.sm_scale, scores + i * span,
                    context.row(t) + h * rank);
  });
  const Rows v_out = rows_of(c.b.e, n, nh * vhd);
  for (size_t t = 0; t < n; ++t) mla_project_wvc_avx2(a.w_vc.data(), context.row(t), v_out.row(t), nh, vhd, rank);
  quantize_rows(c, v_out, nh * vhd);
  project_rows(c, {{a.o_proj, c.hidden()}}, nh * vhd);
}

// The recurrence runs token by token (its state is the dependency); the
// projections around it take the whole block.
void la_block(Block& c, size_t l) {
  const auto& a = std::get<LinearAttention>(c.g.layers[l].attn);
  DecodeGraph& g = c.g;
  const size_t H = g.hidden_size, n = c.n;
  const LaShape sh{a.nk, a.nv, a.dk, a.dv, a.hr, a.kernel_dim};
  const size_t qkvz_n = weight_at(c.s, a.in_proj_qkvz).rows, ba_n = weight_at(c.s, a.in_proj_ba).rows;
  // Checks the fused projection sizes against the layer shape before any row is split. For
  // example, nk = 2, dk = 4, hr = 1 and dv = 8 need 2 * (8 + 16) = 48 qkvz rows.
  ZELMOR_ASSERT_MSG(qkvz_n == a.nk * (2 * a.dk + 2 * a.hr * a.dv) && ba_n == 2 * a.nv,
                    "linear attention projections [{}], [{}] do not match the layer shape", qkvz_n, ba_n);
  const Rows qkvz = rows_of(c.b.a, n, qkvz_n);
  const Rows ba = rows_of(c.b.b, n, ba_n);
  const size_t qk_n = a.nv * a.dk, v_n = a.nv * a.dv;
  const Rows gated = rows_of(c.b.c, n, v_n);
  quantize_rows(c, c.hidden(), H);
  project_rows(c, {{a.in_proj_qkvz, qkvz}, {a.in_proj_ba, ba}}, H);
  auto& sc = g.scratch;
  // The conv step's outputs and scratch are single-token slices of the graph scratch, reused for
  // every token of the block.
  LaConvOut out{layer::slice(sc.la_q, qk_n, "la_q").data(),      layer::slice(sc.la_k, qk_n, "la_k").data(),
                layer::slice(sc.la_v, v_n, "la_v").data(),       layer::slice(sc.la_z, v_n, "la_z").data(),
                layer::slice(sc.la_g, a.nv, "la_g").data(),      layer::slice(sc.la_beta, a.nv, "la_beta").data()};
  LaConvScratch scratch{layer::slice(sc.la_mixed, a.conv_dim, "la_mixed").data(),
                        layer::slice(sc.la_b, a.nv, "la_b").data(), layer::slice(sc.la_a, a.nv, "la_a").data()};
  float* recur = layer::slice(sc.la_recur_out, v_n, "la_recur_out").data();
  // Both states are updated in place, token by token. The loop must stay ascending, because each
  // token reads the state the previous token left.
  float* conv_state = layer::host_ptr(layer::layer_addr(g.conv_state_ptrs, l, "conv_state"));
  float* recur_state = layer::host_ptr(layer::layer_addr(g.recur_state_ptrs, l, "recur_state"));
  for (size_t t = 0; t < n; ++t) {
    linear_attention_conv_step(sh, qkvz.row(t), ba.row(t), conv_state, a.conv_weight.data(), a.a_log.data(),
                               a.dt_bias.data(), a.scale, out, scratch, true);
    linear_attention_recurrent_avx2(recur_state, out.q, out.k, out.v, out.g, out.beta, recur, a.nv, a.dk, a.dv);
    gated_rmsnorm_silu_avx2(recur, out.z, a.norm_weight.data(), g.eps, gated.row(t), a.nv, a.dv);
  }
  quantize_rows(c, gated, v_n);
  project_rows(c, {{a.out_proj, c.hidden()}}, v_n);
}

// ---- MLP -------------------------------------------------------------------------

// out rows = down . (silu(gate) * up) of the quantized hidden rows; gate_up
// rows hold [gate | up] (2I values), inter rows I values.
void swiglu_rows(Block& c, Rows gate_up, Rows inter, size_t I, size_t down, Rows out) {
  tasks(c.g, c.n, [&](size_t t) { fast_silu_mul_avx2(gate_up.row(t), gate_up.row(t) + I, inter.row(t), I); });
  quantize_rows(c, inter, I);
  project_rows(c, {{down, out}}, I);
}

void dense_block(Block& c, size_t l) {
  const auto& d = std::get<DenseMlp>(c.g.layers[l].mlp);
  const size_t H = c.g.hidden_size, I = weight_at(c.s, d.gate_proj).rows;
  const Rows gate_up = rows_of(c.b.a, c.n, 2 * I);
  quantize_rows(c, c.hidden(), H);
  project_rows(c, {{d.gate_proj, gate_up}, {d.up_proj, Rows{gate_up.data + I, 2 * I}}}, H);
  swiglu_rows(c, gate_up, rows_of(c.b.b, c.n, I), I, d.down_proj, c.hidden());
}

void moe_block(Block& c, size_t l) {
  const auto& e = std::get<MoeMlp>(c.g.layers[l].mlp);
  DecodeGraph& g = c.g;
  const size_t H = g.hidden_size, n = c.n, topk = g.topk;
  MlpScratch& m = g.mlp;
  ZELMOR_ASSERT_MSG(e.route_id < c.s.route_weights.size(), "route id {} out of range ({})", e.route_id,
                    c.s.route_weights.size());
  const RouteWeight& r = c.s.route_weights[e.route_id];
  ZELMOR_ASSERT_MSG(r.hidden_dim == H, "route weight {} reads {} values, hidden size is {}", e.route_id, r.hidden_dim,
                    H);
  const Rows x = c.hidden();
  int32_t* ids = grow(c.b.ids, n * topk);
  float* weights = grow(c.b.weights, n * topk);
  uint16_t* bf16 = grow(c.b.hidden_bf16, n * H);
  const RouterSettings st{topk, g.scoring_func, g.norm_topk_prob, g.group_limit};
  // Routing runs serially, token by token, through the graph's MLP buffers. Each token gets topk
  // ids and weights.
  for (size_t t = 0; t < n; ++t) {
    route_hidden(r, x.row(t), st,
                 RouterBuffers{m.logits, m.scores, m.choice, std::span<int32_t>(ids + t * topk, topk),
                               std::span<float>(weights + t * topk, topk)});
    for (size_t i = 0; i < H; ++i) {
      uint32_t bits;
      std::memcpy(&bits, x.row(t) + i, 4);
      // Rounds f32 to bf16, to nearest with ties to even. Adding 0x7FFF plus the lowest kept bit
      // carries into the upper half past halfway, or at halfway when that bit is 1. So 0x3F808000
      // gives 0x3F80, and 0x3F818000 gives 0x3F82.
      bf16[t * H + i] = static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
    }
  }
  ZELMOR_ASSERT(g.moe.has_value());
  MoeResources& res = *g.moe;
  const Rows routed = rows_of(c.b.c, n, H);
  const std::vector<TokenRoute> routes = routes_from_topk(ids, weights, n, topk, c.b.kept_ids, c.b.kept_weights);
  const LayerForwardCtx ctx{res.scratch, res.pool, nullptr, g.engine_parallel, nullptr,
                            res.gguf ? &*res.gguf : nullptr, &c.b.moe};
  // The experts write into separate routed rows. The hidden rows therefore still hold the normed
  // input that the shared expert reads below.
  layer_forward_batch(*res.store, e.moe_layer_idx, std::span<const uint16_t>(bf16, n * H), routes,
                      std::span<float>(routed.data, n * H), ctx);
  if (g.routed_scaling_factor != 1.0f)
    for (size_t i = 0; i < n * H; ++i) routed.data[i] *= g.routed_scaling_factor;
  const bool with_shared = e.shared_gate_up && e.shared_down;
  if (!with_shared) {
    std::memcpy(x.data, routed.data, n * H * sizeof(float));
    return;
  }
  // shared_gate_up is one weight of 2I rows, read as [gate | up] like the dense path.
  const size_t I = weight_at(c.s, *e.shared_gate_up).rows / 2;
  const Rows gate_up = rows_of(c.b.a, n, 2 * I);
  // The optional shared_gate gives one value per token, so its rows have stride 1. It shares one
  // task set with gate_up.
  const Rows gate = rows_of(c.b.e, n, 1);
  const Rows shared = rows_of(c.b.d, n, H);
  quantize_rows(c, x, H);
  if (e.shared_gate)
    project_rows(c, {{*e.shared_gate_up, gate_up}, {*e.shared_gate, gate}}, H);
  else
    project_rows(c, {{*e.shared_gate_up, gate_up}}, H);
  swiglu_rows(c, gate_up, rows_of(c.b.b, n, I), I, *e.shared_down, shared);
  for (size_t t = 0; t < n; ++t) {
    float* sh = shared.row(t);
    if (e.shared_gate) {
      // This is the sigmoid of the gate value: a gate of 0 gives 0.5. It scales the shared
      // expert's output before the routed output is added.
      const float scale = 1.0f / (std::exp(-gate.row(t)[0]) + 1.0f);
      for (size_t i = 0; i < H; ++i) sh[i] *= scale;
    }
    float* xt = x.row(t);
    const float* rt = routed.row(t);
    for (size_t i = 0; i < H; ++i) xt[i] = rt[i] + sh[i];
  }
}

// Only the first layer's input norm passes first = true. Every other call, the final norm
// included, passes false.
void norm_rows(Block& c, size_t norm_id, bool first) {
  const size_t H = c.g.hidden_size;
  const std::vector<float>& w = norm_at(c.s, norm_id);
  tasks(c.g, c.n, [&](size_t t) {
    fused_add_rmsnorm_avx2(std::span<float>(c.b.hidden.data() + t * H, H), std::span<float>(c.b.residual.data() + t * H, H),
                           w, c.g.eps, first, c.s.norm_bias_one);
  });
}

void run_block(DecodeStore& s, DecodeGraph& g, std::span<const size_t> tokens, size_t p0, float* output,
               bool all_logits, bool last_block) {
  const size_t H = g.hidden_size, n = tokens.size();
  Block c{s, g, g.block, n, p0};
  grow(c.b.hidden, n * H);
  grow(c.b.residual, n * H);
  // The embedding table is indexed by token id, with rows of H floats. decode_batch has already
  // checked every id against vocab_size.
  const float* emb = layer::host_ptr<const float>(g.embedding_ptr);
  for (size_t t = 0; t < n; ++t) std::memcpy(c.b.hidden.data() + t * H, emb + tokens[t] * H, H * sizeof(float));
  for (size_t l = 0; l < g.layers.size(); ++l) {
    const DecodeLayer& layer = g.layers[l];
    norm_rows(c, layer.input_norm_id, l == 0);
    // Any attention that is neither linear nor MLA is taken as GQA. A layer with neither MLP kind
    // skips the MLP step.
    if (std::holds_alternative<LinearAttention>(layer.attn))
      la_block(c, l);
    else if (std::holds_alternative<MlaAttention>(layer.attn))
      mla_block(c, l);
    else
      gqa_block(c, l);
    norm_rows(c, layer.post_attn_norm_id, false);
    if (std::holds_alternative<DenseMlp>(layer.mlp))
      dense_block(c, l);
    else if (std::holds_alternative<MoeMlp>(layer.mlp))
      moe_block(c, l);
  }
  // A block that is neither the last one nor asked for all logits stops here. Its only effect is
  // the cache rows it wrote.
  if (!all_logits && !last_block) return;
  norm_rows(c, g.final_norm_id, false);
  // Prompt logits of every token, else of the run's last token only.
  const size_t first = all_logits ? 0 : n - 1;
  // tail shares the same scratch but covers only tokens first .. n - 1, so it runs over n - first
  // rows. With all_logits false, that is the last token alone.
  Block tail{s, g, g.block, n - first, p0 + first};
  const Rows hidden{c.b.hidden.data() + first * H, H};
  quantize_rows(tail, hidden, H);
  project_rows(tail, {{g.lm_head_wid, Rows{output, g.vocab_size}}}, H);
}

}  // namespace

void decode_batch(DecodeStore& s, std::span<const size_t> token_ids, size_t start_position, float* output,
                  bool all_logits) {
  DecodeGraph& g = require_graph(s);
  require_avx2_fma();
  if (token_ids.empty()) throw value_error("token_ids must not be empty");
  const size_t n = token_ids.size();
  // Checked first, because the last position, start_position + n - 1, would otherwise wrap.
  if (start_position > SIZE_MAX - n) throw value_error("start_position + len(token_ids) overflows");
  // Everything is checked before the first cache row is written.
  validate_decode_step(s, g, token_ids[0], start_position + n - 1);
  for (size_t t : token_ids)
    if (t >= g.vocab_size) throw value_error(fmt::format("token_id {} out of range ({})", t, g.vocab_size));
  // Blocks of up to kDecodeBlockTokens tokens run in order, and each sees the cache rows that
  // earlier blocks wrote. With all_logits, each block writes at b0 * vocab_size. Without it, every
  // block gets the start of output, and only the last block writes there.
  for (size_t b0 = 0; b0 < n; b0 += kDecodeBlockTokens) {
    const size_t m = std::min(kDecodeBlockTokens, n - b0);
    float* out = all_logits ? output + b0 * g.vocab_size : output;
    run_block(s, g, token_ids.subspan(b0, m), start_position + b0, out, all_logits, b0 + m == n);
  }
}

}  // namespace zelmor
