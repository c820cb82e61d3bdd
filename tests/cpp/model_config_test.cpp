// ModelConfig::from_json: key precedence, integer-only fields, defaults and the
// exact error texts, as one table of config.json variants.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "weights/model_config.hpp"

namespace zelmor {
namespace {

using nlohmann::json;

// Every required key, for cases that vary one of them.
const char* kBase = R"({"hidden_size": 64, "moe_intermediate_size": 32, "n_routed_experts": 8,
  "num_experts_per_tok": 2, "num_hidden_layers": 4})";

// Checks ModelConfig::from_json against a table of config.json variants, then the helpers that map
// MoE layers to decoder layers and give the shared-expert width. Each table case is built from
// kBase by a JSON merge patch, by editing a parsed copy in a lambda, or by a fresh parse. Each
// case names either the exact error text or the full ModelConfig expected, built with cfg or by
// editing a copy of base. The mapping test checks moe_layer_count, moe_decoder_layer and
// moe_layer_index against one expected list per case, so the three functions must agree with each
// other.
json base_with(const std::string& patch) {
  json j = json::parse(kBase);
  j.merge_patch(json::parse(patch));
  return j;
}

// One table row: a non-empty error means from_json must fail with exactly that text, and expect is
// then never compared.
struct Case {
  const char* name;
  json config;
  std::string error;  // empty: parses
  // Value-initialised so error rows can leave it out; it is read only when error is empty.
  ModelConfig expect{};
};

// Aggregate initialisation is positional, so the argument order must follow ModelConfig's member
// order. Members after the ten given keep their default initialisers. The defaults here (no dense
// prefix, 0 shared, scale 1.0, limit and alpha 0) are what a config without those keys is expected
// to produce.
ModelConfig cfg(size_t h, size_t i, size_t e, size_t k, size_t l, size_t dense = 0, size_t shared = 0,
                float scale = 1.0f, float limit = 0.0f, float alpha = 0.0f) {
  return ModelConfig{h, i, e, k, l, dense, shared, scale, limit, alpha};
}

