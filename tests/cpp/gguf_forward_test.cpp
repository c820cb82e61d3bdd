// MoE layer forward over native GGUF experts: one expert against a float
// reference built from the dequantizer, the choice between the integer and
// f32 paths, the three ways of splitting a token's experts (bit-identical),
// the shared block and its scaling, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "gguf/dequant.hpp"
#include "gguf_kernels/gguf_matvec.hpp"
#include "gguf_test_support.hpp"
#include "kernel_test_support.hpp"
#include "moe/gguf_forward.hpp"
#include "moe/layer_forward.hpp"

namespace zelmor {
namespace {

using testing::fault_text;
using testing::random_gguf_blocks;
using testing::same_bits;

// Gate and up are each `inter` rows of h / block-elements blocks, and down is h rows of inter /
// block-elements blocks; h and inter are assumed to be multiples of the block sizes, since the
// division drops any remainder. For example, h = 512, inter = 256 with Q4_K gate/up and Q6_K down
// gives 2 blocks per gate row and 1 per down row.
GgufExpertWeights random_gguf_expert(std::mt19937_64& rng, size_t h, size_t inter, GgmlType gu, GgmlType dn) {
  const size_t gb = h / ggml_block_elems(gu), db = inter / ggml_block_elems(dn);
  return GgufExpertWeights{random_gguf_blocks(rng, gu, inter, gb), random_gguf_blocks(rng, gu, inter, gb),
                           random_gguf_blocks(rng, dn, h, db), inter, h, gu, dn};
}

// Values are drawn from a standard normal and stored as bf16 bits, so the reference and the
// kernels read the same rounded inputs.
std::vector<uint16_t> random_activation(std::mt19937_64& rng, size_t h) {
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<uint16_t> v(h);
  for (auto& x : v) x = f32_to_bf16(nd(rng));
  return v;
}

// Double-precision MLP over the dequantized weights.
std::vector<double> reference_expert(const GgufExpertWeights& e, const std::vector<uint16_t>& act) {
  const size_t h = e.hidden_size, inter = e.intermediate_size;
  // value() unwraps the Result; every type this helper is given must be decodable by
  // dequantize_raw_data.
  auto deq = [](GgmlType t, const std::vector<uint8_t>& b, size_t n) { return dequantize_raw_data(t, b, n).value(); };
  // Gate and up are row-major with inter rows of h columns: weight (k, j) sits at k * h + j.
  const auto g = deq(e.gate_up_type, e.gate, h * inter), u = deq(e.gate_up_type, e.up, h * inter);
  // Down is transposed relative to gate: h rows of inter columns, with weight (j, k) at j * inter
  // + k.
  const auto d = deq(e.down_type, e.down, h * inter);
  std::vector<double> a(inter), out(h);
  for (size_t k = 0; k < inter; ++k) {
    double gs = 0, us = 0;
    for (size_t j = 0; j < h; ++j) {
      gs += double(g[k * h + j]) * bf16_to_f32(act[j]);
      us += double(u[k * h + j]) * bf16_to_f32(act[j]);
    }
    // SiLU of the gate sum, gs * sigmoid(gs) written as gs / (1 + e^-gs), times the up sum.
    a[k] = gs / (1 + std::exp(-gs)) * us;
  }
  for (size_t j = 0; j < h; ++j)
    for (size_t k = 0; k < inter; ++k) out[j] += double(d[j * inter + k]) * a[k];
  return out;
}

// The tolerance is rel times the largest |want|, not per element: with a peak of 10 and rel 2e-3,
// every output may be off by up to 0.02.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel) {
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], rel * scale) << "index " << j;
}

struct TypePair {
  GgmlType gate_up;
  GgmlType down;
};

// Parameterized over gate/up and down types, so each pair runs as its own named case.
class GgufExpertForward : public ::testing::TestWithParam<TypePair> {};

