// Group-limited expert choice, checked against hand-worked DeepSeek-V2/V3
// router decisions, and the routing configuration checks around it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "moe/group_limit.hpp"
#include "moe/routing.hpp"

namespace zelmor {
namespace {

// Fill value that apply_group_limit writes over the experts of dropped groups when no third
// argument is given; as -infinity it ranks below every finite score, negative ones included.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One masking case: the scores before masking, the limit as {n_group, topk_group, score rule}, and
// the vector expected after apply_group_limit edits it in place.
struct LimitCase {
  const char* name;
  std::vector<float> choice;
  GroupLimit limit;
  std::vector<float> expect;
};

TEST(GroupLimit, KeepsTheBestGroups) {
  const LimitCase cases[] = {
      // Groups {0,1} {2,3} {4,5} {6,7}: top-2 sums 0.9, 1.1, 1.0, 0.3 -> keep 1 and 2.
      {"top-2 sum", {0.8f, 0.1f, 0.6f, 0.5f, 0.5f, 0.5f, 0.2f, 0.1f}, {4, 2, GroupScore::TopTwoSum},
       {kNegInf, kNegInf, 0.6f, 0.5f, 0.5f, 0.5f, kNegInf, kNegInf}},
      // Same values scored by their best: 0.8, 0.6, 0.5, 0.2 -> keep 0 and 1.
      {"max", {0.8f, 0.1f, 0.6f, 0.5f, 0.5f, 0.5f, 0.2f, 0.1f}, {4, 2, GroupScore::Max},
       {0.8f, 0.1f, 0.6f, 0.5f, kNegInf, kNegInf, kNegInf, kNegInf}},
      // Equal group scores: the lower group index wins.
      {"tie to the lower group", {0.5f, 0.5f, 0.5f, 0.5f}, {2, 1, GroupScore::TopTwoSum},
       {0.5f, 0.5f, kNegInf, kNegInf}},
      // Negative (bias-corrected) values stay below nothing that is masked.
      {"negative kept values", {-0.3f, -0.2f, 0.1f, -0.9f}, {2, 1, GroupScore::TopTwoSum},
       {-0.3f, -0.2f, kNegInf, kNegInf}},
      {"one group: nothing to drop", {0.1f, 0.2f}, {1, 1, GroupScore::TopTwoSum}, {0.1f, 0.2f}},
      {"all groups kept", {0.1f, 0.2f, 0.3f, 0.4f}, {2, 2, GroupScore::Max}, {0.1f, 0.2f, 0.3f, 0.4f}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v = c.choice;
    apply_group_limit(v, c.limit);
    EXPECT_EQ(v, c.expect);
  }
  // A third argument replaces the fill value. Groups {0,1} and {2,3} score 0.8 and 0.6 by their
  // best, so group 1 is dropped and reads 0.0 instead of -infinity.
  std::vector<float> v = {0.8f, 0.1f, 0.6f, 0.5f};
  apply_group_limit(v, {2, 1, GroupScore::Max}, 0.0f);
  EXPECT_EQ(v, (std::vector<float>{0.8f, 0.1f, 0.0f, 0.0f}));
}

TEST(GroupLimit, MethodNamesTheGroupScore) {
  // The method string picks the group score: of these three, only group_limited_greedy gives Max,
  // while noaux_tc and the empty string both give TopTwoSum.
  EXPECT_EQ(group_score_for_method("group_limited_greedy"), GroupScore::Max);
  EXPECT_EQ(group_score_for_method("noaux_tc"), GroupScore::TopTwoSum);
  EXPECT_EQ(group_score_for_method(""), GroupScore::TopTwoSum);
}

// Builds a bf16 gate of one two-wide row per expert, with logits[e] in column 0 and 0 in column 1.
// The bf16 value is the high 16 bits of the float, a truncation that is exact for the whole and
// half logits used here.
std::vector<uint16_t> one_hot_gate(const std::vector<float>& logits) {
  // Row e is logits[e] * e_0, so the router logit of activation e_0 is logits[e].
  std::vector<uint16_t> gate(logits.size() * 2, 0);
  for (size_t e = 0; e < logits.size(); ++e) {
    float v = logits[e];
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    gate[e * 2] = static_cast<uint16_t>(bits >> 16);
  }
  return gate;
}

// Sigmoid scores with a group limit: the best single expert sits in a group
// whose second expert is weak, so a plain top-k and the V3 rule disagree.
TEST(GroupLimit, RouterChoosesInsideTheKeptGroups) {
  // Sigmoid scores: 4 -> 0.982, -4 -> 0.018, 1 -> 0.731, 0.5 -> 0.622, -2 -> 0.119. Plain top-2
  // takes expert 0, then expert 2 of the tied pair 2 and 3. Grouped, groups {2,3} and {4,5} are
  // kept, and 0.731 twice beats 0.622.
  const std::vector<float> logits = {4.0f, -4.0f, 1.0f, 1.0f, 0.5f, 0.5f, -2.0f, -2.0f};
  // With a two-wide activation of 1 then 0, each expert's router logit is just its column-0 gate
  // entry.
  const uint16_t act[2] = {0x3F80, 0};  // bf16 1.0, 0.0
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped" : "plain");
    RoutingState rs;
    // Sigmoid scoring, top-2 of 8 experts, hidden size 2, matching the widths of the gate and the
    // activation.
    RoutingConfig c{"sigmoid", false, 2, 8, 2};
    if (grouped) c.group = GroupLimit{4, 2, GroupScore::TopTwoSum};
    set_routing_config(rs, c, 1);
    const auto gate = one_hot_gate(logits);
    // The gate goes in as raw bytes, two per bf16 entry, for layer 0, the layer route_token is
    // given below.
    set_routing_weights(rs, 0, {reinterpret_cast<const uint8_t*>(gate.data()), gate.size() * 2}, std::nullopt);
    std::vector<size_t> ids;
    std::vector<float> weights;
    route_token(rs, *rs.layers[0], act, false, ids, weights);
    // Group sums: {0,1} 0.98+0.02=1.0, {2,3} 1.46, {4,5} 1.25, {6,7} 0.24.
    const std::vector<size_t> want = grouped ? std::vector<size_t>{2, 3} : std::vector<size_t>{0, 2};
    EXPECT_EQ(ids, want);
    ASSERT_EQ(weights.size(), 2u);
    // The first weight is the raw sigmoid of the first chosen expert's logit, not its share of the
    // pair's sum.
    EXPECT_FLOAT_EQ(weights[0], 1.0f / (1.0f + std::exp(-logits[want[0]])));
  }
}

TEST(RoutingConfigCheck, RefusesWhatTheModelCannotRun) {
  // Loaded model: hidden size 256, 16 routed experts, 2 MoE layers.
  const RoutedModelDims model{256, 16, 2};
  struct CheckCase {
    const char* name;
    RoutingConfig config;
    size_t layers;
    bool with_model;
    std::string error;  // empty: accepted
  };
  // With a model, hidden size and expert count must match exactly, but fewer layers may be routed.
  // topk may not exceed the experts, n_group must divide them and leave at least 2 per group, and
  // 1 <= topk_group <= n_group. Without a model only the 65536 caps on experts and layers are
  // exercised.
  const CheckCase cases[] = {
      {"matches", {"sigmoid", true, 4, 16, 256, {4, 2}}, 2, true, ""},
      {"fewer layers", {"sigmoid", true, 4, 16, 256}, 1, true, ""},
      {"half the hidden size", {"sigmoid", true, 4, 16, 128}, 2, true,
       "hidden_size 128 does not match the loaded model's hidden size 256"},
      {"twice the experts", {"sigmoid", true, 4, 32, 256}, 2, true,
       "n_experts 32 does not match the loaded model's 16 routed experts"},
      {"more layers than loaded", {"sigmoid", true, 4, 16, 256}, 3, true, "num_moe_layers 3 exceeds the 2 MoE layers loaded"},
      {"huge topk", {"sigmoid", true, size_t{1} << 63, 16, 256}, 2, true, "topk 9223372036854775808 exceeds n_experts 16"},
      {"groups not dividing", {"sigmoid", true, 4, 16, 256, {3, 2}}, 2, true, "n_group 3 does not divide n_experts 16"},
      {"topk_group above n_group", {"sigmoid", true, 4, 16, 256, {2, 3}}, 2, true,
       "n_group 2 and topk_group 3 need 1 <= topk_group <= n_group"},
      {"single-expert groups scored by two", {"sigmoid", true, 4, 16, 256, {16, 2}}, 2, true,
       "n_group 16 leaves fewer than 2 experts per group"},
      {"no model: any real size", {"softmax", false, 8, 256, 7168}, 61, false, ""},
      {"no model: absurd experts", {"softmax", false, 8, size_t{1} << 32, 64}, 1, false, "n_experts 4294967296 exceeds 65536"},
      {"no model: absurd layers", {"softmax", false, 8, 64, 64}, size_t{1} << 40, false,
       "num_moe_layers 1099511627776 exceeds 65536"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    try {
      // A rejected configuration throws HostError, whose text is compared; an accepted one leaves
      // err empty, matching the empty expected error.
      check_routing_config(c.config, c.layers, c.with_model ? std::optional(model) : std::nullopt);
    } catch (const HostError& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace
}  // namespace zelmor
