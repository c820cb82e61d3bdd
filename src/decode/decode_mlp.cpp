// Dense and MoE MLP steps of the decode graph, and their registration.
#include "decode/decode_mlp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/fault.hpp"
#include "common/log.hpp"
#include "decode/layer_support.hpp"
#include "decode/vector_ops.hpp"
#include "moe/layer_forward.hpp"
#include "moe/tiled_experts.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Registers each decode layer's MLP as dense or MoE, attaches the borrowed expert store and its
// scratch, sizes the MLP scratch, and runs both MLP steps of a decode step. Registration goes
// through layer_for_mlp, which flags the graph for finalize, so size_mlp_scratch sees the final
// layer set before any step. Both steps read the normed hidden vector from g.hidden and overwrite
// its first H values with the MLP output. The MoE step routes, converts the input to bf16, and
// sums the routed experts with an optional shared expert.
constexpr size_t kMaxCollected = 32;

// Asserts the index is below the layers already added and sets needs_finalize, so no step runs
// until finalize_decode has resized the scratch for the new MLP.
DecodeLayer& layer_for_mlp(DecodeStore& s, size_t layer_idx) {
  DecodeGraph& g = require_graph(s);
  ZELMOR_ASSERT_MSG(layer_idx < g.layers.size(), "layer_idx {} not below the {} layers added", layer_idx,
                    g.layers.size());
  g.needs_finalize = true;
  return g.layers[layer_idx];
}

// Raises n to 1 so an empty requirement still leaves one slot; a vector already large enough keeps
// its contents, while a shorter one is replaced by n zeros.
void at_least(std::vector<float>& v, size_t n) {
  n = std::max<size_t>(n, 1);
  if (v.size() < n) v.assign(n, 0.0f);
}

}  // namespace

void set_decode_layer_dense(DecodeStore& s, size_t layer_idx, size_t gate_proj, size_t up_proj, size_t down_proj) {
  layer_for_mlp(s, layer_idx).mlp = DenseMlp{gate_proj, up_proj, down_proj};
}

// The shared expert runs only when both shared_gate_up and shared_down are given; shared_gate is
// optional and scales the shared output by a sigmoid.
void set_decode_layer_moe(DecodeStore& s, size_t layer_idx, size_t route_id, size_t moe_layer_idx,
                          std::optional<size_t> shared_gate_up, std::optional<size_t> shared_down,
                          std::optional<size_t> shared_gate) {
  layer_for_mlp(s, layer_idx).mlp = MoeMlp{route_id, moe_layer_idx, shared_gate_up, shared_down, shared_gate};
}

void set_moe_store(DecodeStore& s, std::shared_ptr<const WeightStore> store, bool engine_parallel) {
  DecodeGraph& g = require_graph(s);
  const size_t h = store->config.hidden_size, inter = store->config.moe_intermediate_size;
  // The layer forward reads H activations and writes H outputs of the graph's buffers.
  if (h != g.hidden_size)
    throw value_error(fmt::format("Expert store hidden size {} differs from the graph's {}", h, g.hidden_size));
  // One scratch set serves the calling thread and topk more fill the pool, each sized from hidden
  // size, expert intermediate size and group size.
  MoeResources m{std::move(store), ExpertScratch::create(h, inter, g.group_size), {}, std::nullopt};
  m.pool.reserve(g.topk);
  for (size_t k = 0; k < g.topk; ++k) m.pool.push_back(ExpertScratch::create(h, inter, g.group_size));
  if (layer_kind(*m.store) == LayerKind::Gguf) {
    // The graph computes the shared expert from its own weights.
    m.gguf = GgufScratchSet::create(m.store->config, false);
    m.gguf->pool.resize(std::max(m.gguf->pool.size(), g.topk), m.gguf->main);
  }
  g.moe = std::move(m);
  g.engine_parallel = engine_parallel;
  ZLOG(Decode, info, "DecodeGraph MoE store set: hidden={}, intermediate={}, topk={}", h, inter, g.topk);
}