TEST_P(GgufExpertForward, MatchesDequantizedReference) {
  std::mt19937_64 rng(21);
  const auto [gu, dn] = GetParam();
  const GgufExpertWeights e = random_gguf_expert(rng, 512, 256, gu, dn);
  const auto act = random_activation(rng, 512);
  GgufScratch s = GgufScratch::create(8, 8);  // grows to the expert
  expert_forward_gguf(e, act, s);
  ASSERT_EQ(s.output.size(), 512u);
  // The integer path quantizes the activations to 16 bits: a few 1e-4 of the largest output.
  expect_close(s.output, reference_expert(e, act), 2e-3);
}

// The pairs mix block sizes: 32-element types alone, 256-element K types alone, and Q5_0 gate/up
// (32) with Q4_K down (256).
INSTANTIATE_TEST_SUITE_P(Types, GgufExpertForward,
                         ::testing::Values(TypePair{GgmlType::Q4_0, GgmlType::Q4_0},
                                           TypePair{GgmlType::Q8_0, GgmlType::Q8_0},
                                           TypePair{GgmlType::Q4_K, GgmlType::Q6_K},
                                           TypePair{GgmlType::Q5_0, GgmlType::Q4_K}),
                         [](const auto& info) {
                           // The case name joins the two type names, for example Q4_K_Q6_K.
                           return std::string(ggml_type_name(info.param.gate_up)) + "_" +
                                  std::string(ggml_type_name(info.param.down));
                         });

// H = 48 is not a multiple of 32: even Q8_0 takes the f32 path (its one
// whole block per row), so the result is exactly the f32 composition.
TEST(GgufExpertForward, HiddenNotMultipleOf32TakesTheF32Path) {
  std::mt19937_64 rng(5);
  const size_t h = 48, inter = 64;
  // Down has inter = 64 columns, which is two whole Q8_0 blocks per row, so only gate and up are
  // affected by the odd width.
  GgufExpertWeights e{random_gguf_blocks(rng, GgmlType::Q8_0, inter, 1), random_gguf_blocks(rng, GgmlType::Q8_0, inter, 1),
                      random_gguf_blocks(rng, GgmlType::Q8_0, h, 2), inter, h, GgmlType::Q8_0, GgmlType::Q8_0};
  const auto act = random_activation(rng, h);
  GgufScratch s = GgufScratch::create(h, inter);
  expert_forward_gguf(e, act, s);

  // The expected output is rebuilt by hand from the same kernels the forward should choose.
  std::vector<float> x(h), g(inter), u(inter), a(inter), want(h);
  for (size_t j = 0; j < h; ++j) x[j] = bf16_to_f32(act[j]);
  gguf_matvec_f32(GgmlType::Q8_0, e.gate, x, inter, h, g);
  gguf_matvec_f32(GgmlType::Q8_0, e.up, x, inter, h, u);
  // The final comparison is bitwise, so this f32 SiLU-times-up has to round exactly as the forward
  // does.
  for (size_t k = 0; k < inter; ++k) a[k] = g[k] / (1.0f + std::exp(-g[k])) * u[k];
  // Down (I = 64) is a multiple of 32: integer path.
  std::vector<int16_t> codes(inter);
  // There is one scale and one sum per 32-element group of a: 64 / 32 = 2.
  std::vector<float> scales(2);
  std::vector<int32_t> sums(2);
  gguf_quantize_activation(a, codes, scales, sums);
  // The integer matvec over down produces all h = 48 outputs from the quantized codes.
  gguf_matvec_int(GgmlType::Q8_0, e.down, codes, scales, sums, h, inter, want);
  EXPECT_TRUE(same_bits(want, s.output));
}

// F16 dequantizes fine but has no matvec kernel, so the expert forward must fault with that type's
// name.
TEST(GgufExpertForward, F16ExpertFailsWithNotImplemented) {
  std::mt19937_64 rng(2);
  const GgufExpertWeights e = random_gguf_expert(rng, 64, 32, GgmlType::F16, GgmlType::F16);
  GgufScratch s = GgufScratch::create(64, 32);
  EXPECT_EQ(fault_text([&] { expert_forward_gguf(e, random_activation(rng, 64), s); }),
            "GGUF matvec not implemented for F16");
}