TEST(ModelConfig, Table) {
  // What kBase must parse to: hidden 64, expert width 32, 8 experts, top-2, 4 layers.
  const ModelConfig base = cfg(64, 32, 8, 2, 4);
  // Copies base and applies one edit, so an expected value differs from base only in the fields
  // the lambda sets, e.g. hidden_size raised to 18446744073709551615 for the u64-max row.
  auto with = [&](auto f) { ModelConfig c = base; f(c); return c; };
  // merge_patch deletes a key whose patch value is null, so rows that need a key present with a
  // null value build it in a lambda instead of base_with. Counts accept only JSON integers that
  // fit in 64 unsigned bits: 2048.0, -1 and 2^64 are reported as missing, while 2^64-1 parses.
  // Some optional keys fall back silently on a bad type (n_shared_experts "2" or -2,
  // routed_scaling_factor "2.5"), while others fail with an error that names the key.
  const Case cases[] = {
      {"base", base_with("{}"), "", base},
      {"text_config wins over top level",
       json::parse(R"({"hidden_size": 1, "text_config": {"hidden_size": 16, "intermediate_size": 8,
         "num_local_experts": 4, "experts_per_token": 1, "num_hidden_layers": 2}})"),
       "", cfg(16, 8, 4, 1, 2)},
      {"text_config not an object", json::parse(R"({"hidden_size": 1, "text_config": null})"), "Missing hidden_size"},
      {"top level not an object", json::parse("[1, 2]"), "Missing hidden_size"},
      {"float hidden_size", base_with(R"({"hidden_size": 2048.0})"), "Missing hidden_size"},
      {"negative hidden_size", base_with(R"({"hidden_size": -1})"), "Missing hidden_size"},
      {"hidden_size beyond u64", base_with(R"({"hidden_size": 18446744073709551616})"), "Missing hidden_size"},
      {"hidden_size u64 max", base_with(R"({"hidden_size": 18446744073709551615})"), "",
       with([](ModelConfig& c) { c.hidden_size = 18446744073709551615ull; })},
      {"null moe_intermediate_size decides",
       [] { json j = json::parse(kBase); j["moe_intermediate_size"] = nullptr; j["intermediate_size"] = 1024; return j; }(),
       "Missing moe_intermediate_size or intermediate_size"},
      {"intermediate_size fallback",
       [] { json j = json::parse(kBase); j.erase("moe_intermediate_size"); j["intermediate_size"] = 1024; return j; }(), "",
       with([](ModelConfig& c) { c.moe_intermediate_size = 1024; })},
      {"no intermediate size", [] { json j = json::parse(kBase); j.erase("moe_intermediate_size"); return j; }(),
       "Missing moe_intermediate_size or intermediate_size"},
      {"num_local_experts",
       [] { json j = json::parse(kBase); j.erase("n_routed_experts"); j["num_local_experts"] = 32; return j; }(), "",
       with([](ModelConfig& c) { c.n_routed_experts = 32; })},
      {"num_experts 0 before num_local_experts",
       [] { json j = json::parse(kBase); j.erase("n_routed_experts"); j["num_experts"] = 0; j["num_local_experts"] = 32; return j; }(),
       "", with([](ModelConfig& c) { c.n_routed_experts = 0; })},
      {"no expert count", [] { json j = json::parse(kBase); j.erase("n_routed_experts"); return j; }(),
       "Missing n_routed_experts, num_experts, or num_local_experts"},
      {"experts_per_token",
       [] { json j = json::parse(kBase); j.erase("num_experts_per_tok"); j["experts_per_token"] = 4; return j; }(), "",
       with([](ModelConfig& c) { c.num_experts_per_tok = 4; })},
      {"string top-k", base_with(R"({"num_experts_per_tok": "2"})"), "Missing num_experts_per_tok or experts_per_token"},
      {"no layers", [] { json j = json::parse(kBase); j.erase("num_hidden_layers"); return j; }(), "Missing num_hidden_layers"},
      {"first_k_dense_replace", base_with(R"({"first_k_dense_replace": 3})"), "",
       with([](ModelConfig& c) { c.first_k_dense_replace = 3; })},
      {"first_k_dense_replace float", base_with(R"({"first_k_dense_replace": 1.5})"), "first_k_dense_replace not a number"},
      {"first_k_dense_replace null", [] { json j = json::parse(kBase); j["first_k_dense_replace"] = nullptr; return j; }(),
       "first_k_dense_replace not a number"},
      {"decoder_sparse_step 1", base_with(R"({"decoder_sparse_step": 1})"), "", base},
      {"decoder_sparse_step 0", base_with(R"({"decoder_sparse_step": 0})"), "decoder_sparse_step must be 1 or more, got 0"},
      {"decoder_sparse_step 2: every second layer", base_with(R"({"decoder_sparse_step": 2})"), "",
       with([](ModelConfig& c) { c.decoder_sparse_step = 2; })},
      {"mlp_only_layers", base_with(R"({"mlp_only_layers": [3, 1]})"), "",
       with([](ModelConfig& c) { c.mlp_only_layers = {3, 1}; })},
      {"mlp_only_layers null", base_with(R"({"mlp_only_layers": null})"), "", base},
      {"mlp_only_layers not a list", base_with(R"({"mlp_only_layers": [1, -2]})"),
       "mlp_only_layers not a list of layer numbers"},
      {"mlp_layer_types", base_with(R"({"mlp_layer_types": ["dense", "sparse", "dense", "sparse"]})"), "",
       with([](ModelConfig& c) { c.mlp_only_layers = {0, 2}; })},
      {"mlp_layer_types of another length", base_with(R"({"mlp_layer_types": ["dense", "sparse"]})"),
       "mlp_layer_types must list \"dense\" or \"sparse\" for each of 4 layers"},
      {"mlp_layer_types unknown kind", base_with(R"({"mlp_layer_types": ["dense", "moe", "dense", "sparse"]})"),
       "mlp_layer_types must list \"dense\" or \"sparse\" for each of 4 layers"},
      {"gated shared expert", base_with(R"({"shared_expert_intermediate_size": 96})"), "",
       with([](ModelConfig& c) { c.shared_expert_intermediate_size = 96; })},
      {"group limit", base_with(R"({"n_group": 4, "topk_group": 2, "topk_method": "noaux_tc"})"), "",
       with([](ModelConfig& c) { c.n_group = 4; c.topk_group = 2; c.topk_method = "noaux_tc"; })},
      {"null group counts mean none", base_with(R"({"n_group": null, "topk_group": 0})"), "", base},
      // Values that would run as another model name their key.
      {"negative n_group", base_with(R"({"n_group": -1})"), "n_group must be a non-negative integer, got -1"},
      {"fractional topk_group", base_with(R"({"n_group": 4, "topk_group": 1.5})"),
       "topk_group must be a non-negative integer, got 1.5"},
      {"topk_group above n_group", base_with(R"({"n_group": 2, "topk_group": 3})"), "topk_group=3 exceeds n_group=2"},
      {"more dense layers than layers", base_with(R"({"first_k_dense_replace": 100})"),
       "first_k_dense_replace=100 exceeds num_hidden_layers=4"},
      {"moe_layer_interval 0", base_with(R"({"moe_layer_start_index": 1, "moe_layer_interval": 0})"),
       "moe_layer_interval must be an integer of 1 or more, got 0"},
      {"ernie starts at layer 1 by default", base_with(R"({"model_type": "ernie4_5_moe", "moe_layer_interval": 1})"),
       "", with([](ModelConfig& c) { c.first_k_dense_replace = 1; })},
      {"zero scaling factor", base_with(R"({"routed_scaling_factor": 0})"), "routed_scaling_factor must be above 0, got 0"},
      {"decoder_sparse_step string", base_with(R"({"decoder_sparse_step": "1"})"), "decoder_sparse_step not a number"},
      {"first_k_dense_replace hides decoder_sparse_step", base_with(R"({"first_k_dense_replace": 3, "decoder_sparse_step": 2})"),
       "", with([](ModelConfig& c) { c.first_k_dense_replace = 3; })},
      {"shared experts", base_with(R"({"n_shared_experts": 2})"), "", with([](ModelConfig& c) { c.n_shared_experts = 2; })},
      {"shared experts string", base_with(R"({"n_shared_experts": "2"})"), "", base},
      {"shared experts negative", base_with(R"({"n_shared_experts": -2})"), "", base},
      {"integer scaling factor", base_with(R"({"routed_scaling_factor": 2})"), "",
       with([](ModelConfig& c) { c.routed_scaling_factor = 2.0f; })},
      {"scaling factor string", base_with(R"({"routed_scaling_factor": "2.5"})"), "", base},
      {"swiglu_limit", base_with(R"({"swiglu_limit": 7.0})"), "",
       with([](ModelConfig& c) { c.swiglu_limit = 7.0f; c.swiglu_alpha = 1.702f; })},
      {"swiglu_limit 0", base_with(R"({"swiglu_limit": 0})"), "", base},
      {"swiglu_limit negative", base_with(R"({"swiglu_limit": -1.5})"), "",
       with([](ModelConfig& c) { c.swiglu_limit = -1.5f; })},
      {"first failing step decides", json::parse(R"({"num_hidden_layers": 1.0})"), "Missing hidden_size"},
  };
  // Every row runs even after an earlier row fails, except when an ASSERT fires, because an ASSERT
  // returns from the whole TEST body.
  for (const Case& c : cases) {
    // Attaches the row's name to every failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    auto r = ModelConfig::from_json(c.config);
    if (c.error.empty()) {
      // Fatal, so *r is dereferenced only after ok() holds; the streamed error shows why an
      // expected success failed.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.expect);
    } else {
      // For error rows only the text is compared; the returned config is not examined.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// MoE layer m -> decoder layer, from the dense prefix, the sparse step and
// the dense-only list; the count and the mapping always agree.
TEST(ModelConfig, MoeLayerMapping) {
  // expect lists, in MoE order, the decoder layer of each MoE layer m.
  struct MapCase {
    const char* name;
    size_t layers, dense, step;
    std::vector<size_t> mlp_only;
    std::vector<size_t> expect;
  };
  // Each list fits this rule: layer l is MoE when l >= dense, (l + 1) is a multiple of step, and l
  // is not in mlp_only. For 9 layers, dense 3 and step 3, layers 3 to 8 qualify when l is 5 or 8.
  // mlp_only entries may be unordered, repeated ({1, 1}) or past the last layer (9). A dense
  // prefix longer than the model yields no MoE layers rather than a wrapped count.
  const MapCase cases[] = {
      {"all MoE", 4, 0, 1, {}, {0, 1, 2, 3}},
      {"dense prefix", 4, 1, 1, {}, {1, 2, 3}},
      {"dense prefix beyond the model", 2, 5, 1, {}, {}},
      {"every second layer", 6, 0, 2, {}, {1, 3, 5}},
      {"every third after a dense prefix", 9, 3, 3, {}, {5, 8}},
      {"mlp_only_layers", 4, 0, 1, {1, 1, 9}, {0, 2, 3}},
      {"mlp_only_layers with a step", 6, 0, 2, {3, 2}, {1, 5}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from defaults and sets only the four fields the mapping reads.
    ModelConfig cfg;
    cfg.num_hidden_layers = c.layers;
    cfg.first_k_dense_replace = c.dense;
    cfg.decoder_sparse_step = c.step;
    cfg.mlp_only_layers = c.mlp_only;
    // Fatal, so the loop below never indexes past expect.
    ASSERT_EQ(moe_layer_count(cfg), c.expect.size());
    for (size_t m = 0; m < c.expect.size(); ++m) {
      EXPECT_EQ(moe_decoder_layer(cfg, m), c.expect[m]) << m;
      // The inverse mapping must send each decoder layer back to the same m.
      EXPECT_EQ(moe_layer_index(cfg, c.expect[m]), m) << m;
    }
    // Runs two past the last layer, so layers at or beyond num_hidden_layers must also map to no
    // MoE index.
    for (size_t l = 0; l < c.layers + 2; ++l) {
      const bool moe = std::find(c.expect.begin(), c.expect.end(), l) != c.expect.end();
      EXPECT_EQ(moe_layer_index(cfg, l).has_value(), moe) << l;
    }
  }
  // A layer count no model has is counted, not walked.
  ModelConfig huge;
  // 2^62 layers with step 2 give 2^61 MoE layers, and MoE layer 5 sits at decoder layer 2*5+1 =
  // 11. These results can come back in test time only if they are computed in closed form rather
  // than by stepping through each layer.
  huge.num_hidden_layers = size_t{1} << 62;
  huge.decoder_sparse_step = 2;
  EXPECT_EQ(moe_layer_count(huge), size_t{1} << 61);
  EXPECT_EQ(moe_decoder_layer(huge, 5), 11u);
  EXPECT_EQ(moe_layer_index(huge, (size_t{1} << 62) - 1), (size_t{1} << 61) - 1);
}

// Width of the shared block. It is 0 with nothing set, and shared_expert_intermediate_size gives a
// gated block. A non-zero n_shared_experts takes over and makes the block ungated.
TEST(ModelConfig, SharedBlockWidth) {
  ModelConfig c;
  c.moe_intermediate_size = 32;
  EXPECT_EQ(shared_intermediate_size(c), 0u);
  c.shared_expert_intermediate_size = 96;
  EXPECT_EQ(shared_intermediate_size(c), 96u);
  EXPECT_TRUE(shared_expert_gated(c));
  c.n_shared_experts = 2;  // counted in experts: the DeepSeek block, ungated
  // 2 experts × moe_intermediate_size 32 = 64, taking precedence over the 96 that is still set.
  EXPECT_EQ(shared_intermediate_size(c), 64u);
  EXPECT_FALSE(shared_expert_gated(c));
  c.n_shared_experts = SIZE_MAX;
  // SIZE_MAX × 32 would wrap in size_t; the expected SIZE_MAX shows that the product saturates
  // instead.
  EXPECT_EQ(shared_intermediate_size(c), SIZE_MAX);
}

}  // namespace
}  // namespace zelmor
