// One decode step of each attention kind over a multi-position cache,
// against references that share only the projections (the store's own
// matmul on the same input) and redo the rest from the definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "decode/decode_layers.hpp"
#include "decode/decode_store.hpp"
#include "decode/vector_ops.hpp"
#include "test_support.hpp"
#include "log_capture.hpp"

namespace zelmor {
namespace {

using Vec = std::vector<float>;

// Draws n values from a normal distribution with mean 0 and standard deviation `scale`, from an
// mt19937 seeded with `seed`, so each seed always gives the same vector. The tests give every
// weight and input its own seed so that no two of them coincide.
Vec randn(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  Vec v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Turns a host pointer into the integer address form that the graph's cache pointer lists and
// set_decode_rope take.
uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Wraps one DecodeStore so the references can run the store's own matmul on the same quantised
// weights that the layer step uses. That way only the attention arithmetic differs between the two
// sides.
struct Model {
  DecodeStore s;
  // The group size is set here, before weight() stores anything, so it is already in place when
  // store_weight_f32 runs.
  explicit Model(size_t group) { s.group_size = group; }
  // Stores a rows x cols random matrix (standard deviation 0.5) at the given bit width and returns
  // its index in s.weights. Layer args and proj() refer to the weight by that index.
  size_t weight(size_t rows, size_t cols, uint32_t seed, uint8_t bits = 8) {
    const Vec w = randn(rows * cols, seed, 0.5f);
    return store_weight_f32(s, w.data(), rows, cols, bits);
  }
  // The output length is the stored weight's row count. The product comes from store_matmul, so
  // quantisation error is identical on both sides of each comparison.
  Vec proj(size_t wid, const Vec& x) {
    Vec out(s.weights[wid].rows);
    store_matmul(s, wid, x.data(), out.data());
    return out;
  }
  // Replaces s.graph with a fresh graph using eps 1e-6, which the references read back as g.eps.
  // The returned reference is only good while s.graph still holds this graph.
  DecodeGraph& graph(size_t hidden, size_t layers) {
    s.graph = new_decode_graph(s, hidden, layers, 1e-6f);
    return *s.graph;
  }
};

// RMS norm as the attention steps apply it: (w * inv) * x, squares in order.
void head_rms(float* x, size_t n, const float* w, float eps) {
  float ss = 0.0f;
  for (size_t i = 0; i < n; ++i) ss += x[i] * x[i];
  // inv is 1/sqrt(mean square + eps); for x = (3, 4) and n = 2 the sum of squares is 25, the mean
  // is 12.5 and inv is about 0.283.
  const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  // The weight is multiplied by inv before x, because the caches are compared with exact equality
  // and a different product order could change the last bit.
  for (size_t i = 0; i < n; ++i) x[i] = (w[i] * inv) * x[i];
}

// Rotates the pairs (i, i + half) by angle i of the given row, so only the first 2·half entries of
// v move. With half 4 and head dim 16, entries 8..15 stay as they are.
void rotate(float* v, const float* c, const float* s, size_t half) {
  for (size_t i = 0; i < half; ++i) {
    const float x1 = v[i], x2 = v[i + half];
    v[i] = x1 * c[i] - x2 * s[i];
    v[i + half] = x1 * s[i] + x2 * c[i];
  }
}

// Softmax-weighted sum in double.
std::vector<double> softmax(const std::vector<double>& sc) {
  // Subtracting the maximum makes the largest term exp(0) = 1, so exp cannot overflow and the sum
  // is at least 1 before the division.
  const double m = *std::max_element(sc.begin(), sc.end());
  std::vector<double> p(sc.size());
  double sum = 0;
  for (size_t t = 0; t < sc.size(); ++t) sum += (p[t] = std::exp(sc[t] - m));
  for (auto& x : p) x /= sum;
  return p;
}

// The tolerance is one absolute bound for every element: rel times the largest magnitude in want,
// and at least 1e-6. Elements near zero are therefore not judged relatively.
void expect_close(const Vec& got, const Vec& want, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double mag = 1e-6;
  for (float w : want) mag = std::max(mag, std::fabs(static_cast<double>(w)));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], rel * mag) << what << " i=" << i;
}

// ---- GQA ---------------------------------------------------------------------

struct GqaCase {
  // When gated, each head's slice of the query projection holds hd query values followed by hd
  // gate values, so the projection has twice as many rows.
  bool gated;
  int q_norm;  // 0 none, 1 shared [hd], 2 per head [nh*hd]
  int k_norm;
  size_t half_dim;  // 0: no rotary tables
  const char* name;
  size_t window = 0;  // sliding window; 0 = all positions
  // One extra logit per query head that joins the softmax denominator but has no value row.
  bool sinks = false;
  bool bias = false;  // q/k/v/o projection biases
};
ZELMOR_PRINT_BY_NAME(GqaCase)

class GqaStep : public ::testing::TestWithParam<GqaCase> {};

TEST_P(GqaStep, MatchesReferenceOverCache) {
  const GqaCase c = GetParam();
  // Each pair of the 4 query heads shares one of the 2 KV heads. P is also the cache length, so
  // the last step fills the final cache row.
  const size_t H = 64, nh = 4, nkv = 2, hd = 16, P = 5;
  Model m(32);
  const size_t qw = m.weight(nh * hd * (c.gated ? 2 : 1), H, 1), kw = m.weight(nkv * hd, H, 2),
               vw = m.weight(nkv * hd, H, 3), ow = m.weight(H, nh * hd, 4);
  // A per-head norm needs one weight row per head (nh·hd or nkv·hd values); a shared norm needs
  // only hd.
  const Vec qn = randn(c.q_norm == 2 ? nh * hd : hd, 5), kn = randn(c.k_norm == 2 ? nkv * hd : hd, 6);
  // The graph has two layers, so the layer under test is layer 1 and uses slot 1 of the cache
  // lists.
  DecodeGraph& g = m.graph(H, 2);
  // layer 0 is another GQA layer, so the cache lists are indexed by layer
  add_decode_gqa_layer(m.s, GqaLayerArgs{0, 0, qw, kw, vw, ow, nullptr, 0, nullptr, 0, false, nh, nkv, hd, 1.0f});
  // A norm length of 0 turns that norm off. sm_scale 0.25 equals 1/sqrt(hd) for hd 16, and the
  // reference scales its scores by the same 0.25.
  GqaLayerArgs a{0, 0, qw, kw, vw, ow, qn.data(), c.q_norm ? qn.size() : 0, kn.data(), c.k_norm ? kn.size() : 0,
                 c.gated, nh, nkv, hd, 0.25f};
  // Sinks and biases are always drawn but only attached when the case asks for them. qb takes the
  // row count of qw, which is doubled when gated.
  const Vec sinks = randn(nh, 7), qb = randn(m.s.weights[qw].rows, 8), kb = randn(nkv * hd, 9),
            vb = randn(nkv * hd, 10), ob = randn(H, 11);
  if (c.sinks) {
    a.sinks = sinks.data();
    a.sinks_len = nh;
  }
  a.sliding_window = c.window;
  if (c.bias) {
    a.q_bias = qb.data();
    a.k_bias = kb.data();
    a.v_bias = vb.data();
    a.o_bias = ob.data();
  }
  add_decode_gqa_layer(m.s, a);
  // Takes x by value and adds b only in bias cases, so the same reference path serves every case.
  auto plus = [&](Vec x, const Vec& b) {
    if (c.bias)
      for (size_t i = 0; i < x.size(); ++i) x[i] += b[i];
    return x;
  };
  // Fills 8 angles per position, 0.3·p·(i+1). The reference reads row p at offset p·half_dim,
  // using the half_dim and row count given to set_decode_rope, so with half_dim 4 both sides read
  // the same overlapping values.
  Vec cos_t(P * 8), sin_t(P * 8);
  for (size_t p = 0; p < P; ++p)
    for (size_t i = 0; i < 8; ++i) {
      cos_t[p * 8 + i] = std::cos(0.3f * p * (i + 1));
      sin_t[p * 8 + i] = std::sin(0.3f * p * (i + 1));
    }
  // Without half_dim no rotary tables are installed, and the reference skips the rotation as well.
  if (c.half_dim) set_decode_rope(m.s, addr(cos_t.data()), addr(sin_t.data()), c.half_dim, P);
  // Each cache has P rows of nkv·hd floats and starts at zero. Only layer 1's slots get these
  // addresses.
  Vec kc(P * nkv * hd, 0.0f), vc(P * nkv * hd, 0.0f);
  g.kv_k_ptrs[1] = addr(kc.data());
  g.kv_v_ptrs[1] = addr(vc.data());
  // kv_max_seq is set before size_attention_scratch. The registration test shows that a step
  // before sizing, or at a position of kv_max_seq or more, raises a Fault.
  g.kv_max_seq = P;
  size_attention_scratch(m.s, g);

  Vec ref_k(P * nkv * hd), ref_v(P * nkv * hd);
  for (size_t p = 0; p < P; ++p) {
    const Vec x = randn(H, 100 + p);
    std::copy(x.begin(), x.end(), g.hidden.begin());
    // Position p writes row p of both caches and replaces g.hidden with this layer's output.
    gqa_layer_step(m.s, g, 1, p);

    Vec qf = plus(m.proj(qw, x), qb), k = plus(m.proj(kw, x), kb), v = plus(m.proj(vw, x), vb), q(nh * hd),
        gate(nh * hd);
    for (size_t h = 0; h < nh; ++h) {
      // Example: with gating, h = 1 and hd = 16, the query is taken from qf[32..47] and the gate
      // from qf[48..63].
      const size_t src = c.gated ? 2 * h * hd : h * hd;
      std::copy_n(&qf[src], hd, &q[h * hd]);
      if (c.gated) std::copy_n(&qf[src + hd], hd, &gate[h * hd]);
    }
    // The loop condition includes c.q_norm, so no head is touched when the norm is off. A per-head
    // weight starts at h·hd; a shared one always starts at 0.
    for (size_t h = 0; h < nh && c.q_norm; ++h) head_rms(&q[h * hd], hd, &qn[c.q_norm == 2 ? h * hd : 0], g.eps);
    for (size_t h = 0; h < nkv && c.k_norm; ++h) head_rms(&k[h * hd], hd, &kn[c.k_norm == 2 ? h * hd : 0], g.eps);
    // The rotation comes after the norm. The cached keys are compared exactly, so the reference
    // must keep this same order.
    if (c.half_dim) {
      for (size_t h = 0; h < nh; ++h) rotate(&q[h * hd], &cos_t[p * c.half_dim], &sin_t[p * c.half_dim], c.half_dim);
      for (size_t h = 0; h < nkv; ++h) rotate(&k[h * hd], &cos_t[p * c.half_dim], &sin_t[p * c.half_dim], c.half_dim);
    }
    // The reference caches k after bias, norm and rotation, and v after bias only.
    std::copy(k.begin(), k.end(), &ref_k[p * nkv * hd]);
    std::copy(v.begin(), v.end(), &ref_v[p * nkv * hd]);
    // Every row written so far must still match exactly, so a later step must not change an
    // earlier row.
    EXPECT_EQ(Vec(kc.begin(), kc.begin() + (p + 1) * nkv * hd), Vec(ref_k.begin(), ref_k.begin() + (p + 1) * nkv * hd));
    EXPECT_EQ(Vec(vc.begin(), vc.begin() + (p + 1) * nkv * hd), Vec(ref_v.begin(), ref_v.begin() + (p + 1) * nkv * hd));

    Vec attn(nh * hd);
    for (size_t h = 0; h < nh; ++h) {
      const size_t kvh = h / (nh / nkv);  // heads 0,1 -> kv 0; 2,3 -> kv 1
      // First cached position inside the window: with window 2 at p = 4 it is 3, so positions 3
      // and 4 are used. Window 9 never exceeds p + 1 here, so it always starts at 0.
      const size_t first = c.window && p + 1 > c.window ? p + 1 - c.window : 0;
      std::vector<double> sc;
      for (size_t t = first; t <= p; ++t) {
        double d = 0;
        for (size_t j = 0; j < hd; ++j) d += double(q[h * hd + j]) * ref_k[(t * nkv + kvh) * hd + j];
        sc.push_back(0.25 * d);
      }
      if (c.sinks) sc.push_back(sinks[h]);  // joins the softmax, dropped from the sum below
      // The weights for positions first..p sit at 0..p−first. A sink weight, if there is one, is
      // last and is never read.
      const auto w = softmax(sc);
      for (size_t j = 0; j < hd; ++j) {
        double o = 0;
        for (size_t t = first; t <= p; ++t) o += w[t - first] * ref_v[(t * nkv + kvh) * hd + j];
        // The gate scales each output element by sigmoid(gate) after the weighted sum over
        // positions.
        if (c.gated) o *= 1.0 / (1.0 + std::exp(-double(gate[h * hd + j])));
        attn[h * hd + j] = static_cast<float>(o);
      }
    }
    if (p == 0 && !c.gated && !c.sinks) {  // one position: the output is V[0] of the head's kv head
      // Head 2 maps to KV head 1, whose V at position 0 starts at offset hd. With one position its
      // softmax weight is exactly 1.
      for (size_t j = 0; j < hd; ++j) EXPECT_NEAR(attn[2 * hd + j], ref_v[hd + j], 1e-6);
    }
    // The layer output must match the o projection of the reference attention (plus o bias) to
    // within 2e-4 of the largest expected magnitude.
    expect_close(Vec(g.hidden.begin(), g.hidden.end()), plus(m.proj(ow, attn), ob), 2e-4, std::string(c.name) + " p=" + std::to_string(p));
  }
}

// Fields after the name fall back to their defaults when not given. For example, window 2 with
// sinks sets only the window and sinks, and the final case is the only one with biases.
INSTANTIATE_TEST_SUITE_P(Decode, GqaStep,
                         ::testing::Values(GqaCase{false, 0, 0, 0, "plain_no_rope"},
                                           GqaCase{false, 1, 1, 8, "shared_norms_full_rope"},
                                           GqaCase{false, 2, 2, 4, "per_head_norms_partial_rope"},
                                           GqaCase{true, 2, 1, 8, "gated_mixed_norms"},
                                           GqaCase{true, 0, 0, 4, "gated_partial_rope"},
                                           GqaCase{false, 0, 0, 8, "sliding_window_2_with_sinks", 2, true},
                                           GqaCase{false, 0, 0, 8, "sliding_window_wider_than_cache", 9},
                                           GqaCase{true, 1, 1, 4, "gated_with_biases_and_sinks", 0, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeGqa, PositionChecksAndRegistrationErrors) {
  const size_t H = 32, nh = 2, nkv = 1, hd = 16;
  Model m(16);
  const size_t qw = m.weight(nh * hd, H, 1), kw = m.weight(nkv * hd, H, 2), vw = m.weight(nkv * hd, H, 3),
               ow = m.weight(H, nh * hd, 4);
  // Valid arguments: no norms, no gate, two query heads over one KV head.
  GqaLayerArgs a{0, 0, qw, kw, vw, ow, nullptr, 0, nullptr, 0, false, nh, nkv, hd, 0.25f};
  EXPECT_THROW(add_decode_gqa_layer(m.s, a), HostError);  // no graph yet
  DecodeGraph& g = m.graph(H, 1);
  // 12 is rejected because head_dim must be a positive multiple of 8, as the exact message checks.
  GqaLayerArgs bad = a;
  bad.head_dim = 12;
  try {
    add_decode_gqa_layer(m.s, bad);
    ADD_FAILURE() << "head_dim 12 accepted";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), HostErrorKind::Value);
    EXPECT_STREQ(e.what(), "head_dim 12 must be a positive multiple of 8");
  }
  // Three sinks for two query heads is rejected.
  const Vec three(3, 0.0f);
  bad = a;
  bad.sinks = three.data();
  bad.sinks_len = 3;
  EXPECT_THROW(add_decode_gqa_layer(m.s, bad), HostError);  // one sink per query head
  // None of the rejected registrations added a layer.
  EXPECT_EQ(g.layers.size(), 0u);
  add_decode_gqa_layer(m.s, a);
  EXPECT_THROW(gqa_layer_step(m.s, g, 0, 0), Fault);  // scratch not sized
  // The caches are filled with −1 so that any write by a step that faults shows up. tab supplies
  // up to 4 rotary rows of 8.
  Vec kc(2 * hd, -1.0f), vc(2 * hd, -1.0f), tab(4 * 8, 0.5f);
  g.kv_max_seq = 2;
  size_attention_scratch(m.s, g);
  EXPECT_THROW(gqa_layer_step(m.s, g, 0, 0), Fault);  // cache addresses not set
  g.kv_k_ptrs[0] = addr(kc.data());
  g.kv_v_ptrs[0] = addr(vc.data());
  // One rotary row means position 1 falls past the tables and faults.
  set_decode_rope(m.s, addr(tab.data()), addr(tab.data()), 8, 1);
  EXPECT_THROW(gqa_layer_step(m.s, g, 0, 1), Fault);  // beyond the rotary tables' rows
  // Four rotary rows now cover position 2, but kv_max_seq 2 still rejects it.
  set_decode_rope(m.s, addr(tab.data()), addr(tab.data()), 8, 4);
  EXPECT_THROW(gqa_layer_step(m.s, g, 0, 2), Fault);  // not below kv_max_seq
  // The faulting steps left the cache untouched.
  EXPECT_TRUE(std::all_of(kc.begin(), kc.end(), [](float v) { return v == -1.0f; }));
  // Position 1 passes every check; with one KV head its key row starts at offset hd.
  gqa_layer_step(m.s, g, 0, 1);
  EXPECT_NE(kc[hd], -1.0f);
}

// ---- MLA -----------------------------------------------------------------------

struct MlaCase {
  int q_path;  // 0 direct, 1 direct with q_a also set, 2 low rank with norm, 3 low rank without norm
  const char* name;
};
ZELMOR_PRINT_BY_NAME(MlaCase)

class MlaStep : public ::testing::TestWithParam<MlaCase> {};

TEST_P(MlaStep, MatchesReferenceOverCache) {
  const MlaCase c = GetParam();
  // Each query head has stride 12: 8 values without rotation followed by 4 rotary values. rank is
  // the latent width and qr the width of the low-rank query.
  const size_t H = 64, nh = 2, rank = 32, nope = 8, rope = 4, vhd = 8, qr = 32, P = 4, stride = nope + rope;
  Model m(16);
  // kva yields rank latent values followed by rope rotary key values shared by all heads. qd is
  // the direct query projection; qa then qb form the low-rank route.
  const size_t kva = m.weight(rank + rope, H, 1), ow = m.weight(H, nh * vhd, 2), qd = m.weight(nh * stride, H, 3),
               qa = m.weight(qr, H, 4), qb = m.weight(nh * stride, qr, 5);
  // w_kc holds a nope x rank matrix per head and w_vc a vhd x rank matrix per head, both supplied
  // as bf16. The reference converts them back with bf16_to_f32.
  std::vector<uint16_t> wkc_b(nh * nope * rank), wvc_b(nh * vhd * rank);
  const Vec wkc_f = randn(wkc_b.size(), 6, 0.3f), wvc_f = randn(wvc_b.size(), 7, 0.3f);
  for (size_t i = 0; i < wkc_b.size(); ++i) wkc_b[i] = f32_to_bf16(wkc_f[i]);
  for (size_t i = 0; i < wvc_b.size(); ++i) wvc_b[i] = f32_to_bf16(wvc_f[i]);
  const Vec kv_norm = randn(rank, 8), q_norm = randn(qr, 9);
  // There are P rows of rope/2 = 2 angles, laid out contiguously; row p holds 0.4·2p and
  // 0.4·(2p+1).
  Vec cos_t(P * rope / 2), sin_t(P * rope / 2);
  for (size_t i = 0; i < cos_t.size(); ++i) {
    cos_t[i] = std::cos(0.4f * i);
    sin_t[i] = std::sin(0.4f * i);
  }
  DecodeGraph& g = m.graph(H, 1);
  MlaLayerArgs a;
  a.kv_a_proj = kva;
  a.o_proj = ow;
  // Case 1 sets both query routes and is checked against the direct projection.
  if (c.q_path <= 1) a.q_proj = qd;
  if (c.q_path >= 1) {
    a.q_a_proj = qa;
    a.q_b_proj = qb;
  }
  a.w_kc = wkc_b.data();
  a.w_kc_len = wkc_b.size();
  a.w_vc = wvc_b.data();
  a.w_vc_len = wvc_b.size();
  a.kv_a_norm = kv_norm.data();
  a.kv_a_norm_len = rank;
  a.q_a_norm = q_norm.data();
  // A q_a_norm length of 0 skips the low-rank norm, which is what separates case 3 from case 2.
  a.q_a_norm_len = c.q_path == 2 ? qr : 0;
  a.rope_cos = cos_t.data();
  a.rope_sin = sin_t.data();
  a.rope_max_seq = P;
  a.num_heads = nh;
  a.kv_lora_rank = rank;
  a.qk_nope_dim = nope;
  a.qk_rope_dim = rope;
  a.v_head_dim = vhd;
  a.sm_scale = 0.2f;
  add_decode_mla_layer(m.s, a);
  // The MLA cache stores per position only the normed latent and the shared rotary key, not
  // per-head keys or values.
  Vec ckv_c(P * rank), kpe_c(P * rope);
  g.mla_ckv_ptrs[0] = addr(ckv_c.data());
  g.mla_kpe_ptrs[0] = addr(kpe_c.data());
  g.kv_max_seq = P;
  size_attention_scratch(m.s, g);

  Vec ref_ckv(P * rank), ref_kpe(P * rope);
  auto rope_ref = [&](float* v, size_t p) {  // evens first, odds second, then rotate
    // For rope 4, (v0, v1, v2, v3) becomes (v0, v2, v1, v3); the rotation with half 2 then turns
    // the original pairs (v0, v1) and (v2, v3).
    const float t[4] = {v[0], v[2], v[1], v[3]};
    std::copy_n(t, 4, v);
    rotate(v, &cos_t[p * 2], &sin_t[p * 2], 2);
  };
  for (size_t p = 0; p < P; ++p) {
    const Vec x = randn(H, 200 + p);
    std::copy(x.begin(), x.end(), g.hidden.begin());
    mla_layer_step(m.s, g, 0, p);

    Vec kv = m.proj(kva, x), q;
    std::copy_n(kv.begin(), rank, &ref_ckv[p * rank]);
    // The cached latent is the first rank outputs after RMS norm with kv_norm; the rotary key
    // takes the next rope outputs.
    head_rms(&ref_ckv[p * rank], rank, kv_norm.data(), g.eps);
    std::copy_n(&kv[rank], rope, &ref_kpe[p * rope]);
    rope_ref(&ref_kpe[p * rope], p);
    if (c.q_path <= 1) {
      q = m.proj(qd, x);
    } else {
      Vec low = m.proj(qa, x);
      if (c.q_path == 2) head_rms(low.data(), qr, q_norm.data(), g.eps);
      q = m.proj(qb, low);
    }
    // Only each head's rotary tail, from offset nope, is rotated.
    for (size_t h = 0; h < nh; ++h) rope_ref(&q[h * stride + nope], p);
    // Both caches are compared whole, so rows not yet written must still be zero on both sides.
    EXPECT_EQ(ckv_c, ref_ckv) << c.name << " p=" << p;
    EXPECT_EQ(kpe_c, ref_kpe) << c.name << " p=" << p;

    Vec vout(nh * vhd);
    for (size_t h = 0; h < nh; ++h) {
      // The score for position t is q_rope·kpe[t] plus the non-rotary part taken through w_kc and
      // the latent, all scaled by sm_scale 0.2.
      std::vector<double> sc(p + 1);
      for (size_t t = 0; t <= p; ++t) {
        double s = 0;
        for (size_t i = 0; i < rope; ++i) s += double(q[h * stride + nope + i]) * ref_kpe[t * rope + i];
        for (size_t i = 0; i < nope; ++i)  // q_nope . (w_kc[h][i] . ckv[t]) without absorption
          for (size_t r = 0; r < rank; ++r)
            s += double(q[h * stride + i]) * bf16_to_f32(wkc_b[(h * nope + i) * rank + r]) * ref_ckv[t * rank + r];
        sc[t] = 0.2 * s;
      }
      const auto w = softmax(sc);
      // The context is the softmax-weighted sum of latents, which w_vc then maps from rank down to
      // vhd for each head.
      std::vector<double> ctx(rank, 0.0);
      for (size_t t = 0; t <= p; ++t)
        for (size_t r = 0; r < rank; ++r) ctx[r] += w[t] * ref_ckv[t * rank + r];
      if (p == 0)
        for (size_t r = 0; r < rank; ++r) EXPECT_NEAR(ctx[r], ref_ckv[r], 1e-6);  // one latent, weight 1
      for (size_t j = 0; j < vhd; ++j) {
        double o = 0;
        for (size_t r = 0; r < rank; ++r) o += bf16_to_f32(wvc_b[(h * vhd + j) * rank + r]) * ctx[r];
        vout[h * vhd + j] = static_cast<float>(o);
      }
    }
    // This layer has no biases. The output is the o projection of the per-head values.
    expect_close(Vec(g.hidden.begin(), g.hidden.end()), m.proj(ow, vout), 2e-4,
                 std::string(c.name) + " p=" + std::to_string(p));
  }
}

INSTANTIATE_TEST_SUITE_P(Decode, MlaStep,
                         ::testing::Values(MlaCase{0, "direct"}, MlaCase{1, "direct_wins_over_low_rank"},
                                           MlaCase{2, "low_rank_with_norm"}, MlaCase{3, "low_rank_without_norm"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeMla, RotaryPairsAreTheInterleavedNeighbours) {
  // Stored (a, b, c, d) -> evens first [a, c, b, d]; a quarter turn (cos 0, sin 1)
  // maps (v0, v2) = (a, b) to (-b, a) and (v1, v3) = (c, d) to (-d, c).
  const size_t H = 16, rank = 8, rope = 4;
  Model m(8);
  // kv_a has rank + rope = 12 rows of H columns and is zero except in the rotary rows.
  Vec kv_a(12 * H, 0.0f);
  const float vals[4] = {1, 2, 3, 4};
  for (size_t i = 0; i < 4; ++i) kv_a[(rank + i) * H + i] = vals[i];  // kpe row i picks input i
  // Stored at 8 bits, so the kpe values are only close to 1..4, hence the 0.02 tolerance below.
  const size_t kva = store_weight_f32(m.s, kv_a.data(), 12, H, 8);
  const size_t qd = m.weight(rope, H, 1), ow = m.weight(H, 8, 2);
  // w_vc is all zeros, and neither w_kc nor qk_nope_dim is set; only the rotary key is checked.
  std::vector<uint16_t> wvc(8 * rank, 0);
  // A single rotary row with cos 0 and sin 1 for both pairs.
  const Vec ones(rank, 1.0f), cos0(2, 0.0f), sin1(2, 1.0f);
  DecodeGraph& g = m.graph(H, 1);
  MlaLayerArgs a;
  a.kv_a_proj = kva;
  a.o_proj = ow;
  a.q_proj = qd;
  a.w_vc = wvc.data();
  a.w_vc_len = wvc.size();
  a.kv_a_norm = ones.data();
  a.kv_a_norm_len = rank;
  a.rope_cos = cos0.data();
  a.rope_sin = sin1.data();
  a.rope_max_seq = 1;
  a.num_heads = 1;
  a.kv_lora_rank = rank;
  a.qk_rope_dim = rope;
  a.v_head_dim = 8;
  add_decode_mla_layer(m.s, a);
  Vec ckv(rank), kpe(rope);
  g.mla_ckv_ptrs[0] = addr(ckv.data());
  g.mla_kpe_ptrs[0] = addr(kpe.data());
  g.kv_max_seq = 1;
  size_attention_scratch(m.s, g);
  // Inputs 0..3 are 1 and the rest 0, so kpe row i comes out as about vals[i].
  std::fill(g.hidden.begin(), g.hidden.end(), 0.0f);
  std::fill_n(g.hidden.begin(), 4, 1.0f);
  mla_layer_step(m.s, g, 0, 0);
  // Worked out: reordering gives (1, 3, 2, 4); the pair (1, 2) turns to (−2, 1) and (3, 4) to (−4,
  // 3). Written back, that is (−2, −4, 1, 3).
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(kpe[i], (Vec{-2, -4, 1, 3})[i], 0.02) << i;  // bf16 scales
  EXPECT_THROW(mla_layer_step(m.s, g, 0, 1), Fault);  // beyond the copied tables
}

TEST(DecodeMla, RegistrationChecksAndMissingQueryPath) {
  const size_t H = 16, rank = 8, rope = 4;
  Model m(8);
  const size_t kva = m.weight(rank + rope, H, 1), ow = m.weight(H, 8, 2);
  // The sizes match the args: 1 head × 2 nope × 8 rank = 16, and 1 × 8 vhd × 8 = 64.
  std::vector<uint16_t> wkc(2 * rank), wvc(8 * rank);
  const Vec norm(rank, 1.0f), tab(2, 1.0f);
  MlaLayerArgs a;
  a.kv_a_proj = kva;
  a.o_proj = ow;
  a.w_kc = wkc.data();
  a.w_kc_len = wkc.size();
  a.w_vc = wvc.data();
  a.w_vc_len = wvc.size();
  a.kv_a_norm = norm.data();
  a.kv_a_norm_len = rank;
  a.rope_cos = tab.data();
  a.rope_sin = tab.data();
  a.rope_max_seq = 1;
  a.num_heads = 1;
  a.kv_lora_rank = rank;
  a.qk_nope_dim = 2;
  a.qk_rope_dim = rope;
  a.v_head_dim = 8;
  EXPECT_THROW(add_decode_mla_layer(m.s, a), HostError);  // no graph
  DecodeGraph& g = m.graph(H, 1);
  // Each entry edits a copy of the valid args, and the registration must raise a Value error with
  // exactly that message, which includes the computed expected size.
  struct Bad {
    void (*edit)(MlaLayerArgs&);
    const char* msg;
  };
  const Bad bad[] = {
      {[](MlaLayerArgs& x) { x.w_kc_len -= 1; }, "w_kc_len 15 must equal num_heads x qk_nope_dim x kv_lora_rank = 16"},
      {[](MlaLayerArgs& x) { x.w_vc_len += 1; }, "w_vc_len 65 must equal num_heads x v_head_dim x kv_lora_rank = 64"},
      {[](MlaLayerArgs& x) { x.kv_a_norm_len = 7; }, "kv_a_norm_len 7 is below kv_lora_rank 8"},
      {[](MlaLayerArgs& x) { x.qk_rope_dim = 3; }, "qk_rope_dim 3 must be even and at most 256"},
  };
  for (const Bad& b : bad) {
    MlaLayerArgs x = a;
    b.edit(x);
    try {
      add_decode_mla_layer(m.s, x);
      ADD_FAILURE() << b.msg;
    } catch (const HostError& e) {
      EXPECT_EQ(e.kind(), HostErrorKind::Value);
      EXPECT_STREQ(e.what(), b.msg);
    }
  }
  // The rejected registrations added no layer.
  EXPECT_TRUE(g.layers.empty());
  add_decode_mla_layer(m.s, a);  // neither q_proj nor q_a_proj: fails at the step
  Vec ckv(rank), kpe(rope);
  g.mla_ckv_ptrs[0] = addr(ckv.data());
  g.mla_kpe_ptrs[0] = addr(kpe.data());
  g.kv_max_seq = 1;
  size_attention_scratch(m.s, g);
  // The missing query route is only detected at the step, and the message names layer index 0.
  try {
    mla_layer_step(m.s, g, 0, 0);
    ADD_FAILURE() << "no query path accepted";
  } catch (const Fault& e) {
    EXPECT_STREQ(e.what(), "MLA layer 0 has neither q_proj nor q_a_proj");
  }
}

// ---- linear attention -----------------------------------------------------------

TEST(DecodeLinearAttention, LayerStepMatchesReferenceOverSteps) {
  // nv = nk·hr value heads share nk key heads; kd is the conv kernel length.
  const size_t H = 64, nk = 2, hr = 2, nv = 4, dk = 8, dv = 8, kd = 4;
  // 2·2·8 + 4·8 = 64 conv channels: q and k for each key head, plus v for each value head.
  const size_t conv_dim = 2 * nk * dk + nv * dv;
  Model m(16);
  // qkvz_w has nk·(2dk + 2·hr·dv) = 96 rows, and ba_w has two rows per value head.
  const size_t qkvz_w = m.weight(nk * (2 * dk + 2 * hr * dv), H, 1), ba_w = m.weight(2 * nv, H, 2),
               out_w = m.weight(H, nv * dv, 3);
  const Vec conv_w = randn(conv_dim * kd, 4), a_log = randn(nv, 5, 0.5f), dt_bias = randn(nv, 6),
            norm_w = randn(nv * dv, 7);
  DecodeGraph& g = m.graph(H, 1);
  LaLayerArgs a{0, 0, qkvz_w, ba_w, out_w, conv_w.data(), a_log.data(), dt_bias.data(), norm_w.data(),
                LaShape{nk, nv, dk, dv, hr, kd}, 0.35f};
  add_decode_la_layer(m.s, a);
  // Layer 0 starts with a zero conv state of conv_dim x kd and a zero recurrent state of dk x dv
  // per value head.
  Vec conv_state(conv_dim * kd, 0.0f), recur(nv * dk * dv, 0.0f);
  g.conv_state_ptrs[0] = addr(conv_state.data());
  g.recur_state_ptrs[0] = addr(recur.data());
  size_attention_scratch(m.s, g);

  // ref_conv advances alongside the layer's own state. S is the reference recurrent state, kept in
  // double.
  Vec ref_conv = conv_state;
  std::vector<double> S(nv * dk * dv, 0.0);
  // Three steps, so state carried over from earlier steps takes part.
  for (size_t step = 0; step < 3; ++step) {
    const Vec x = randn(H, 300 + step);
    std::copy(x.begin(), x.end(), g.hidden.begin());
    la_layer_step(m.s, g, 0);

    const Vec qkvz = m.proj(qkvz_w, x), ba = m.proj(ba_w, x);
    Vec q(nv * dk), k(nv * dk), v(nv * dv), z(nv * dv), gg(nv), beta(nv);
    // The reference reuses linear_attention_conv for the conv and the gate/beta derivation,
    // updating ref_conv in place, so only the recurrence and the output norm are written out
    // below.
    linear_attention_conv(a.shape, qkvz.data(), ba.data(), ref_conv.data(), conv_w.data(), a_log.data(),
                          dt_bias.data(), 0.35f, LaConvOut{q.data(), k.data(), v.data(), z.data(), gg.data(), beta.data()});
    EXPECT_EQ(conv_state, ref_conv) << "step " << step;
    Vec gated(nv * dv);
    for (size_t h = 0; h < nv; ++h) {
      // For each value head: decay S by exp(g), read kv = Sᵀk, then apply S += k ⊗ beta·(v − kv),
      // and read the output as Sᵀq from the updated state.
      double* Sh = &S[h * dk * dv];
      std::vector<double> kv(dv, 0.0), o(dv, 0.0);
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < dv; ++j) {
          // Each element is decayed just before it adds to kv, so kv is read from the decayed
          // state.
          Sh[i * dv + j] *= std::exp(double(gg[h]));
          kv[j] += k[h * dk + i] * Sh[i * dv + j];
        }
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < dv; ++j) {
          // The update needs the complete kv from the first loop, so the two loops cannot be
          // merged.
          Sh[i * dv + j] += k[h * dk + i] * (beta[h] * (v[h * dv + j] - kv[j]));
          o[j] += Sh[i * dv + j] * q[h * dk + i];
        }
      // An RMS norm over each head's dv outputs, then multiplied by silu(z) = z·sigmoid(z) and the
      // norm weight.
      double ss = 0;
      for (double val : o) ss += val * val;
      const double inv = 1.0 / std::sqrt(ss / dv + g.eps);
      for (size_t j = 0; j < dv; ++j) {
        const double zz = z[h * dv + j];
        gated[h * dv + j] = static_cast<float>(zz / (1 + std::exp(-zz)) * inv * o[j] * norm_w[h * dv + j]);
      }
    }
    // The state tolerance is 1e-4 combining absolute and relative error, since the reference works
    // in double and the layer in float.
    for (size_t i = 0; i < S.size(); ++i) EXPECT_NEAR(recur[i], S[i], 1e-4 * (1 + std::fabs(S[i]))) << "state " << i;
    expect_close(Vec(g.hidden.begin(), g.hidden.end()), m.proj(out_w, gated), 1e-3, "step " + std::to_string(step));
  }
}

TEST(DecodeLinearAttention, RegistrationChecks) {
  Model m(16);
  // One zero buffer serves every array argument; all weight indices are 0.
  const Vec buf(4096, 0.0f);
  LaLayerArgs a{0, 0, 0, 0, 0, buf.data(), buf.data(), buf.data(), buf.data(), LaShape{2, 4, 8, 8, 2, 4}, 1.0f};
  EXPECT_THROW(add_decode_la_layer(m.s, a), HostError);
  DecodeGraph& g = m.graph(16, 1);
  // Each shape breaks one rule. For example, nv 3 ≠ nk 2 × hr 2, dv 12 is not a multiple of 8, and
  // kernel length 0 is not positive.
  const std::pair<LaShape, const char*> bad[] = {
      {LaShape{2, 3, 8, 8, 2, 4}, "nv 3 must equal nk 2 x hr 2"},
      {LaShape{2, 4, 8, 8, 0, 4}, "nv 4 must equal nk 2 x hr 0"},
      {LaShape{2, 4, 8, 12, 2, 4}, "dv 12 must be a positive multiple of 8"},
      {LaShape{2, 4, 8, 8, 2, 0}, "kernel_dim must be positive"},
  };
  for (const auto& [shape, msg] : bad) {
    LaLayerArgs x = a;
    x.shape = shape;
    try {
      add_decode_la_layer(m.s, x);
      ADD_FAILURE() << msg;
    } catch (const HostError& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
  // None of the rejected shapes added a layer.
  EXPECT_TRUE(g.layers.empty());
}

// ---- store reorganisations -------------------------------------------------------

TEST(DecodeStoreLayout, RepackCountsAndConsolidatedViews) {
  Model m(32);
  // Two weights: 64x64 at 4 bits and 300x64 at 8 bits.
  m.weight(64, 64, 1, 4);
  m.weight(300, 64, 2, 8);
  // After consolidation there are two regions, and the packed data and scales of these weights are
  // views.
  consolidate_weights_mmap(m.s);
  ASSERT_EQ(m.s.mmap_regions.size(), 2u);
  EXPECT_TRUE(m.s.weights[0].packed.is_view() && m.s.weights[1].scales.is_view());
  m.weight(16, 64, 3, 4);  // stored after consolidation: owned
  // Captures info logs so that the second repack's message can be checked.
  testing::LogCapture log("info");
  // Repacking counts all three weights, both view-backed and owned, and afterwards no buffer is a
  // view.
  EXPECT_EQ(repack_decode_weights_tiled(m.s), 3u);
  for (const auto& w : m.s.weights) EXPECT_TRUE(w.tiled && !w.packed.is_view() && !w.scales.is_view());
  // A second repack has nothing left to do, and its log line reports 0 weights and 0 experts.
  repack_to_tiled(m.s);
  bool logged = false;
  for (const auto& l : log.lines())
    logged |= l.find("Repacked to tiled layout: 0 weights + 0 experts in ") != std::string::npos;
  EXPECT_TRUE(logged);
  // Consolidation is rejected once the weights are tiled.
  EXPECT_THROW(consolidate_weights_mmap(m.s), HostError);
}

}  // namespace
}  // namespace zelmor