// ---- layer forward

struct GgufModel {
  WeightStore store;
  GgufScratchSet scratch;
};

// Six experts with 4 chosen per token. Odd experts get Q4_K gate/up and even ones Q8_0; down is
// Q6_K when e is a multiple of 3 and Q4_0 otherwise. Layers without a shared block get empty
// weights, and shared_in_layer needs at least `layers` entries.
GgufModel make_gguf_model(size_t layers, std::vector<bool> shared_in_layer, float rsf) {
  // A fixed seed makes every model built here identical.
  std::mt19937_64 rng(77);
  const size_t h = 256, inter = 128, experts = 6;
  GgufModel m;
  ModelConfig& c = m.store.config;
  c.hidden_size = h;
  c.moe_intermediate_size = inter;
  c.n_routed_experts = experts;
  c.num_experts_per_tok = 4;
  c.num_hidden_layers = layers;
  c.n_shared_experts = 1;
  c.routed_scaling_factor = rsf;
  for (size_t l = 0; l < layers; ++l) {
    std::vector<GgufExpertWeights> layer;
    for (size_t e = 0; e < experts; ++e)
      layer.push_back(random_gguf_expert(rng, h, inter, e % 2 ? GgmlType::Q4_K : GgmlType::Q8_0,
                                         e % 3 ? GgmlType::Q4_0 : GgmlType::Q6_K));
    m.store.gguf_experts.push_back(std::move(layer));
    m.store.gguf_shared.push_back(shared_in_layer[l] ? random_gguf_expert(rng, h, inter, GgmlType::Q8_0, GgmlType::Q8_0)
                                                     : GgufExpertWeights{});
  }
  // The scratch is created from the finished config, so it must come after the fields above are
  // set.
  m.scratch = GgufScratchSet::create(c, true);
  return m;
}

TEST(GgufLayerForward, SerialParallelAndNumaGroupedAgreeBitForBit) {
  GgufModel m = make_gguf_model(2, {true, true}, 1.0f);
  std::mt19937_64 rng(8);
  const auto act = random_activation(rng, 256);
  // The ids are unsorted on purpose, so the split paths cannot rely on ascending expert order.
  const std::vector<size_t> ids{4, 1, 3, 0};
  const std::vector<float> w{0.4f, 0.3f, 0.2f, 0.1f};
  const NumaExpertMap two_nodes = NumaExpertMap::round_robin(2, 6, 2);
  std::vector<float> serial(256), parallel(256), grouped(256);
  auto& s = m.scratch;
  // The arguments after the output select the main scratch, the pool scratch, the shared scratch,
  // parallel mode, and an optional expert-to-node map.
  moe_forward_gguf(m.store, 1, act, ids, w, serial, s.main, s.pool, &*s.shared, false, nullptr);
  moe_forward_gguf(m.store, 1, act, ids, w, parallel, s.main, s.pool, &*s.shared, true, nullptr);
  // Same parallel run, now grouping the experts by node through the two-node map.
  moe_forward_gguf(m.store, 1, act, ids, w, grouped, s.main, s.pool, &*s.shared, true, &two_nodes);
  EXPECT_TRUE(same_bits(serial, parallel));
  EXPECT_TRUE(same_bits(serial, grouped));
}

