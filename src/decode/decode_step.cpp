// The decode graph's configure / state / finalize calls and the decode step.
#include "decode/decode_step.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/fault.hpp"
#include "common/log.hpp"
#include "decode/decode_layers.hpp"
#include "decode/decode_mlp.hpp"
#include "decode/layer_support.hpp"
#include "decode/vector_ops.hpp"
#include "moe/layer_forward.hpp"

namespace zelmor {

// Builds and runs the decode graph: configure_decode replaces the store's graph with an empty one
// built from the config and timing variables, layers are added, set_decode_state records each
// layer's host state addresses, and finalize_decode checks the layer count and sizes the attention
// and MLP scratch. decode_step validates first, copies the token's embedding row into the hidden
// vector, runs each layer as norm, attention, norm, MLP, then a final norm and the LM head write
// the logits. With timing on, each step adds its wall time and a report is logged every interval
// steps.
TimingEnv parse_timing_env(const char* timing, const char* interval) {
  TimingEnv env;
  env.on = timing != nullptr && std::strcmp(timing, "1") == 0;
  if (interval != nullptr) {
    const char* p = interval;
    if (*p == '+') ++p;
    uint64_t v = 0;
    // An empty string, or a lone '+', is rejected and keeps the default.
    bool ok = *p != '\0';
    for (; ok && *p; ++p) {
      // The bound rejects any digit once v exceeds (UINT64_MAX - 9) / 10, before v * 10 + 9 could
      // overflow; a sign other than a leading '+' also rejects, e.g. "-5".
      if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) ok = false;
      else v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    // A zero interval would never report; it takes the default.
    if (ok && v > 0) env.interval = v;
  }
  return env;
}

void configure_decode(DecodeStore& s, const DecodeConfig& c) {
  // The variables are read once per configure; changing them later has no effect on this graph.
  const TimingEnv env = parse_timing_env(std::getenv("ZELMOR_CPU_DECODE_TIMING"), std::getenv("ZELMOR_TIMING_INTERVAL"));
  auto g = new_decode_graph(s, c.hidden_size, c.num_layers, c.eps);
  g->final_norm_id = c.final_norm_id;
  g->lm_head_wid = c.lm_head_wid;
  g->vocab_size = c.vocab_size;
  g->topk = c.topk;
  g->scoring_func = c.scoring_func;
  g->norm_topk_prob = c.norm_topk_prob;
  g->routed_scaling_factor = c.routed_scaling_factor;
  g->embedding_ptr = c.embedding_ptr;
  g->group_limit = c.group;
  // Sized max(topk, 1), so a topk of 0 still leaves one slot.
  g->mlp.ids.assign(std::max<size_t>(c.topk, 1), 0);
  g->mlp.weights.assign(std::max<size_t>(c.topk, 1), 0.0f);
  g->timing.on = env.on;
  g->timing.interval = env.interval;
  s.graph = std::move(g);
  ZLOG(Decode, info, "DecodeGraph configured: hidden={}, layers={}, vocab={}, topk={}", c.hidden_size, c.num_layers,
       c.vocab_size, c.topk);
}

void set_decode_state(DecodeStore& s, size_t seq_len, size_t kv_max_seq, std::vector<uint64_t> kv_k,
                      std::vector<uint64_t> kv_v, std::vector<uint64_t> conv_state, std::vector<uint64_t> recur_state,
                      std::optional<std::vector<uint64_t>> mla_ckv, std::optional<std::vector<uint64_t>> mla_kpe,
                      KvDtype kv_dtype) {
  DecodeGraph& g = require_graph(s);
  g.kv_dtype = kv_dtype;
  g.kv_k_ptrs = std::move(kv_k);
  g.kv_v_ptrs = std::move(kv_v);
  g.conv_state_ptrs = std::move(conv_state);
  g.recur_state_ptrs = std::move(recur_state);
  // MLA address lists are replaced only when given; otherwise the previous lists stay.
  if (mla_ckv) g.mla_ckv_ptrs = std::move(*mla_ckv);
  if (mla_kpe) g.mla_kpe_ptrs = std::move(*mla_kpe);
  g.seq_len = seq_len;
  g.kv_max_seq = kv_max_seq;
  size_score_buffers(g);
}

void finalize_decode(DecodeStore& s) {
  DecodeGraph& g = require_graph(s);
  // configure_decode starts a new, empty graph: finalizing it before its
  // layers are added again would decode with some layers missing.
  if (g.layers.size() != g.configured_layers)
    throw runtime_error(fmt::format("The decode graph was configured for {} layers and has {}: add every layer "
                                    "after configure_decode, then finalize_decode",
                                    g.configured_layers, g.layers.size()));
  size_attention_scratch(s, g);
  size_mlp_scratch(s, g);
  g.needs_finalize = false;
  // validate_decode_step compares this count with the current layer count, so a step after adding
  // a layer is refused even without a new finalize.
  g.finalized_layers = g.layers.size();
  ZLOG(Decode, info, "DecodeGraph finalized: {} layers, max_k={}, scratch allocated", g.layers.size(),
       g.act_int16.size());
}

namespace {

// An address of 0 counts as unset, like a missing entry.
void require_addr(const std::vector<uint64_t>& list, size_t layer, const char* what) {
  if (layer >= list.size() || list[layer] == 0)
    throw runtime_error(fmt::format("Layer {} has no {} address: call set_decode_state", layer, what));
}

// The position must be strictly below the limit: kv_max_seq 4096 allows positions 0 to 4095.
void require_position(size_t position, size_t limit, const char* what) {
  if (position >= limit) throw value_error(fmt::format("position {} not below {} {}", position, what, limit));
}

}  // namespace

void validate_decode_step(const DecodeStore& s, const DecodeGraph& g, size_t token_id, size_t position) {
  if (g.needs_finalize || g.finalized_layers != g.layers.size())
    throw runtime_error("Call finalize_decode after the last layer change");
  if (token_id >= g.vocab_size)
    throw value_error(fmt::format("token_id {} out of range ({})", token_id, g.vocab_size));
  if (g.embedding_ptr == 0) throw runtime_error("The embedding table address is 0");
  const TransposedWeight& head = weight_at(s, g.lm_head_wid);
  ZELMOR_ASSERT_MSG(head.rows == g.vocab_size, "LM head has {} rows, vocab_size is {}", head.rows, g.vocab_size);
  // Each layer's attention kind decides which limits and addresses apply; any layer neither GQA
  // nor MLA is checked for conv and recurrent state.
  for (size_t l = 0; l < g.layers.size(); ++l) {
    const DecodeLayer& layer = g.layers[l];
    if (const auto* a = std::get_if<GqaAttention>(&layer.attn)) {
      require_position(position, g.kv_max_seq, "kv_max_seq");
      if (g.rope.half_dim > 0) require_position(position, g.rope.max_seq, "the rotary tables' rows");
      require_addr(g.kv_k_ptrs, l, "kv_k");
      require_addr(g.kv_v_ptrs, l, "kv_v");
      (void)a;
    } else if (const auto* a = std::get_if<MlaAttention>(&layer.attn)) {
      require_position(position, g.kv_max_seq, "kv_max_seq");
      require_position(position, a->rope_max_seq, "the MLA rotary tables' rows");
      require_addr(g.mla_ckv_ptrs, l, "mla_ckv");
      require_addr(g.mla_kpe_ptrs, l, "mla_kpe");
    } else {
      require_addr(g.conv_state_ptrs, l, "conv_state");
      require_addr(g.recur_state_ptrs, l, "recur_state");
    }
    // A monostate MLP means neither set_decode_layer_dense nor set_decode_layer_moe was called for
    // this layer.
    if (std::holds_alternative<std::monostate>(layer.mlp))
      throw runtime_error(fmt::format("Layer {} has no MLP: call set_decode_layer_dense or set_decode_layer_moe", l));
    if (const auto* m = std::get_if<MoeMlp>(&layer.mlp)) {
      if (!g.moe) throw runtime_error(fmt::format("Layer {} is an MoE layer: call set_moe_store first", l));
      // The MoE layer index must lie below the expert store's layer count.
      const size_t layers = store_num_layers(*g.moe->store);
      if (m->moe_layer_idx >= layers)
        throw value_error(fmt::format("Layer {} uses MoE layer {}, the expert store has {}", l, m->moe_layer_idx,
                                      layers));
    }
  }
}

const char* timer_line_prefix(Timer t) {
  // The entries follow the Timer order up to Total; the assertion keeps Total itself and beyond
  // out of the table.
  static constexpr const char* kPrefix[] = {
      "  norm:         ", "  la_proj:      ", "  la_conv:      ", "  la_recur:     ", "  la_gate_norm: ",
      "  la_out_proj:  ", "  gqa_proj:     ", "  gqa_rope:     ", "  gqa_attn:     ", "  gqa_o_proj:   ",
      "  mla_proj:     ", "  mla_rope:     ", "  mla_attn:     ", "  mla_o_proj:   ", "  moe_route:    ",
      "  moe_experts:  ", "  moe_shared:   ", "  dense_mlp:    ", "  lm_head:      "};
  const size_t i = static_cast<size_t>(t);
  ZELMOR_ASSERT(i < static_cast<size_t>(Timer::Total));
  return kPrefix[i];
}

std::vector<std::string> timing_report_lines(const DecodeTiming& t) {
  // c is the count of timed steps, at least 1 when decode_step reports; e.g. total 2.0 s over 20
  // steps gives 100.0 ms/tok and 10.00 tok/s.
  const double total = t.seconds[static_cast<size_t>(Timer::Total)];
  const double c = static_cast<double>(t.steps);
  const double avg_ms = total / c * 1000.0;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("=== CPU DECODE TIMING ({} steps, avg {:.1f} ms/tok, {:.2f} tok/s) ===", t.steps, avg_ms,
                              1000.0 / avg_ms));
  // MLA rows are hidden when MlaProj never accumulated time, but their seconds still count toward
  // components.
  const bool mla = t.seconds[static_cast<size_t>(Timer::MlaProj)] > 0.0;
  double components = 0.0;
  for (size_t i = 0; i < static_cast<size_t>(Timer::Total); ++i) {
    const double v = t.seconds[i];
    components += v;
    if (!mla && i >= static_cast<size_t>(Timer::MlaProj) && i <= static_cast<size_t>(Timer::MlaOProj)) continue;
    lines.push_back(fmt::format("{}{:6.1f} ms ({:4.1f}%)", timer_line_prefix(static_cast<Timer>(i)), v / c * 1000.0, v / total * 100.0));
  }
  const double overhead = total - components;
  lines.push_back(fmt::format("  overhead:     {:6.1f} ms ({:4.1f}%)", overhead / c * 1000.0, overhead / total * 100.0));
  return lines;
}

