// Layer forward: every split (serial, pool, NUMA-grouped) and layout (plain,
// tiled) against a reference built from the plain kernels in the documented
// order, bit for bit; shared expert scaling, biases, clamped SwiGLU, the
// scalar SiLU path, and index faults.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "kernel/activation_quant.hpp"
#include "kernel/matmul_transposed.hpp"
#include "test_support.hpp"
#include "kernel_test_support.hpp"
#include "moe/expert_forward.hpp"
#include "moe/expert_split.hpp"
#include "moe/layer_forward.hpp"
#include "moe/tiled_experts.hpp"
#include "moe_test_support.hpp"

namespace zelmor {
namespace {

using testing::ModelShape;
using testing::shape_with;
using testing::same_bits;

// Reinterprets a 32-bit pattern as a float through memcpy. The reference polynomials can then take
// each constant exactly as its bit pattern.
float bits_to_f32(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The clamped SwiGLU written out from its definition: 2^floor(y) times the
// degree-5 polynomial of the fraction, true division.
float ref_clamped_swiglu(float gate, float up, float limit, float alpha) {
  // The gate is clamped only from above, while up is clamped to [-limit, limit]. For example, with
  // limit 7, gate 9 and up -8 become g 7 and u -7.
  const float g = std::min(gate, limit);
  const float u = std::max(-limit, std::min(limit, up));
  float t = -alpha * g;
  // t is bounded to [-20, 20] before the exponent is taken. This keeps floor(y), and so the ldexp
  // power, within a small range.
  t = std::max(-20.0f, std::min(20.0f, t));
  const float y = t * bits_to_f32(0x3FB8AA3B);
  const float fl = std::floor(y);
  const float f = y - fl;
  // Horner steps with fma, starting from the highest-degree coefficient, evaluate the polynomial
  // at the fraction f, which lies in [0, 1).
  float p = std::fma(f, bits_to_f32(0x3AAEC3FF), bits_to_f32(0x3C1D955B));
  p = std::fma(f, p, bits_to_f32(0x3D635844));
  p = std::fma(f, p, bits_to_f32(0x3E75FDF0));
  p = std::fma(f, p, bits_to_f32(0x3F317218));
  p = std::fma(f, p, 1.0f);
  const float e = p * std::ldexp(1.0f, static_cast<int>(fl));
  // The true division 1/(e+1) is multiplied by g and then by u+1, in that order. The result is
  // compared bit for bit, so this order is part of the reference.
  return (1.0f / (e + 1.0f)) * g * (u + 1.0f);
}

// Uses the same exponent polynomial as ref_clamped_swiglu, but with no clamp on gate or up and no
// alpha. It returns (1/(e+1)) * gate * up.
float ref_silu_mul(float gate, float up) {
  float t = std::max(-20.0f, std::min(20.0f, -gate));
  const float y = t * bits_to_f32(0x3FB8AA3B);
  const float fl = std::floor(y);
  const float f = y - fl;
  float p = std::fma(f, bits_to_f32(0x3AAEC3FF), bits_to_f32(0x3C1D955B));
  p = std::fma(f, p, bits_to_f32(0x3D635844));
  p = std::fma(f, p, bits_to_f32(0x3E75FDF0));
  p = std::fma(f, p, bits_to_f32(0x3F317218));
  p = std::fma(f, p, 1.0f);
  const float e = p * std::ldexp(1.0f, static_cast<int>(fl));
  return (1.0f / (e + 1.0f)) * gate * up;
}

// One expert through the plain (untiled, serial) kernels.
std::vector<float> ref_expert(const UnifiedExpertWeights& x, const std::vector<int16_t>& act,
                              const std::vector<float>& act_scales, size_t gs, float limit, float alpha) {
  // One transposed matmul over the int16 codes produces 2*inter outputs. The first inter are gate
  // and the rest are up.
  const size_t h = x.hidden_size, inter = x.intermediate_size;
  std::vector<float> w13(2 * inter);
  transposed_matmul_fn(x.w13_bits, false, false)(x.w13_packed, x.w13_scales, act, act_scales, w13, h, 2 * inter, gs);
  std::vector<float> gate(w13.begin(), w13.begin() + inter), up(w13.begin() + inter, w13.end());
  // Biases are added after the split and before the activation. The loop condition tests the
  // optional, so an absent bias skips the loop.
  for (size_t j = 0; x.gate_bias && j < inter; ++j) gate[j] += (*x.gate_bias)[j];
  for (size_t j = 0; x.up_bias && j < inter; ++j) up[j] += (*x.up_bias)[j];
  std::vector<int16_t> codes(inter);
  // There is one scale per group of gs, which needs inter divisible by gs. For example, inter 36
  // with gs 4 gives 9 scales.
  std::vector<float> scales(inter / gs);
  // A positive limit selects clamped SwiGLU followed by float quantization. Otherwise the AVX2
  // SiLU-and-quantize runs only when inter and gs are both multiples of 8; any other shape takes
  // the scalar SiLU followed by the same quantizer.
  if (limit > 0) {
    for (size_t j = 0; j < inter; ++j) gate[j] = ref_clamped_swiglu(gate[j], up[j], limit, alpha);
    quantize_activation_int16_f32(gate, gs, codes, scales);
  } else if (inter % 8 == 0 && gs % 8 == 0) {
    silu_quantize_int16_avx2(gate, up, codes, scales, inter, gs);
  } else {
    for (size_t j = 0; j < inter; ++j) gate[j] = ref_silu_mul(gate[j], up[j]);
    quantize_activation_int16_f32(gate, gs, codes, scales);
  }
  std::vector<float> out(h);
  // The down projection reads the requantized intermediate codes, reducing over inter and writing
  // h outputs.
  transposed_matmul_fn(x.w2_bits, false, false)(x.w2_packed, x.w2_scales, codes, scales, out, inter, h, gs);
  for (size_t j = 0; x.down_bias && j < h; ++j) out[j] += (*x.down_bias)[j];
  return out;
}

// The bf16 activation is quantized once. The same codes and scales feed every routed expert and
// the shared one.
std::vector<float> ref_layer(const WeightStore& untiled, size_t layer, const std::vector<uint16_t>& act,
                             const std::vector<size_t>& ids, const std::vector<float>& weights, bool with_shared) {
  const size_t h = untiled.config.hidden_size, gs = untiled.group_size;
  std::vector<int16_t> codes(h);
  std::vector<float> scales(h / gs);
  quantize_activation_int16(act, gs, codes, scales);
  const float lim = untiled.config.swiglu_limit, alpha = untiled.config.swiglu_alpha;
  std::vector<float> out(h, 0.0f);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto e = ref_expert(untiled.unified_experts[layer][ids[i]], codes, scales, gs, lim, alpha);
    for (size_t j = 0; j < h; ++j) {
      // Each product is rounded before it is added as p + out[j], in list order, so the sum
      // depends on the order of ids. With ids {4,1,5,2}, expert 4 is added first and expert 2
      // last.
      const float p = e[j] * weights[i];
      out[j] = p + out[j];
    }
  }
  // The shared expert runs only when requested and when the layer has one. In that case the routed
  // sum is scaled first: factor 2.5, routed 0.4 and shared 0.1 give 1.1. Without the shared expert
  // the routed sum stays unscaled.
  if (with_shared && layer < untiled.unified_shared.size()) {
    const auto sh = ref_expert(untiled.unified_shared[layer], codes, scales, gs, lim, alpha);
    for (size_t j = 0; j < h; ++j) {
      const float s = out[j] * untiled.config.routed_scaling_factor;
      out[j] = s + sh[j];
    }
  }
  return out;
}

// Holds one scratch set per store and reuses it across run calls, so each later run starts from
// scratch left by earlier ones.
struct Runner {
  const WeightStore& store;
  ScratchSet scratch;
  explicit Runner(const WeightStore& s) : store(s), scratch(ScratchSet::create(s.config, s.group_size, true)) {}