void size_mlp_scratch(const DecodeStore& s, DecodeGraph& g) {
  MlpScratch& m = g.mlp;
  // max_k starts at the LM head's input width, since the final projection quantizes into the same
  // activation buffer as the MLPs.
  size_t max_k = weight_at(s, g.lm_head_wid).cols, max_inter = 0, max_experts = 0;
  auto k_of = [&](size_t wid) { max_k = std::max(max_k, weight_at(s, wid).cols); };
  for (const DecodeLayer& layer : g.layers) {
    if (const auto* d = std::get_if<DenseMlp>(&layer.mlp)) {
      for (size_t w : {d->gate_proj, d->up_proj, d->down_proj}) k_of(w);
      // The dense intermediate size is the gate rows; for a shared expert it is half the fused
      // gate_up rows, e.g. 2816 rows give 1408.
      max_inter = std::max(max_inter, weight_at(s, d->gate_proj).rows);
    } else if (const auto* e = std::get_if<MoeMlp>(&layer.mlp)) {
      ZELMOR_ASSERT_MSG(e->route_id < s.route_weights.size(), "route id {} out of range ({})", e->route_id,
                        s.route_weights.size());
      max_experts = std::max(max_experts, s.route_weights[e->route_id].num_experts);
      for (auto w : {e->shared_gate_up, e->shared_down, e->shared_gate})
        if (w) k_of(*w);
      if (e->shared_gate_up) max_inter = std::max(max_inter, weight_at(s, *e->shared_gate_up).rows / 2);
    }
  }
  // Router buffers hold one value per expert of the largest router any MoE layer uses, and still
  // get one slot when there is no MoE layer.
  for (auto* v : {&m.logits, &m.scores, &m.choice}) at_least(*v, max_experts);
  const size_t k = std::max<size_t>(g.topk, 1);
  if (m.ids.size() < k) m.ids.assign(k, 0);
  at_least(m.weights, k);
  if (m.hidden_bf16.size() < g.hidden_size) m.hidden_bf16.assign(g.hidden_size, 0);
  at_least(m.routed_out, g.hidden_size);
  at_least(m.shared_out, g.hidden_size);
  at_least(m.gate_up, 2 * max_inter);
  at_least(m.inter, max_inter);
  if (g.act_int16.size() < max_k) {
    g.act_int16.assign(max_k, 0);
    // One scale per group of max_k inputs, at least one: max_k 4096 with group size 128 gives 32.
    // Both buffers are replaced only when act_int16 is too short.
    g.act_scales.assign(std::max<size_t>(max_k / std::max<size_t>(g.group_size, 1), 1), 0.0f);
  }
}

void dense_mlp_step(const DecodeStore& s, DecodeGraph& g, size_t layer) {
  TimerScope t(g.timing, Timer::DenseMlp);
  const auto& d = std::get<DenseMlp>(g.layers[layer].mlp);
  const size_t H = g.hidden_size, I = weight_at(s, d.gate_proj).rows;
  std::span<float> gate_up = layer::slice(g.mlp.gate_up, 2 * I, "gate_up");
  std::span<float> inter = layer::slice(g.mlp.inter, I, "intermediate");
  // The hidden vector is quantized once; gate and up both read it and write the first and second
  // halves of gate_up.
  layer::quantize(g, std::span<const float>(g.hidden).first(H));
  layer::project_many(s, g, {{d.gate_proj, gate_up.first(I)}, {d.up_proj, gate_up.subspan(I, I)}}, H);
  fast_silu_mul_avx2(gate_up.data(), gate_up.data() + I, inter.data(), I);
  layer::quantize(g, inter);
  layer::project(s, g, d.down_proj, I, std::span<float>(g.hidden).first(H));
}

