// Pre-quantized INT4 experts: format recognition, group-size detection, and
// loading against a model written by the fixture module, plus malformed files.
#include <gtest/gtest.h>

#include <memory>

#include "safetensors_builder.hpp"
#include "test_support.hpp"
#include "weights/expert_source_format.hpp"
#include "weights/prequant.hpp"

namespace zelmor {
namespace {

using testing::ShardBuilder;
using testing::TempDir;

TEST(ExpertSourceFormat, FromTensorNames) {
  struct Case {
    std::vector<std::string> names;
    ExpertSourceFormat want;
  };
  const Case cases[] = {
      {{"model.layers.0.mlp.experts.0.gate_proj.weight"}, ExpertSourceFormat::Bf16},
      {{}, ExpertSourceFormat::Bf16},
      {{"model.layers.0.mlp.experts.0.gate_proj.weight_packed", "model.norm.weight"}, ExpertSourceFormat::PrequantInt4},
      // MXFP4 wins over packed names, whichever comes first.
      {{"a.weight_packed", "model.layers.0.mlp.experts.gate_up_proj_blocks"}, ExpertSourceFormat::Mxfp4},
      {{"model.layers.0.mlp.experts.gate_up_proj_blocks", "z.weight_packed"}, ExpertSourceFormat::Mxfp4},
      // Suffixes only: a name that merely contains them does not count.
      {{"x.gate_up_proj_blocks.bias", "y.weight_packed_extra"}, ExpertSourceFormat::Bf16},
  };
  // Every name points at a dummy shard "s"; detection looks only at the names.
  for (const Case& c : cases) {
    SafetensorsIndex index;
    for (const auto& n : c.names) index.weight_map[n] = "s";
    // The first name labels a failure.
    EXPECT_EQ(detect_expert_source_format(index), c.want) << (c.names.empty() ? "" : c.names[0]);
  }
}

// A pre-quantized model (experts quantized in numpy) with its bf16 originals.
class PrequantModel : public ::testing::Test {
 protected:
  // The fixture writes INT4 experts at group size 16 over 2 shards (hidden 64, inter 32, 2
  // experts, layer 0 dense), plus a file of the bf16 originals.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    ASSERT_EQ(testing::run_fixture_script("safetensors_files.py",
                                          {"model", dir_->str("m"), "--format", "int4", "--hidden", "64", "--inter",
                                           "32", "--experts", "2", "--layers", "3", "--dense", "1", "--group-size",
                                           "16", "--shards", "2", "--expected", dir_->str("expected.safetensors")}),
              0);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // Reads the index and maps each distinct shard once. The originals file is opened by the test
  // that needs it.
  void SetUp() override {
    auto index = read_safetensors_index(dir_->str("m") + "/model.safetensors.index.json");
    ASSERT_TRUE(index.ok()) << index.error();
    index_ = std::move(*index);
    for (const auto& [name, shard] : index_.weight_map) {
      if (shards_.count(shard)) continue;
      auto st = MmapSafetensors::open(dir_->str("m") + "/" + shard);
      ASSERT_TRUE(st.ok()) << st.error().message();
      shards_.emplace(shard, std::move(*st));
    }
  }
  static inline std::unique_ptr<TempDir> dir_;
  SafetensorsIndex index_;
  OpenShards shards_;
};

TEST_F(PrequantModel, DetectsFormatAndGroupSize) {
  EXPECT_EQ(detect_expert_source_format(index_), ExpertSourceFormat::PrequantInt4);
  // The group size is read from layer 1, the first MoE layer.
  auto gs = detect_prequant_group_size(index_, shards_, "model", 1);
  ASSERT_TRUE(gs.ok()) << gs.error();
  EXPECT_EQ(*gs, 16u);
  // Layer 0 is dense: no expert tensors.
  EXPECT_EQ(detect_prequant_group_size(index_, shards_, "model", 0).error(),
            "Tensor not found: model.layers.0.mlp.experts.0.gate_proj.weight_shape");
}