  std::vector<float> run(size_t layer, const std::vector<uint16_t>& act, const std::vector<size_t>& ids,
                         const std::vector<float>& w, bool parallel, const NumaExpertMap* map, bool shared = true) {
    // The output is prefilled with 123.0, so any element that layer_forward leaves unwritten fails
    // the bit comparison.
    std::vector<float> out(store.config.hidden_size, 123.0f);
    // Shared scratch is passed only when shared is requested and the set has one. The edge test
    // checks that the null pointer leaves the shared expert out.
    LayerForwardCtx ctx{scratch.main, scratch.pool, shared && scratch.shared ? &*scratch.shared : nullptr, parallel,
                        map};
    layer_forward(store, layer, act, ids, w, out, ctx);
    return out;
  }
};

struct Case {
  const char* name;
  ModelShape shape;
};
ZELMOR_PRINT_BY_NAME(Case)

class LayerForward : public ::testing::TestWithParam<Case> {};

TEST_P(LayerForward, EverySplitAndLayoutMatchesTheReferenceBitForBit) {
  const ModelShape shape = GetParam().shape;
  // Both stores come from seed 7 and so hold identical weights. Only tiled is repacked, and the
  // count expected is layers times experts, 2*6 = 12 for the default shape.
  const WeightStore untiled = testing::make_store(shape, 7);
  WeightStore tiled = testing::make_store(shape, 7);
  ASSERT_EQ(repack_unified_to_tiled(tiled), shape.layers * shape.experts);
  std::mt19937_64 rng(3);
  const auto act = testing::random_bf16(rng, shape.hidden, 1.0f);
  const std::vector<size_t> ids = {4, 1, 5, 2};  // both nodes of a two-node map, out of order
  const std::vector<float> w = {0.4f, 0.3f, 0.2f, 0.1f};
  const NumaExpertMap two = NumaExpertMap::round_robin(shape.layers, shape.experts, 2);
  const NumaExpertMap one = NumaExpertMap::round_robin(shape.layers, shape.experts, 1);

  for (size_t layer = 0; layer < shape.layers; ++layer) {
    const auto want = ref_layer(untiled, layer, act, ids, w, true);
    // Arenas of one and two threads run every split, and the bits must match the reference under
    // both.
    for (int threads : {1, 2}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        // The cast gives the braced list one element type, since &untiled is const and &tiled is
        // not.
        for (const WeightStore* st : {&untiled, static_cast<const WeightStore*>(&tiled)}) {
          Runner r(*st);
          SCOPED_TRACE(::testing::Message() << "layer " << layer << " threads " << threads << " tiled "
                                          << (st == &tiled));
          EXPECT_TRUE(same_bits(want, r.run(layer, act, ids, w, false, nullptr)));  // serial split
          EXPECT_TRUE(same_bits(want, r.run(layer, act, ids, w, true, nullptr)));   // pool
          EXPECT_TRUE(same_bits(want, r.run(layer, act, ids, w, true, &one)));
          EXPECT_TRUE(same_bits(want, r.run(layer, act, ids, w, true, &two)));      // grouped by node
        }
      });
    }
  }
}