void moe_mlp_step(const DecodeStore& s, DecodeGraph& g, size_t layer) {
  const auto& e = std::get<MoeMlp>(g.layers[layer].mlp);
  const size_t H = g.hidden_size;
  MlpScratch& m = g.mlp;
  {
    TimerScope t(g.timing, Timer::MoeRoute);
    ZELMOR_ASSERT_MSG(e.route_id < s.route_weights.size(), "route id {} out of range ({})", e.route_id,
                      s.route_weights.size());
    const RouteWeight& r = s.route_weights[e.route_id];
    ZELMOR_ASSERT_MSG(r.hidden_dim == H, "route weight {} reads {} values, hidden size is {}", e.route_id,
                      r.hidden_dim, H);
    route_hidden(r, g.hidden.data(), RouterSettings{g.topk, g.scoring_func, g.norm_topk_prob, g.group_limit},
                 RouterBuffers{m.logits, m.scores, m.choice, m.ids, m.weights});
  }
  if (!g.moe) return;  // decode_step refuses this case before it starts
  TimerScope t(g.timing, Timer::MoeExperts);
  const std::span<float> x = std::span<float>(g.hidden).first(H);
  // Rounds each f32 to bf16 to nearest-even: adding 0x7FFF plus the lowest kept bit makes ties
  // round to an even result. 0x3F808000 keeps bit 0, sums to 0x3F80FFFF, gives 0x3F80; 0x3F818000
  // keeps bit 1, sums to 0x3F820000, gives 0x3F82.
  for (size_t i = 0; i < H; ++i) {
    uint32_t b;
    std::memcpy(&b, &x[i], 4);
    m.hidden_bf16[i] = static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
  }
  // Selected experts go into fixed arrays of kMaxCollected entries; slots with a negative id are
  // skipped, so n can be below topk or zero, and a 33rd valid slot trips the assertion.
  size_t ids[kMaxCollected];
  float weights[kMaxCollected];
  size_t n = 0;
  for (size_t j = 0; j < g.topk; ++j) {
    if (m.ids[j] < 0) continue;
    ZELMOR_ASSERT_MSG(n < kMaxCollected, "more than {} selected experts", kMaxCollected);
    ids[n] = static_cast<size_t>(m.ids[j]);
    weights[n++] = m.weights[j];
  }
  const bool with_shared = e.shared_gate_up && e.shared_down;
  std::span<float> routed = std::span<float>(m.routed_out).first(H);
  std::span<float> shared = std::span<float>(m.shared_out).first(H);
  MoeResources& res = *g.moe;
  auto routed_task = [&] {
    // Zeroing first means that with n == 0 the routed part contributes only zeros.
    std::fill(routed.begin(), routed.end(), 0.0f);
    if (n > 0) {
      const LayerForwardCtx ctx{res.scratch, res.pool, nullptr, g.engine_parallel, nullptr,
                                res.gguf ? &*res.gguf : nullptr};
      layer_forward(*res.store, e.moe_layer_idx, std::span<const uint16_t>(m.hidden_bf16).first(H),
                          std::span<const size_t>(ids, n), std::span<const float>(weights, n), routed, ctx);
    }
    // The scaling factor multiplies only the routed sum, never the shared output, and the loop is
    // skipped at exactly 1.
    if (g.routed_scaling_factor != 1.0f)
      for (float& v : routed) v *= g.routed_scaling_factor;
  };
  auto shared_task = [&] {
    if (!with_shared) return;
    const size_t I = weight_at(s, *e.shared_gate_up).rows / 2;
    std::span<float> gate_up = layer::slice(m.gate_up, 2 * I, "gate_up");
    std::span<float> inter = layer::slice(m.inter, I, "intermediate");
    float gate = 0.0f;
    layer::quantize(g, x);
    if (e.shared_gate)
      layer::project_many(s, g, {{*e.shared_gate_up, gate_up}, {*e.shared_gate, std::span<float>(&gate, 1)}}, H);
    else
      layer::project(s, g, *e.shared_gate_up, H, gate_up);
    fast_silu_mul_avx2(gate_up.data(), gate_up.data() + I, inter.data(), I);
    layer::quantize(g, inter);
    layer::project(s, g, *e.shared_down, I, shared);
    if (e.shared_gate) {
      // sigmoid(gate) scales the whole shared output: gate 0 halves it, a large positive gate
      // leaves it nearly unchanged.
      const float scale = 1.0f / (std::exp(-gate) + 1.0f);
      for (float& v : shared) v *= scale;
    }
  };
  // Both tasks finish before the sum; each writes its own output span and both read x, which is
  // overwritten only afterwards.
  pool::invoke2(routed_task, shared_task);
  if (with_shared)
    for (size_t i = 0; i < H; ++i) x[i] = routed[i] + shared[i];
  else
    std::copy(routed.begin(), routed.end(), x.begin());
}