void decode_step(DecodeStore& s, size_t token_id, size_t position, float* output) {
  DecodeGraph& g = require_graph(s);
  require_avx2_fma();
  validate_decode_step(s, g, token_id, position);
  const auto start = std::chrono::steady_clock::now();
  const size_t H = g.hidden_size;
  // Copies row token_id of the host embedding table, H floats; token_id was checked against
  // vocab_size above.
  std::memcpy(g.hidden.data(), layer::host_ptr<const float>(g.embedding_ptr) + token_id * H, H * sizeof(float));
  auto norm = [&](size_t norm_id, bool first) {
    TimerScope t(g.timing, Timer::Norm);
    fused_add_rmsnorm_avx2(std::span<float>(g.hidden).first(H), std::span<float>(g.residual).first(H),
                           norm_at(s, norm_id), g.eps, first, s.norm_bias_one);
  };
  for (size_t l = 0; l < g.layers.size(); ++l) {
    const DecodeLayer& layer = g.layers[l];
    // first is true only for the first layer's input norm; every other call passes false.
    norm(layer.input_norm_id, l == 0);
    if (std::holds_alternative<LinearAttention>(layer.attn))
      la_layer_step(s, g, l);
    else if (std::holds_alternative<MlaAttention>(layer.attn))
      mla_layer_step(s, g, l, position);
    else
      gqa_layer_step(s, g, l, position);
    norm(layer.post_attn_norm_id, false);
    // A monostate MLP would be skipped here, but validate_decode_step has already thrown for it.
    if (std::holds_alternative<DenseMlp>(layer.mlp))
      dense_mlp_step(s, g, l);
    else if (std::holds_alternative<MoeMlp>(layer.mlp))
      moe_mlp_step(s, g, l);
  }
  norm(g.final_norm_id, false);
  {
    TimerScope t(g.timing, Timer::LmHead);
    // The final hidden vector is quantized into the graph's activation buffer, and the LM head
    // writes vocab_size logits into output.
    layer::quantize(g, std::span<const float>(g.hidden).first(H));
    layer::project(s, g, g.lm_head_wid, H, std::span<float>(output, g.vocab_size));
  }
  // Total covers the step from just after validation to here; none of it is kept when timing is
  // off.
  if (!g.timing.on) return;
  DecodeTiming& t = g.timing;
  t.seconds[static_cast<size_t>(Timer::Total)] +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ++t.steps;
  // interval is at least 1 because parse_timing_env never keeps 0.
  if (t.steps % t.interval == 0)
    for (const std::string& line : timing_report_lines(t)) ZLOG(Decode, info, "{}", line);
}

}  // namespace zelmor
