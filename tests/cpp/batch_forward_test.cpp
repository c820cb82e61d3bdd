// Grouped batch forward: every token of a batch bit-identical to the
// one-token layer forward, over a table of models (INT4, INT8, mixed widths,
// biases with clamped SwiGLU, scalar SiLU, gated shared expert) and batches
// (1, 2, 7, 32, 70 tokens; experts shared across tokens, one token picking an
// expert twice, tokens without experts), plain and tiled, serial and on the
// pool, and grouped by NUMA node; and the row-major fallback.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>
#include <vector>

#include "kernel_test_support.hpp"
#include "moe/batch_forward.hpp"
#include "moe/tiled_experts.hpp"
#include "moe_test_support.hpp"
#include "test_support.hpp"

namespace zelmor {
namespace {

using testing::ModelShape;
using testing::shape_with;
using testing::same_bits;

struct Batch {
  std::vector<uint16_t> act;              // [T][H]
  std::vector<std::vector<size_t>> ids;   // per token
  std::vector<std::vector<float>> w;
  std::vector<TokenRoute> routes() const {
    std::vector<TokenRoute> r;
    for (size_t t = 0; t < ids.size(); ++t) r.push_back({ids[t], w[t]});
    return r;
  }
};

// Random top-k per token; token 1 picks one expert twice and, in batches of
// 7 or more, token 3 has no experts and token 5 only one.
Batch make_batch(const ModelShape& s, size_t tokens, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Batch b;
  b.act = testing::random_bf16(rng, tokens * s.hidden, 1.0f);
  for (size_t t = 0; t < tokens; ++t) {
    std::vector<size_t> all(s.experts);
    for (size_t e = 0; e < s.experts; ++e) all[e] = e;
    std::shuffle(all.begin(), all.end(), rng);
    size_t k = s.top_k;
    if (tokens >= 7 && t == 3) k = 0;
    if (tokens >= 7 && t == 5) k = 1;
    std::vector<size_t> ids(all.begin(), all.begin() + k);
    if (t == 1 && k >= 2) ids[1] = ids[0];
    std::vector<float> w(k);
    for (auto& x : w) x = std::uniform_real_distribution<float>(0.05f, 0.6f)(rng);
    b.ids.push_back(ids);
    b.w.push_back(w);
  }
  return b;
}

// The one-token forward, token by token (serial split; every split is
// bit-identical, as the layer forward tests show). Tokens without experts stay zero.
std::vector<float> one_token_rows(const WeightStore& st, size_t layer, const Batch& b, bool shared) {
  const size_t h = st.config.hidden_size;
  ScratchSet s = ScratchSet::create(st.config, st.group_size, true);
  const LayerForwardCtx ctx{s.main, s.pool, shared ? &*s.shared : nullptr, false, nullptr};
  std::vector<float> out(b.ids.size() * h, 0.0f);
  for (size_t t = 0; t < b.ids.size(); ++t) {
    if (b.ids[t].empty()) continue;
    layer_forward(st, layer, std::span(b.act).subspan(t * h, h), b.ids[t], b.w[t],
                  std::span(out).subspan(t * h, h), ctx);
  }
  return out;
}

std::vector<float> batch_rows(const WeightStore& st, ScratchSet& s, size_t layer, const Batch& b, bool parallel,
                              bool shared, const NumaExpertMap* map = nullptr) {
  const LayerForwardCtx ctx{s.main, s.pool, shared ? &*s.shared : nullptr, parallel, map, nullptr, &s.batch};
  std::vector<float> out(b.ids.size() * st.config.hidden_size, 99.0f);
  const auto routes = b.routes();
  layer_forward_batch(st, layer, b.act, routes, out, ctx);
  return out;
}

struct Case {
  const char* name;
  ModelShape shape;
  bool mixed = false;  // experts 1 and 3 of each layer INT8 among INT4
  bool gated = false;  // a gated shared expert
};
ZELMOR_PRINT_BY_NAME(Case)

WeightStore store_for(const Case& c) {
  WeightStore st = testing::make_store(c.shape, 11);
  std::mt19937_64 rng(12);
  for (size_t l = 0; l < c.shape.layers; ++l) {
    if (c.mixed) {
      for (size_t e : {1, 3}) {
        const auto x = testing::random_expert(rng, c.shape.hidden, c.shape.inter, c.shape.group_size, 8);
        st.unified_experts[l][e] = testing::to_unified(x, 8);
      }
    }
    if (c.gated) st.shared_gates.push_back(testing::random_bf16(rng, c.shape.hidden, 0.05f));
  }
  return st;
}

class BatchForward : public ::testing::TestWithParam<Case> {};

TEST_P(BatchForward, EveryTokenMatchesTheOneTokenForward) {
  const Case& c = GetParam();
  const WeightStore untiled = store_for(c);
  WeightStore tiled = store_for(c);
  repack_unified_to_tiled(tiled);
  const NumaExpertMap two = NumaExpertMap::round_robin(c.shape.layers, c.shape.experts, 2);
  for (size_t tokens : {1, 2, 7, 32, 70}) {  // 70: more than one grouped pass
    const Batch b = make_batch(c.shape, tokens, 100 + tokens);
    for (size_t layer = 0; layer < c.shape.layers; ++layer) {
      for (bool shared : {true, false}) {
        const auto want = one_token_rows(untiled, layer, b, shared);
        for (int threads : {1, 2}) {
          tbb::task_arena arena(threads);
          arena.execute([&] {
            for (const WeightStore* st : {&untiled, static_cast<const WeightStore*>(&tiled)}) {
              ScratchSet s = ScratchSet::create(st->config, st->group_size, true);
              for (bool parallel : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "tokens " << tokens << " layer " << layer << " shared " << shared
                                                  << " threads " << threads << " tiled " << (st == &tiled)
                                                  << " parallel " << parallel);
                EXPECT_TRUE(same_bits(want, batch_rows(*st, s, layer, b, parallel, shared)));
              }
              SCOPED_TRACE("grouped by node");
              EXPECT_TRUE(same_bits(want, batch_rows(*st, s, layer, b, true, shared, &two)));
            }
          });
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    MoeShapes, BatchForward,
    ::testing::Values(
        Case{"int4_shared_scaled", shape_with([](ModelShape& s) { s.routed_scaling_factor = 2.5f; })},
        Case{"int8", shape_with([](ModelShape& s) { s.bits = 8; })},
        Case{"mixed_widths_gated_shared", ModelShape{}, true, true},
        // More than one tile per projection, a tail tile, and more tokens per expert than one kernel pass.
        Case{"int4_wide_many_per_expert", shape_with([](ModelShape& s) {
               s.hidden = 320;
               s.inter = 192;
               s.group_size = 64;
               s.experts = 4;
               s.top_k = 3;
             })},
        Case{"clamped_swiglu_biases", shape_with([](ModelShape& s) {
               s.swiglu_limit = 7.0f;
               s.biases = true;
             })},
        // I not a multiple of 8: scalar SiLU, and last columns of a range folded unfused.
        Case{"int8_scalar_silu", shape_with([](ModelShape& s) {
               s.bits = 8;
               s.hidden = 68;
               s.inter = 36;
               s.group_size = 4;
               s.shared = 2;
             })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchForwardPaths, GroupsCpuTransposedExpertsOnly) {
  ModelShape shape;
  const WeightStore st = testing::make_store(shape, 5, true);
  ScratchSet s = ScratchSet::create(st.config, st.group_size, true);
  const NumaExpertMap one = NumaExpertMap::round_robin(shape.layers, shape.experts, 1);
  const NumaExpertMap two = NumaExpertMap::round_robin(shape.layers, shape.experts, 2);
  const LayerForwardCtx plain{s.main, s.pool, &*s.shared, true, nullptr, nullptr, &s.batch};
  EXPECT_TRUE(batch_forward_groups(st, plain));
  EXPECT_TRUE(batch_forward_groups(st, LayerForwardCtx{s.main, s.pool, nullptr, true, &one, nullptr, &s.batch}));
  EXPECT_TRUE(batch_forward_groups(st, LayerForwardCtx{s.main, s.pool, nullptr, true, &two, nullptr, &s.batch}));
  EXPECT_FALSE(batch_forward_groups(st, LayerForwardCtx{s.main, s.pool, nullptr, true, nullptr}));
  WeightStore rowmajor = testing::make_store(shape, 5, true);
  rowmajor.unified_experts.clear();
  rowmajor.unified_shared.clear();
  EXPECT_FALSE(batch_forward_groups(rowmajor, plain));

  // Grouped by node, and the row-major fallback, give the same rows.
  const Batch b = make_batch(shape, 7, 9);
  EXPECT_TRUE(same_bits(one_token_rows(st, 1, b, true), batch_rows(st, s, 1, b, true, true, &two)));
  EXPECT_TRUE(same_bits(one_token_rows(rowmajor, 1, b, true), batch_rows(rowmajor, s, 1, b, true, true)));
}

TEST(BatchForwardPaths, RoutesDropNegativeIdsInOrder) {
  const std::vector<int32_t> ids = {2, -1, 0, -1, -1, -1, 5, 5, -1};
  const std::vector<float> w = {0.5f, 9.0f, 0.25f, 1, 1, 1, 0.3f, 0.7f, 1};
  std::vector<size_t> kept;
  std::vector<float> kept_w;
  const auto r = routes_from_topk(ids.data(), w.data(), 3, 3, kept, kept_w);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(std::vector<size_t>(r[0].ids.begin(), r[0].ids.end()), (std::vector<size_t>{2, 0}));
  EXPECT_EQ(std::vector<float>(r[0].weights.begin(), r[0].weights.end()), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_TRUE(r[1].ids.empty());
  EXPECT_EQ(std::vector<size_t>(r[2].ids.begin(), r[2].ids.end()), (std::vector<size_t>{5, 5}));
}

TEST(BatchForwardPaths, BadIdsAndLayersAreFaults) {
  ModelShape shape;
  const WeightStore st = testing::make_store(shape, 5);
  ScratchSet s = ScratchSet::create(st.config, st.group_size, true);
  Batch b = make_batch(shape, 2, 3);
  b.ids[1][0] = shape.experts;
  EXPECT_EQ(testing::fault_text([&] { batch_rows(st, s, 0, b, true, true); }),
            "expert ids[0] = 6 out of range: the layer has 6 experts");
  b.ids[1][0] = 0;
  EXPECT_EQ(testing::fault_text([&] { batch_rows(st, s, 2, b, true, true); }),
            "moe_layer_idx 2 out of range: 2 MoE layers loaded");
}

}  // namespace
}  // namespace zelmor