TEST_F(PrequantModel, LoadedWordsAndScalesEqualOurOwnQuantization) {
  // The fixture quantizes with the same grouped scheme, so the words taken
  // over unchanged must equal quantize_int4 of the bf16 originals.
  auto expected = MmapSafetensors::open(dir_->str("expected.safetensors"));
  ASSERT_TRUE(expected.ok());
  // Two layers, two experts and three projections give 12 loads, each compared with its original.
  for (size_t layer : {1u, 2u})
    for (size_t e : {0u, 1u})
      for (auto [proj, short_name, rows, cols] : {std::tuple{"gate_proj", "gate", 32u, 64u},
                                                  std::tuple{"up_proj", "up", 32u, 64u},
                                                  std::tuple{"down_proj", "down", 64u, 32u}}) {
        const std::string base = fmt::format("model.layers.{}.mlp.experts.{}", layer, e);
        SCOPED_TRACE(base + "." + proj);
        // The group size passed must match the fixture's 16.
        auto q = load_prequantized_weight(base, proj, index_, shards_, 16);
        ASSERT_TRUE(q.ok()) << q.error();
        EXPECT_EQ(q->rows, rows);
        EXPECT_EQ(q->cols, cols);
        EXPECT_EQ(q->group_size, 16u);
        auto w = expected->tensor_as_slice<uint16_t>(base + "." + short_name);
        ASSERT_TRUE(w.ok());
        // Requantizing the original at group 16 must give the same words and scales the file
        // holds.
        auto want = quantize_int4(*w, rows, cols, 16);
        EXPECT_EQ(q->packed, want.packed);
        EXPECT_EQ(q->scales, want.scales);
      }
}