void moe_route(DecodeStore& s, size_t route_id, const float* hidden, int32_t* ids_out, float* weights_out,
               const RouterSettings& st) {
  if (route_id >= s.route_weights.size())
    throw value_error(fmt::format("route_id {} out of range ({})", route_id, s.route_weights.size()));
  const RouteWeight& r = s.route_weights[route_id];
  std::vector<int32_t> ids(st.topk);
  std::vector<float> weights(st.topk);
  // Uses the store-level router scratch and local topk-sized vectors that are then copied out, so
  // ids_out and weights_out must each hold topk values.
  route_hidden(r, hidden, st, RouterBuffers{s.route_logits, s.route_scores, s.route_choice, ids, weights});
  std::copy(ids.begin(), ids.end(), ids_out);
  std::copy(weights.begin(), weights.end(), weights_out);
}

void fused_shared_expert(DecodeStore& s, size_t gate_up_wid, size_t down_wid, const float* input, float* output) {
  const TransposedWeight& gu = weight_at(s, gate_up_wid);
  const TransposedWeight& dn = weight_at(s, down_wid);
  // K is the input width, N the fused gate_up rows, I = N/2; e.g. K 2048 and N 2816 give I 1408,
  // and down must take exactly 1408 inputs.
  const size_t K = gu.cols, N = gu.rows, I = N / 2;
  ZELMOR_ASSERT_MSG(dn.cols == I, "down weight has {} inputs, gate_up gives {}", dn.cols, I);
  ZELMOR_ASSERT(s.group_size != 0);
  // One code buffer serves both quantizations, sized for the wider of input and intermediate;
  // scales get one slot beyond the group count.
  std::vector<int16_t> codes(std::max(K, I));
  std::vector<float> scales(std::max(K, I) / s.group_size + 1);
  std::vector<float> tmp(N), act(I);
  quantize_activation_int16_f32(std::span<const float>(input, K), s.group_size, std::span<int16_t>(codes).first(K),
                                std::span<float>(scales).first(K / s.group_size));
  dispatch_matmul(s, gate_up_wid, codes, scales, tmp);
  for (size_t i = 0; i < I; ++i) act[i] = silu_exact(tmp[i]) * tmp[I + i];
  quantize_activation_int16_f32(act, s.group_size, std::span<int16_t>(codes).first(I),
                                std::span<float>(scales).first(I / s.group_size));
  dispatch_matmul(s, down_wid, codes, scales, std::span<float>(output, dn.rows));
}

size_t repack_borrowed_experts_tiled(DecodeStore& s) {
  if (!s.graph || !s.graph->moe) return 0;
  std::shared_ptr<const WeightStore>& store = s.graph->moe->store;
  // use_count includes the graph's own reference, so 1 means the graph is the only holder.
  if (store.use_count() > 1) {
    ZLOG(Decode, warn, "Cannot repack the experts to tiled layout: the expert store has several holders");
    return 0;
  }
  // Sole holder: nobody else can observe the rearrangement. The store was
  // created mutable by its loader; the graph only holds it as const.
  return repack_unified_to_tiled(const_cast<WeightStore&>(*store));
}

}  // namespace zelmor