TEST(GgufLayerForward, WeightedSumAndSharedScaling) {
  GgufModel m = make_gguf_model(3, {true, false, true}, 2.5f);
  std::mt19937_64 rng(9);
  const auto act = random_activation(rng, 256);
  auto& s = m.scratch;
  auto expert_out = [&](const GgufExpertWeights& e) {
    GgufScratch one = GgufScratch::create(256, 128);
    expert_forward_gguf(e, act, one);
    return one.output;
  };
  for (size_t layer : {0, 1}) {
    SCOPED_TRACE(layer);
    const auto a = expert_out(m.store.gguf_experts[layer][2]), b = expert_out(m.store.gguf_experts[layer][5]);
    std::vector<float> want(256);
    // The terms are summed in id order from a zero start, the order the bitwise check requires.
    for (size_t j = 0; j < 256; ++j) want[j] = (0.0f + a[j] * 0.25f) + b[j] * 0.75f;
    // Only layer 0 has a shared block. Layer 1 has none, so its routed sum is left unscaled even
    // though the factor is 2.5.
    if (layer == 0) {  // shared block: routed * 2.5 + shared
      const auto sh = expert_out(m.store.gguf_shared[0]);
      for (size_t j = 0; j < 256; ++j) want[j] = want[j] * 2.5f + sh[j];
    }
    for (bool parallel : {false, true}) {
      std::vector<float> got(256);
      moe_forward_gguf(m.store, layer, act, std::vector<size_t>{2, 5}, std::vector<float>{0.25f, 0.75f}, got, s.main,
                       s.pool, &*s.shared, parallel, nullptr);
      EXPECT_TRUE(same_bits(want, got)) << "parallel " << parallel;
    }
  }
  // Without a shared scratch the routed sum comes back unscaled; no experts: zeros.
  std::vector<float> routed(256), none(256, 3.0f);
  // With a null shared scratch and weight 1, the output must equal expert 2's output exactly.
  moe_forward_gguf(m.store, 0, act, std::vector<size_t>{2}, std::vector<float>{1.0f}, routed, s.main, s.pool, nullptr,
                   true, nullptr);
  EXPECT_TRUE(same_bits(expert_out(m.store.gguf_experts[0][2]), routed));
  // An empty expert list overwrites the 3.0 prefill with zeros instead of adding to it.
  moe_forward_gguf(m.store, 1, act, {}, {}, none, s.main, s.pool, &*s.shared, true, nullptr);
  EXPECT_EQ(none, std::vector<float>(256, 0.0f));
}

TEST(GgufLayerForward, FaultsAndMissingScratch) {
  GgufModel m = make_gguf_model(1, {false}, 1.0f);
  std::mt19937_64 rng(1);
  const auto act = random_activation(rng, 256);
  auto& s = m.scratch;
  std::vector<float> out(256);
  EXPECT_EQ(fault_text([&] {
              // Id 6 is one past the last of the six experts.
              moe_forward_gguf(m.store, 0, act, std::vector<size_t>{6}, std::vector<float>{1}, out, s.main, s.pool,
                               nullptr, false, nullptr);
            }),
            "expert ids[0] = 6 out of range: the layer has 6 experts");
  EXPECT_EQ(fault_text([&] {
              // Only one MoE layer was built, so index 1 is out of range.
              moe_forward_gguf(m.store, 1, act, std::vector<size_t>{0}, std::vector<float>{1}, out, s.main, s.pool,
                               nullptr, false, nullptr);
            }),
            "moe_layer_idx 1 out of range: 1 MoE layers loaded");
  // Two ids against one weight must raise some fault; its text is not pinned.
  EXPECT_NE(fault_text([&] {
              moe_forward_gguf(m.store, 0, act, std::vector<size_t>{0, 1}, std::vector<float>{1}, out, s.main, s.pool,
                               nullptr, false, nullptr);
            }),
            "<no fault>");

  // The dispatch point needs the caller's GGUF set.
  ScratchSet plain = ScratchSet::create(m.store.config, 32, true);
  // This context carries an ordinary scratch set and no GGUF one.
  const LayerForwardCtx ctx{plain.main, plain.pool, nullptr, true, nullptr};
  try {
    layer_forward(m.store, 0, act, std::vector<size_t>{0}, std::vector<float>{1}, out, ctx);
    ADD_FAILURE() << "no error";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), HostErrorKind::Runtime);
    EXPECT_STREQ(e.what(), "GGUF scratch not initialized");
  }
  // The store counts as a GGUF layer because it holds gguf_experts.
  EXPECT_EQ(layer_kind(m.store), LayerKind::Gguf);
}

}  // namespace
}  // namespace zelmor