TEST(PrequantGroupSize, FromShapeAndScaleColumns) {
  TempDir dir;
  struct Case {
    int32_t cols;
    size_t scale_cols;
    std::string want;  // group size, or the error
  };
  // The group size is cols / scale columns: 4096 / 32 = 128 and 2880 / 90 = 32. Zero scale
  // columns, or more scale columns than columns, are refused.
  const Case cases[] = {
      {4096, 32, "128"},
      {2880, 90, "32"},
      {100, 0, "Malformed p.layers.3.mlp.experts.0.gate_proj.weight_scale: zero scale columns"},
      {16, 32, "Malformed p.layers.3.mlp.experts.0.gate_proj.weight_scale: 32 scale columns for 16 columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    const std::string base = "p.layers.3.mlp.experts.0.gate_proj";
    // Only the second entry of weight_shape and the scale tensor's column count matter; the scale
    // values are all zero.
    ShardBuilder()
        .add_values<int32_t>(base + ".weight_shape", "I32", {2}, {1, c.cols})
        .add_values<uint16_t>(base + ".weight_scale", "BF16", {1, c.scale_cols}, std::vector<uint16_t>(c.scale_cols))
        .write(dir.path() / "s.safetensors");
    OpenShards shards;
    auto st = MmapSafetensors::open(dir.str("s.safetensors"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    shards.emplace("s.safetensors", std::move(*st));
    SafetensorsIndex index;
    index.weight_map[base + ".weight_shape"] = "s.safetensors";
    index.weight_map[base + ".weight_scale"] = "s.safetensors";
    // Looks up expert 0's gate_proj in layer 3 under the prefix "p".
    auto gs = detect_prequant_group_size(index, shards, "p", 3);
    EXPECT_EQ(gs.ok() ? std::to_string(*gs) : gs.error(), c.want);
  }
}

// One projection written by hand, for every way it can be malformed.
TEST(PrequantLoad, MalformedProjections) {
  TempDir dir;
  const std::string base = "m.layers.1.mlp.experts.0.up_proj";
  // group_size is passed to the loader. want is the exact error, or empty for success.
  struct Case {
    const char* name;
    std::function<void(ShardBuilder&)> build;
    size_t group_size;
    std::string want;
  };
  auto shape = [&](ShardBuilder& b, int32_t rows, int32_t cols) {
    b.add_values<int32_t>(base + ".weight_shape", "I32", {2}, {rows, cols});
  };
  // Every word has the same value, which the valid case expects back unchanged.
  auto packed = [&](ShardBuilder& b, size_t words) {
    b.add_values<uint32_t>(base + ".weight_packed", "I32", {words}, std::vector<uint32_t>(words, 0x88888888u));
  };
  auto scales = [&](ShardBuilder& b, size_t n) {
    // Every scale has the same bf16 value; the valid case checks only their count.
    b.add_values<uint16_t>(base + ".weight_scale", "BF16", {n}, std::vector<uint16_t>(n, 0x3F80));
  };
  // Valid layout: 128 × 64 values at 8 per 32-bit word give 1024 words, and group 32 gives 2
  // scales per row, 256 in all.
  const Case cases[] = {
      {"valid", [&](ShardBuilder& b) { shape(b, 128, 64); packed(b, 1024); scales(b, 128 * 2); }, 32, ""},
      {"packed short", [&](ShardBuilder& b) { shape(b, 128, 64); packed(b, 1000); scales(b, 256); }, 32,
       "Packed size mismatch: expected 128×64/8=1024, got 1000"},
      {"scales short", [&](ShardBuilder& b) { shape(b, 128, 64); packed(b, 1024); scales(b, 255); }, 32,
       "Scale size mismatch: expected 128×64/32=256, got 255"},
      {"shape with one element",
       [&](ShardBuilder& b) {
         b.add_values<int32_t>(base + ".weight_shape", "I32", {1}, {128});
         packed(b, 1024);
         scales(b, 256);
       },
       32, "Malformed " + base + ".weight_shape: 1 elements, expected at least 2"},
      {"negative shape", [&](ShardBuilder& b) { shape(b, -128, 64); packed(b, 1024); scales(b, 256); }, 32,
       "Malformed " + base + ".weight_shape: negative dimension [-128, 64]"},
      {"zero group size", [&](ShardBuilder& b) { shape(b, 128, 64); packed(b, 1024); scales(b, 256); }, 0,
       "Malformed " + base + ".weight_scale: group_size is zero"},
      {"cols not whole words", [&](ShardBuilder& b) { shape(b, 2, 60); packed(b, 14); scales(b, 2); }, 32,
       "Malformed " + base + ".weight_shape: cols 60 is not a multiple of 8 and of group_size 32"},
      {"shape in bf16",
       [&](ShardBuilder& b) {
         b.add_values<uint16_t>(base + ".weight_shape", "BF16", {2}, {1, 2});
         packed(b, 1024);
         scales(b, 256);
       },
       32, "Failed to read " + base + ".weight_shape: Type size mismatch: requested 4 bytes, tensor dtype is BF16 (2 bytes)"},
      {"packed in i64",
       [&](ShardBuilder& b) {
         shape(b, 128, 64);
         b.add_values<uint64_t>(base + ".weight_packed", "I64", {512}, std::vector<uint64_t>(512));
         scales(b, 256);
       },
       32, "Failed to read " + base + ".weight_packed: Type size mismatch: requested 4 bytes, tensor dtype is I64 (8 bytes)"},
      {"scales in i32",
       [&](ShardBuilder& b) {
         shape(b, 128, 64);
         packed(b, 1024);
         b.add_values<int32_t>(base + ".weight_scale", "I32", {256}, std::vector<int32_t>(256));
       },
       32, "Failed to read " + base + ".weight_scale: dtype I32, expected F32, BF16 or F16"},
      {"packed missing from shard", [&](ShardBuilder& b) { shape(b, 128, 64); scales(b, 256); }, 32,
       "Failed to read " + base + ".weight_packed: Tensor not found: " + base + ".weight_packed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShardBuilder b;
    c.build(b);
    b.write(dir.path() / "s.safetensors");
    auto st = MmapSafetensors::open(dir.str("s.safetensors"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    OpenShards shards;
    shards.emplace("s.safetensors", std::move(*st));
    SafetensorsIndex index;
    // All three names are indexed even when the shard lacks one, so the missing-tensor case fails
    // at the shard, not at the index.
    for (const char* t : {".weight_shape", ".weight_packed", ".weight_scale"}) index.weight_map[base + t] = "s.safetensors";
    // The expert prefix and the projection name are passed separately; the error messages show
    // them joined with suffixes such as .weight_shape.
    auto q = load_prequantized_weight("m.layers.1.mlp.experts.0", "up_proj", index, shards, c.group_size);
    if (c.want.empty()) {
      ASSERT_TRUE(q.ok()) << q.error();
      // The packed words come back unchanged.
      EXPECT_EQ(q->packed, std::vector<uint32_t>(1024, 0x88888888u));
      EXPECT_EQ(q->scales.size(), 256u);
      EXPECT_EQ(q->rows, 128u);
      EXPECT_EQ(q->cols, 64u);
    } else {
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error(), c.want);
    }
  }
}

// Checks three lookup failures in turn: weight_scale absent from the index, weight_scale indexed
// to a shard that is not open, and weight_scale indexed to an open shard that lacks it.
TEST(PrequantGroupSize, LookupErrors) {
  TempDir dir;
  const std::string base = "p.layers.0.mlp.experts.0.gate_proj";
  // Shard a holds only weight_shape, so that lookup succeeds and each error concerns weight_scale.
  ShardBuilder().add_values<int32_t>(base + ".weight_shape", "I32", {2}, {1, 64}).write(dir.path() / "a.safetensors");
  auto st = MmapSafetensors::open(dir.str("a.safetensors"));
  ASSERT_TRUE(st.ok());
  OpenShards shards;
  shards.emplace("a.safetensors", std::move(*st));
  SafetensorsIndex index;
  index.weight_map[base + ".weight_shape"] = "a.safetensors";
  EXPECT_EQ(detect_prequant_group_size(index, shards, "p", 0).error(), "Tensor not found: " + base + ".weight_scale");
  index.weight_map[base + ".weight_scale"] = "b.safetensors";
  EXPECT_EQ(detect_prequant_group_size(index, shards, "p", 0).error(), "Shard not loaded: b.safetensors");
  index.weight_map[base + ".weight_scale"] = "a.safetensors";
  EXPECT_EQ(detect_prequant_group_size(index, shards, "p", 0).error(), "Tensor not in shard: " + base + ".weight_scale");
}

}  // namespace
}  // namespace zelmor