// Each case changes only the fields its captureless lambda sets, so the lambda converts to the
// function pointer that shape_with takes.
INSTANTIATE_TEST_SUITE_P(
    MoeShapes, LayerForward,
    ::testing::Values(
        Case{"int4_shared_scaled", shape_with([](ModelShape& s) { s.routed_scaling_factor = 2.5f; })},
        Case{"int8", shape_with([](ModelShape& s) { s.bits = 8; })},
        // More than one tile per projection, and a tail tile.
        Case{"int4_wide", shape_with([](ModelShape& s) {
               s.hidden = 320;
               s.inter = 192;
               s.group_size = 64;
             })},
        Case{"clamped_swiglu_biases", shape_with([](ModelShape& s) {
               s.swiglu_limit = 7.0f;
               s.biases = true;
             })},
        // I not a multiple of 8: scalar SiLU with ties away from zero.
        Case{"int8_scalar_silu", shape_with([](ModelShape& s) {
               s.bits = 8;
               s.hidden = 64;
               s.inter = 36;
               s.group_size = 4;
               s.shared = 2;
             })}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty id list the routed sum is zero, and scaling it by 2.5 keeps it zero. The result is
// therefore the shared expert's output alone.
TEST(LayerForwardEdges, EmptyListGivesTheSharedExpertAloneAndSkippingItLeavesZeros) {
  ModelShape shape;
  shape.routed_scaling_factor = 2.5f;
  const WeightStore st = testing::make_store(shape, 11);
  std::mt19937_64 rng(5);
  const auto act = testing::random_bf16(rng, shape.hidden, 1.0f);
  Runner r(st);
  const auto shared_only = r.run(0, act, {}, {}, true, nullptr);
  EXPECT_TRUE(same_bits(ref_layer(st, 0, act, {}, {}, true), shared_only));
  // Dropping both the routed experts and the shared expert must give exact zeros, overwriting the
  // 123.0 fill.
  EXPECT_TRUE(same_bits(std::vector<float>(shape.hidden, 0.0f), r.run(0, act, {}, {}, true, nullptr, false)));
  // Without the shared expert the routed sum is not scaled.
  const auto routed = r.run(0, act, {2}, {1.0f}, true, nullptr, false);
  EXPECT_TRUE(same_bits(ref_layer(st, 0, act, {2}, {1.0f}, false), routed));
  const auto with_shared = r.run(0, act, {2}, {1.0f}, true, nullptr, true);
  EXPECT_TRUE(same_bits(ref_layer(st, 0, act, {2}, {1.0f}, true), with_shared));
}

// Five ids exceed top_k of 2. The expected result is still the ordered reference sum on layer 1,
// with expert 3 added twice at 0.2 each.
TEST(LayerForwardEdges, MoreExpertsThanPoolEntriesFallBackToTheSerialSplit) {
  ModelShape shape;
  shape.top_k = 2;
  const WeightStore st = testing::make_store(shape, 13);
  std::mt19937_64 rng(6);
  const auto act = testing::random_bf16(rng, shape.hidden, 1.0f);
  const std::vector<size_t> ids = {0, 1, 2, 3, 3};  // a repeated id counts twice
  const std::vector<float> w = {0.1f, 0.2f, 0.3f, 0.2f, 0.2f};
  Runner r(st);
  EXPECT_TRUE(same_bits(ref_layer(st, 1, act, ids, w, true), r.run(1, act, ids, w, true, nullptr)));
}

TEST(LayerForwardEdges, RowMajorStoreMatchesItsTransposedTwin) {
  // The row-major path uses other kernels; compare with a loose bound only where rounding may differ.
  ModelShape shape;
  shape.group_size = 32;
  // keep_rowmajor keeps the ExpertWeights. Clearing the unified lists then leaves only row-major
  // weights, which layer_kind must report as RowMajor.
  WeightStore rows = testing::make_store(shape, 17, true);
  const WeightStore transposed = testing::make_store(shape, 17);
  rows.unified_experts.clear();
  rows.unified_shared.clear();
  ASSERT_EQ(layer_kind(rows), LayerKind::RowMajor);
  std::mt19937_64 rng(8);
  const auto act = testing::random_bf16(rng, shape.hidden, 1.0f);
  const std::vector<size_t> ids = {3, 0};
  const std::vector<float> w = {0.7f, 0.3f};
  Runner a(rows), b(transposed);
  const auto got = a.run(0, act, ids, w, true, nullptr);
  const auto want = b.run(0, act, ids, w, false, nullptr);
  // The tolerance is 1e-4 times the largest magnitude in want, so it scales with the output.
  float max_abs = 0;
  for (float v : want) max_abs = std::max(max_abs, std::fabs(v));
  for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-4f * max_abs) << j;
  // And the row-major splits agree with each other exactly.
  EXPECT_TRUE(same_bits(got, a.run(0, act, ids, w, false, nullptr)));
}

// The default shape has 6 experts and 2 layers, so id 6 and layer 2 are the first values out of
// range. One id with two weights only has to raise some fault.
TEST(LayerForwardEdges, BadIdsAndLayersAreFaults) {
  ModelShape shape;
  const WeightStore st = testing::make_store(shape, 19);
  std::mt19937_64 rng(9);
  const auto act = testing::random_bf16(rng, shape.hidden, 1.0f);
  Runner r(st);
  EXPECT_EQ(testing::fault_text([&] { r.run(0, act, {6}, {1.0f}, true, nullptr); }),
            "expert ids[0] = 6 out of range: the layer has 6 experts");
  EXPECT_EQ(testing::fault_text([&] { r.run(2, act, {0}, {1.0f}, true, nullptr); }),
            "moe_layer_idx 2 out of range: 2 MoE layers loaded");
  EXPECT_NE(testing::fault_text([&] { r.run(0, act, {0, 1}, {1.0f}, true, nullptr); }), "<no fault>");
}

TEST(ExpertForward, UnsupportedBitWidthsAreNamed) {
  ModelShape shape;
  WeightStore st = testing::make_store(shape, 23);
  // outs holds one scratch copy for the single expert passed to the split call.
  auto scratch = ExpertScratch::create(shape.hidden, shape.inter, shape.group_size);
  std::vector<ExpertScratch> outs(1, scratch);
  // Each expert on its own, and all of a token's experts in chunk tasks.
  auto one = [&](const UnifiedExpertWeights& x) {
    return testing::fault_text([&] { expert_forward_unified(x, scratch.act_codes, scratch.act_scales, scratch, 0, 0, false); });
  };
  auto split = [&](const UnifiedExpertWeights& x) {
    const UnifiedExpertWeights* chosen[] = {&x};
    return testing::fault_text(
        [&] { forward_unified_experts_split(chosen, scratch.act_codes, scratch.act_scales, outs, 0, 0); });
  };
  // Both call paths are wrapped in the same std::function type so one loop checks each of them. x
  // is copied fresh from the store on each pass.
  for (auto run : {std::function<std::string(const UnifiedExpertWeights&)>(one), std::function<std::string(const UnifiedExpertWeights&)>(split)}) {
    UnifiedExpertWeights x = st.unified_experts[0][0];
    x.w13_bits = 6;
    EXPECT_EQ(run(x), "Unsupported num_bits: 6");
    // w13_bits is restored to 4 so that the next check reaches the w2_bits 5 fault.
    x.w13_bits = 4;
    x.w2_bits = 5;
    EXPECT_EQ(run(x), "Unsupported w2_bits: 5");
  }
  // A group size of 0 must fault with a divide-by-zero message.
  EXPECT_EQ(testing::fault_text([] { ExpertScratch::create(8, 8, 0); }), "attempt to divide by zero");
}

}  // namespace
}  // namespace zelmor
