// Tiny Hugging Face model directories for the weight-store tests, written by
// tests/fixtures/safetensors_files.py, and a reference that converts the same
// shards directly (no cache) for comparison with what a cache load returns.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/expert_cache_build.hpp"
#include "weights/expert_loading.hpp"
#include "weights/expert_names.hpp"
#include "weights/marlin/marlin_repack.hpp"
#include "weights/model_config.hpp"

namespace zelmor::testing {

// Builds small model directories by running safetensors_files.py with a ModelSpec's fields, reads
// their config.json back through ModelConfig::from_json, and converts layers straight from the
// shards so a test can compare them with what a cache load returns. fresh_conversion follows the
// load path in order: open the shards, detect the source format, load each MoE layer's experts,
// add the shared-expert block when n_shared_experts is non-zero, and convert everything with
// convert_for. expect_same_layers then compares the two results expert by expert and field by
// field, and requires the loaded side to be untiled.
struct ModelSpec {
  std::string format = "bf16";  // bf16 | int4 | mxfp4
  int hidden = 64, inter = 32, experts = 4, layers = 2, dense = 0, shared = 0, group_size = 32, shards = 2, seed = 0;
  std::string prefix = "model";
  bool text_config = false;
};

// The model is written to dir/name. A script failure is recorded as a non-fatal test failure and
// the path is still returned, so the caller continues and fails later when it reads the directory.
inline std::string make_model(const TempDir& dir, const ModelSpec& s, const std::string& name = "model") {
  const std::string out = dir.str(name);
  std::vector<std::string> args = {"model", out, "--format", s.format, "--hidden", std::to_string(s.hidden),
                                   "--inter", std::to_string(s.inter), "--experts", std::to_string(s.experts),
                                   "--layers", std::to_string(s.layers), "--dense", std::to_string(s.dense),
                                   "--shared", std::to_string(s.shared), "--group-size", std::to_string(s.group_size),
                                   "--shards", std::to_string(s.shards), "--seed", std::to_string(s.seed),
                                   "--prefix", s.prefix};
  // The flag is passed only when set; the script's default applies otherwise.
  if (s.text_config) args.push_back("--text-config");
  EXPECT_EQ(run_fixture_script("safetensors_files.py", args), 0);
  return out;
}

inline ModelConfig read_config(const std::string& model_dir) {
  // Parses config.json from the directory with the same parser the code under test uses.
  return ModelConfig::from_json(nlohmann::json::parse(read_file(model_dir + "/config.json"))).value();
}

// Counts every layer after the dense prefix as MoE; decoder_sparse_step and mlp_only_layers are
// not considered here.
inline size_t moe_layers(const ModelConfig& c) { return c.num_hidden_layers - c.first_k_dense_replace; }

// Marlin receives the bit width. Any other kind uses the int8 conversion for 8 bits and the
// default conversion for every other width.
inline UnifiedExpertWeights convert_for(const ExpertWeights& w, CacheKind kind, uint32_t bits) {
  if (kind == CacheKind::Marlin) return UnifiedExpertWeights::from_expert_weights_marlin(w, bits);
  return bits == 8 ? UnifiedExpertWeights::from_expert_weights_int8(w) : UnifiedExpertWeights::from_expert_weights(w);
}

// Layers [start, start + count) converted straight from the shards.
inline LoadedExperts fresh_conversion(const std::string& model_dir, size_t group_size, uint32_t bits, CacheKind kind,
                                      size_t start, size_t count) {
  const ModelConfig c = read_config(model_dir);
  // Opens the shards for the model's MoE layer count, derived from the dense prefix alone.
  auto src = open_build_shards(model_dir, c, moe_layers(c), "");
  EXPECT_TRUE(src.ok()) << src.error();
  const auto format = detect_expert_source_format(src->index);
  LoadedExperts out;
  // m counts MoE layers; its decoder layer is first_k_dense_replace + m, which is the layer passed
  // to the loaders.
  for (size_t m = start; m < start + count; ++m) {
    auto layer = load_layer_experts(*src, format, c, c.first_k_dense_replace + m, group_size, bits);
    EXPECT_TRUE(layer.ok()) << layer.error();
    // An empty row is appended first, so out.experts[m - start] holds MoE layer m.
    out.experts.emplace_back();
    for (const auto& w : *layer) out.experts.back().push_back(convert_for(w, kind, bits));
    if (c.n_shared_experts > 0) {
      // At most one shared block per layer, named from the shard prefix and the decoder layer, and
      // quantised with the same group size and bits as the routed experts.
      auto block = load_and_quantize_expert(shared_expert_base_name(src->prefix, c.first_k_dense_replace + m),
                                            src->index, src->shards, group_size, bits);
      EXPECT_TRUE(block.ok()) << block.error();
      out.shared.push_back(convert_for(*block, kind, bits));
    }
  }
  return out;
}

inline void expect_same_expert(const UnifiedExpertWeights& a, const UnifiedExpertWeights& b, const std::string& what) {
  EXPECT_EQ(a.w13_packed, b.w13_packed) << what;
  EXPECT_EQ(a.w13_scales, b.w13_scales) << what;
  EXPECT_EQ(a.w2_packed, b.w2_packed) << what;
  EXPECT_EQ(a.w2_scales, b.w2_scales) << what;
  EXPECT_EQ(a.hidden_size, b.hidden_size) << what;
  EXPECT_EQ(a.intermediate_size, b.intermediate_size) << what;
  EXPECT_EQ(a.group_size, b.group_size) << what;
  EXPECT_EQ(a.w13_bits, b.w13_bits) << what;
  EXPECT_EQ(a.w2_bits, b.w2_bits) << what;
  // Only the loaded side is checked here; comparing packed bytes makes sense only while both are
  // in the untiled layout.
  EXPECT_FALSE(a.tiled) << what;
}

inline void expect_same_layers(const std::vector<std::vector<UnifiedExpertWeights>>& got,
                               const std::vector<UnifiedExpertWeights>& got_shared, const LoadedExperts& want,
                               const std::string& what) {
  // Fatal size checks, so the loops below never index past either side.
  ASSERT_EQ(got.size(), want.experts.size()) << what;
  ASSERT_EQ(got_shared.size(), want.shared.size()) << what;
  for (size_t l = 0; l < got.size(); ++l) {
    ASSERT_EQ(got[l].size(), want.experts[l].size()) << what;
    for (size_t e = 0; e < got[l].size(); ++e)
      expect_same_expert(got[l][e], want.experts[l][e], what + " layer " + std::to_string(l) + " expert " + std::to_string(e));
  }
  for (size_t l = 0; l < got_shared.size(); ++l)
    expect_same_expert(got_shared[l], want.shared[l], what + " shared " + std::to_string(l));
}

}  // namespace zelmor::testing
