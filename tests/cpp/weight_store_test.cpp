// Weight store helpers: the config hash, expert names and layer numbers, the
// group-size rules and hint, the build pool size, NUMA migration.
#include <gtest/gtest.h>
#include <numaif.h>

#include "log_capture.hpp"
#include "model_dir_fixture.hpp"
#include "test_support.hpp"
#include "weights/config_hash.hpp"
#include "weights/expert_loading.hpp"
#include "weights/expert_names.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The empty input hashes to the FNV-1a 64-bit offset basis, since no byte is folded in.
TEST(ConfigHash, Fnv1a64) {
  EXPECT_EQ(config_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(config_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(config_hash("foobar"), 0x85944171f73967e8ULL);
  // The hash runs over the raw text, so an extra space in otherwise equal JSON gives a different
  // value.
  EXPECT_NE(config_hash("{\"a\": 1}"), config_hash("{\"a\":  1}"));
}

TEST(ExpertNames, LayoutsOfTheFamilies) {
  struct LayoutCase {
    const char* name;
    std::vector<std::string> tensors;
    ExpertLayout layout;
    std::string base;  // expert 3 of decoder layer 1
  };
  // The bias case shows the fused layout is found even when the first tensor seen is a bias. The
  // blocks case shows that names ending in gate_up_proj_blocks are taken as per-expert, not fused.
  const LayoutCase cases[] = {
      {"per expert", {"model.layers.1.mlp.experts.3.down_proj.weight"}, ExpertLayout::PerExpert,
       "model.layers.1.mlp.experts.3"},
      {"mixtral", {"model.layers.1.block_sparse_moe.gate.weight", "model.layers.1.block_sparse_moe.experts.0.w1.weight"},
       ExpertLayout::Mixtral, "model.layers.1.block_sparse_moe.experts.3"},
      {"fused, bias seen first", {"model.layers.0.mlp.experts.down_proj_bias", "model.layers.0.mlp.experts.gate_up_proj"},
       ExpertLayout::FusedBf16, "model.layers.1.mlp.experts.3"},
      {"mxfp4 blocks are per-expert names", {"model.layers.0.mlp.experts.gate_up_proj_blocks"},
       ExpertLayout::PerExpert, "model.layers.1.mlp.experts.3"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SafetensorsIndex idx;
    // Only the tensor names matter for detection; the shard name is a placeholder.
    for (const auto& t : c.tensors) idx.weight_map.emplace(t, "s");
    auto naming = detect_expert_layout(idx);
    ASSERT_TRUE(naming.ok()) << naming.error();
    EXPECT_EQ(naming->prefix, "model");
    EXPECT_EQ(naming->layout, c.layout);
    // The base name is built for layer 1, expert 3 whatever layers the index holds, so it depends
    // only on the prefix and the layout.
    EXPECT_EQ(expert_base_name(*naming, 1, 3), c.base);
  }
  EXPECT_STREQ(projection_names(ExpertLayout::Mixtral).up, "w3");
  EXPECT_STREQ(projection_names(ExpertLayout::PerExpert).down, "down_proj");
}

TEST(ExpertNames, PrefixAndLayerNumbers) {
  SafetensorsIndex idx;
  idx.weight_map = {{"lm_head.weight", "a"},
                    {"model.language_model.layers.0.self_attn.q_proj.weight", "a"},
                    {"model.language_model.layers.3.mlp.experts.1.up_proj.weight", "b"}};
  // The prefix is the part before ".layers." in the expert tensor's name, here two components
  // long.
  EXPECT_EQ(detect_expert_prefix(idx).value(), "model.language_model");
  idx.weight_map.erase("model.language_model.layers.3.mlp.experts.1.up_proj.weight");
  // The refusal names the layouts tried and what the index holds.
  const std::string err = detect_expert_prefix(idx).error();
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(err.rfind("Could not detect expert weight prefix from safetensors index: no tensor matches ", 0), 0u) << err;
  EXPECT_NE(err.find("block_sparse_moe.experts.{e}.{w1,w3,w2}.weight"), std::string::npos) << err;
  EXPECT_NE(err.find("mlp.experts.{gate_up_proj,down_proj}"), std::string::npos) << err;
  EXPECT_NE(err.find("found: lm_head.weight, model.language_model.layers.0.self_attn.q_proj.weight"), std::string::npos)
      << err;

  EXPECT_EQ(parse_layer_number("model.layers.7.mlp.experts.3.up_proj.weight"), 7u);
  // A leading '+' is accepted, and the number may be followed by more components or by the end of
  // the name.
  EXPECT_EQ(parse_layer_number("a.layers.+12.b"), 12u);
  EXPECT_EQ(parse_layer_number("x.layers.2"), 2u);
  EXPECT_FALSE(parse_layer_number("lm_head.weight"));
  EXPECT_FALSE(parse_layer_number("model.layers.x.mlp"));
  EXPECT_FALSE(parse_layer_number("model.layers"));
  // Rejected: a sign other than '+', a value too large for the result type, and an empty
  // component.
  EXPECT_FALSE(parse_layer_number("model.layers.-1.mlp"));
  EXPECT_FALSE(parse_layer_number("model.layers.99999999999999999999.mlp"));
  EXPECT_FALSE(parse_layer_number("model.layers..mlp"));
  EXPECT_EQ(expert_base_name("model", 4, 9), "model.layers.4.mlp.experts.9");
  EXPECT_EQ(shared_expert_base_name("m", 2), "m.layers.2.mlp.shared_experts");
}

TEST(GroupSize, Adjustment) {
  // 128 does not divide 2880, but 64 does (45 groups). 2048 is a multiple of 128 and is kept. In
  // the last case 32 comes back unchanged although 100 is not a multiple of it.
  EXPECT_EQ(adjust_group_size(128, 2880), 64u);
  EXPECT_EQ(adjust_group_size(128, 2048), 128u);
  EXPECT_EQ(adjust_group_size(96, 1000), 24u);  // 24 itself is never tested
  EXPECT_EQ(adjust_group_size(32, 100), 32u);
}

TEST(GroupSize, HintFromTheModelsStorage) {
  TempDir tmp;
  testing::ModelSpec s;
  s.format = "mxfp4";
  s.hidden = 64;
  s.inter = 96;
  const std::string mx = testing::make_model(tmp, s, "mx");
  LogCapture cap("info");
  // MXFP4 models get 64 here, and the log line reports both dimensions.
  EXPECT_EQ(WeightStore::detect_group_size_hint(mx, testing::read_config(mx)), 64u);
  EXPECT_TRUE(cap.contains("MXFP4 model: using group_size=64 (hidden=64, intermediate=96)"));

  s.format = "int4";
  s.inter = 32;
  s.group_size = 16;
  s.dense = 1;
  s.layers = 2;
  const std::string pq = testing::make_model(tmp, s, "pq");
  EXPECT_EQ(WeightStore::detect_group_size_hint(pq, testing::read_config(pq)), 16u);
  EXPECT_TRUE(cap.contains("Detected pre-quantized group_size=16 for cache path"));
  std::filesystem::remove(pq + "/model-00002-of-00002.safetensors");  // layer 1's shard
  // With a shard gone, the hint fails and returns no value, with a warning, rather than falling
  // back to a guess.
  EXPECT_FALSE(WeightStore::detect_group_size_hint(pq, testing::read_config(pq)));
  EXPECT_TRUE(cap.contains("warn zelmor::weights Failed to detect pre-quantized group_size: "));

  s.format = "bf16";
  const std::string bf = testing::make_model(tmp, s, "bf");
  EXPECT_FALSE(WeightStore::detect_group_size_hint(bf, testing::read_config(bf)));
  // bf16 models and a directory that does not exist both give no hint.
  EXPECT_FALSE(WeightStore::detect_group_size_hint(tmp.str("none"), testing::read_config(bf)));
}

TEST(BuildPool, PhysicalCores) {
  // "0,8" lists two entries, so 16 CPUs give a pool of 16 / 2 = 8. A missing sibling list keeps
  // the full count.
  EXPECT_EQ(physical_core_pool_size(std::string("0,8\n"), 16), 8u);
  EXPECT_EQ(physical_core_pool_size(std::string("0\n"), 2), 2u);
  EXPECT_EQ(physical_core_pool_size(std::string("0-1"), 4), 4u);  // one entry
  EXPECT_EQ(physical_core_pool_size(std::nullopt, 6), 6u);
  // 2 / 3 would round down to 0, yet the size comes out as 1.
  EXPECT_EQ(physical_core_pool_size(std::string("0,1,2"), 2), 1u);
}

// Records mbind calls; fails the call numbered `fail_at` (1-based).
struct RecordingNuma final : NumaSys {
  // Start and length of each mbind call, in call order. These are mutable because the overrides
  // are const.
  mutable std::vector<std::pair<uintptr_t, unsigned long>> calls;
  mutable std::vector<uint64_t> masks;
  // With 0 no call fails, since the count is at least 1 when compared.
  size_t fail_at = 0;
  int available() const override { return 0; }
  int max_node() const override { return 1; }
  int num_configured_cpus() const override { return 2; }
  int node_of_cpu(int) const override { return 0; }
  long online_cpus() const override { return 2; }
  long page_size() const override { return 4096; }
  // Records the call first, so a failed call is still counted. Failure is reported as -1 with the
  // error number stored through err.
  long mbind(uintptr_t s, unsigned long l, int, uint64_t mask, unsigned long, unsigned, int* err) const override {
    calls.emplace_back(s, l);
    masks.push_back(mask);
    if (calls.size() == fail_at) {
      *err = 22;
      return -1;
    }
    return 0;
  }
  long set_mempolicy(int, uint64_t, unsigned long, int*) const override { return 0; }
  int pin_current_thread(size_t) const override { return 0; }
  std::optional<std::string> read_file(const std::string&) const override { return std::nullopt; }
};

TEST(MigrateNuma, SixBuffersPerExpertFirstFailureSkipsTheRest) {
  std::vector<uint16_t> bf(32 * 64, 0x3f80);
  // Each expert has three projections, each with packed data and scales. That makes six mbind
  // calls per expert and twelve for the two experts.
  ExpertWeights int4{quantize_int4(bf, 32, 64, 32), quantize_int4(bf, 32, 64, 32), quantize_int4(bf, 64, 32, 32)};
  ExpertWeights int8{quantize_int8(bf, 32, 64, 32), quantize_int8(bf, 32, 64, 32), quantize_int8(bf, 64, 32, 32)};
  std::vector<std::vector<ExpertWeights>> experts = {{int4, int8}};

  RecordingNuma sys;
  LogCapture cap("info");
  // The placement puts expert 0 on node 1 and expert 1 on node 0. The returned count is the number
  // of experts migrated.
  EXPECT_EQ(WeightStore::migrate_numa(experts, {{1, 0}}, sys), 2u);
  ASSERT_EQ(sys.calls.size(), 12u);
  const auto& g4 = experts[0][0].gate.as_int4();
  // The range start is rounded down to its page.
  EXPECT_EQ(sys.calls[0].first / 4096, reinterpret_cast<uintptr_t>(g4.packed.data()) / 4096);
  // The length must reach the end of the buffer. int4 data is counted in 32-bit words, so the byte
  // size is size * 4; int8 below uses size bytes.
  EXPECT_EQ(sys.calls[0].second % 4096, (reinterpret_cast<uintptr_t>(g4.packed.data()) % 4096 + g4.packed.size() * 4) % 4096);
  // The node mask has bit n set for node n, so node 1 gives 2 and node 0 gives 1.
  EXPECT_EQ(sys.masks[0], 2u);  // node 1
  const auto& g8 = experts[0][1].gate.as_int8();
  EXPECT_EQ(sys.calls[6].second % 4096, (reinterpret_cast<uintptr_t>(g8.packed.data()) % 4096 + g8.packed.size()) % 4096);
  EXPECT_EQ(sys.masks[6], 1u);
  EXPECT_TRUE(cap.contains("NUMA migration: 2 experts migrated, 0 failed, in "));

  RecordingNuma failing;
  failing.fail_at = 2;
  // The second call fails. Expert 0 stops after two calls, expert 1 still makes its six, and only
  // expert 1 counts as migrated.
  EXPECT_EQ(WeightStore::migrate_numa(experts, {{0, 0}}, failing), 1u);
  EXPECT_EQ(failing.calls.size(), 2u + 6u);  // expert 0 stops after its second buffer
  EXPECT_EQ(WeightStore::migrate_numa({}, {}, failing), 0u);

  // The store after load_from_hf has no row-major experts: nothing moves.
  WeightStore empty;
  // These are the defaults of a freshly built store.
  EXPECT_EQ(empty.group_size, 128u);
  EXPECT_EQ(empty.config.routed_scaling_factor, 1.0f);
  EXPECT_EQ(WeightStore::migrate_numa(empty.experts, {}, sys), 0u);
}

}  // namespace
}  // namespace zelmor
