// Gated DeltaNet linear-attention layer: registration, the convolution step
// (un-interleave, causal depthwise conv, SiLU, L2-normalised q/k with head
// expansion, gates) and the layer step.
#include <cmath>
#include <cstring>
#include <vector>

#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/decode_layers.hpp"
#include "decode/layer_support.hpp"
#include "decode/vector_ops.hpp"

namespace zelmor {

// Checks linear-attention shapes, registers such layers and runs one token through one.
// check_la_shape guards the sizes that buffers derive from, both at registration and in the
// standalone conv entry. add_decode_la_layer copies conv, a_log, dt_bias and norm weights from
// caller memory into a LinearAttention appended to the graph. la_layer_step quantizes the hidden
// vector, projects it to qkvz and ba, and runs linear_attention_conv_step, which shifts the
// layer's conv state in place. It then hands the results and the recurrent state to the recurrent
// kernel, applies the gated norm and projects back over the hidden vector.
void check_la_shape(const LaShape& sh) {
  // Every buffer size derives from these: nk groups of hr value heads each make the nv heads.
  uint64_t heads = 0;
  // For example, nk=4 and hr=2 require nv=8; the overflow check keeps a wrapped product from
  // matching nv.
  if (sh.nk == 0 || sh.hr == 0 || __builtin_mul_overflow(sh.nk, sh.hr, &heads) || sh.nv != heads)
    throw value_error(fmt::format("nv {} must equal nk {} x hr {}", sh.nv, sh.nk, sh.hr));
  if (sh.dk == 0) throw value_error("dk must be positive");
  // The recurrent kernel works on whole groups of 8 value lanes.
  if (sh.dv == 0 || sh.dv % 8 != 0) throw value_error(fmt::format("dv {} must be a positive multiple of 8", sh.dv));
  if (sh.kernel_dim == 0) throw value_error("kernel_dim must be positive");
}

void add_decode_la_layer(DecodeStore& s, const LaLayerArgs& a) {
  DecodeGraph& g = require_graph(s);
  const LaShape& sh = a.shape;
  check_la_shape(sh);
  LinearAttention la;
  const size_t cd = sh.conv_dim();
  // The taps are channel-major: channel c's kernel_dim weights start at c*kernel_dim, as the step
  // reads them. The caller's pointers must hold the counts copied here.
  la.conv_weight.assign(a.conv_weight, a.conv_weight + cd * sh.kernel_dim);
  la.a_log.assign(a.a_log, a.a_log + sh.nv);
  la.dt_bias.assign(a.dt_bias, a.dt_bias + sh.nv);
  la.norm_weight.assign(a.norm_weight, a.norm_weight + sh.nv * sh.dv);
  la.in_proj_qkvz = a.in_proj_qkvz;
  la.in_proj_ba = a.in_proj_ba;
  la.out_proj = a.out_proj;
  la.nk = sh.nk;
  la.nv = sh.nv;
  la.dk = sh.dk;
  la.dv = sh.dv;
  la.hr = sh.hr;
  la.kernel_dim = sh.kernel_dim;
  la.conv_dim = cd;
  la.scale = a.scale;
  g.layers.push_back(DecodeLayer{a.input_norm_id, a.post_attn_norm_id, std::move(la)});
}

void linear_attention_conv_step(const LaShape& sh, const float* qkvz, const float* ba, float* conv_state,
                                const float* conv_weight, const float* a_log, const float* dt_bias, float scale,
                                const LaConvOut& out, const LaConvScratch& scratch, bool fast_silu) {
  if (sh.hr == 0) fail("attempt to divide by zero");
  const size_t nk = sh.nk, nv = sh.nv, dk = sh.dk, dv = sh.dv, hr = sh.hr, kd = sh.kernel_dim;
  const size_t cd = sh.conv_dim();
  float* mixed = scratch.mixed;
  // qkvz group i: q (dk), k (dk), hr values (dv each), hr gates (dv each).
  const size_t group = 2 * dk + 2 * hr * dv;
  // mixed becomes all queries, then all keys, then all values, while the gates go straight to
  // out.z. Each ba group holds hr b values followed by hr a values, e.g. hr=2 gives b0 b1 a0 a1.
  for (size_t i = 0; i < nk; ++i) {
    const float* gp = qkvz + i * group;
    std::memcpy(mixed + i * dk, gp, dk * sizeof(float));
    std::memcpy(mixed + nk * dk + i * dk, gp + dk, dk * sizeof(float));
    std::memcpy(mixed + 2 * nk * dk + i * hr * dv, gp + 2 * dk, hr * dv * sizeof(float));
    std::memcpy(out.z + i * hr * dv, gp + 2 * dk + hr * dv, hr * dv * sizeof(float));
    for (size_t r = 0; r < hr; ++r) {
      scratch.b[i * hr + r] = ba[i * 2 * hr + r];
      scratch.a[i * hr + r] = ba[i * 2 * hr + hr + r];
    }
  }
  // For each channel, the window shifts left by one, the new input is appended and the result is
  // dotted with the taps. With kd=4, s0 s1 s2 s3 becomes s1 s2 s3 x and y = s1*w0 + s2*w1 + s3*w2
  // + x*w3, which replaces x in mixed.
  for (size_t c = 0; c < cd; ++c) {
    float* row = conv_state + c * kd;
    const float* w = conv_weight + c * kd;
    std::memmove(row, row + 1, (kd - 1) * sizeof(float));
    row[kd - 1] = mixed[c];
    float y = 0.0f;
    for (size_t l = 0; l < kd; ++l) y += row[l] * w[l];
    mixed[c] = y;
  }
  // The layer step passes true; the standalone entry uses the exact form.
  if (fast_silu) {
    fast_silu_avx2(mixed, cd);
  } else {
    for (size_t c = 0; c < cd; ++c) mixed[c] = silu_exact(mixed[c]);
  }
  // q is read from offset 0 of mixed and k from offset nk*dk, each written out for nv heads; only
  // q takes scale.
  l2_normalize_expand_avx2(mixed, 0, out.q, dk, scale, nv, hr);
  l2_normalize_expand_avx2(mixed, nk * dk, out.k, dk, 1.0f, nv, hr);
  std::memcpy(out.v, mixed + 2 * nk * dk, nv * dv * sizeof(float));
  for (size_t h = 0; h < nv; ++h) {
    // beta = 1/(1+e^-b), e.g. b=0 gives 0.5.
    out.beta[h] = 1.0f / (std::exp(-scratch.b[h]) + 1.0f);
    const float sp_in = scratch.a[h] + dt_bias[h];
    // Softplus: above 20 it equals its input to float precision, so exp is skipped. With a_log 0
    // and a + dt_bias 0, sp = ln 2 and g ≈ -0.693.
    const float sp = sp_in > 20.0f ? sp_in : std::log(std::exp(sp_in) + 1.0f);
    out.g[h] = -std::exp(a_log[h]) * sp;
  }
}

// The standalone entry validates the shape and allocates fresh scratch on each call.
void linear_attention_conv(const LaShape& sh, const float* qkvz, const float* ba, float* conv_state,
                           const float* conv_weight, const float* a_log, const float* dt_bias, float scale,
                           const LaConvOut& out) {
  check_la_shape(sh);
  std::vector<float> mixed(sh.conv_dim()), b(sh.nv), a(sh.nv);
  linear_attention_conv_step(sh, qkvz, ba, conv_state, conv_weight, a_log, dt_bias, scale, out,
                             LaConvScratch{mixed.data(), b.data(), a.data()}, false);
}

void la_layer_step(const DecodeStore& s, DecodeGraph& g, size_t layer) {
  ZELMOR_ASSERT(layer < g.layers.size());
  const auto& a = std::get<LinearAttention>(g.layers[layer].attn);
  const size_t H = g.hidden_size;
  const LaShape sh{a.nk, a.nv, a.dk, a.dv, a.hr, a.kernel_dim};
  auto& sc = g.scratch;
  // Output sizes come from the weights' rows and are then checked against the shape, e.g. nk=4,
  // dk=2, hr=2, dv=8 needs 144 qkvz rows and 16 ba rows.
  std::span<float> qkvz = layer::slice(sc.la_qkvz, weight_at(s, a.in_proj_qkvz).rows, "la_qkvz");
  std::span<float> ba = layer::slice(sc.la_ba, weight_at(s, a.in_proj_ba).rows, "la_ba");
  ZELMOR_ASSERT_MSG(qkvz.size() == a.nk * (2 * a.dk + 2 * a.hr * a.dv) && ba.size() == 2 * a.nv,
                    "linear attention projections [{}], [{}] do not match the layer shape", qkvz.size(), ba.size());
  const size_t qk_n = a.nv * a.dk, v_n = a.nv * a.dv;
  LaConvOut out{layer::slice(sc.la_q, qk_n, "la_q").data(),      layer::slice(sc.la_k, qk_n, "la_k").data(),
                layer::slice(sc.la_v, v_n, "la_v").data(),       layer::slice(sc.la_z, v_n, "la_z").data(),
                layer::slice(sc.la_g, a.nv, "la_g").data(),      layer::slice(sc.la_beta, a.nv, "la_beta").data()};
  LaConvScratch scratch{layer::slice(sc.la_mixed, a.conv_dim, "la_mixed").data(),
                        layer::slice(sc.la_b, a.nv, "la_b").data(), layer::slice(sc.la_a, a.nv, "la_a").data()};
  std::span<float> recur = layer::slice(sc.la_recur_out, v_n, "la_recur_out");
  std::span<float> gated = layer::slice(sc.la_gated_out, v_n, "la_gated_out");
  float* conv_state = layer::host_ptr(layer::layer_addr(g.conv_state_ptrs, layer, "conv_state"));
  float* recur_state = layer::host_ptr(layer::layer_addr(g.recur_state_ptrs, layer, "recur_state"));
  {
    TimerScope t(g.timing, Timer::LaProj);
    layer::quantize(g, std::span<const float>(g.hidden).first(H));
    layer::project_many(s, g, {{a.in_proj_qkvz, qkvz}, {a.in_proj_ba, ba}}, H);
  }
  {
    TimerScope t(g.timing, Timer::LaConv);
    linear_attention_conv_step(sh, qkvz.data(), ba.data(), conv_state, a.conv_weight.data(), a.a_log.data(),
                               a.dt_bias.data(), a.scale, out, scratch, true);
  }
  {
    TimerScope t(g.timing, Timer::LaRecur);
    linear_attention_recurrent_avx2(recur_state, out.q, out.k, out.v, out.g, out.beta, recur.data(), a.nv, a.dk,
                                    a.dv);
  }
  {
    TimerScope t(g.timing, Timer::LaGateNorm);
    gated_rmsnorm_silu_avx2(recur.data(), out.z, a.norm_weight.data(), g.eps, gated.data(), a.nv, a.dv);
  }
  {
    TimerScope t(g.timing, Timer::LaOutProj);
    // gated is quantized over the input's buffer, and out_proj (K = nv*dv) replaces the hidden
    // vector's first H values.
    layer::quantize(g, gated);
    layer::project(s, g, a.out_proj, v_n, std::span<float>(g.hidden).first(H));
  }
}

}  // namespace zelmor
