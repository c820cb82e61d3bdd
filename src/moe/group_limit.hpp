// Group-limited expert choice (DeepSeek-V2/V3 routers): the experts are split
// into n_group equal groups, only the best topk_group groups stay eligible and
// the top-k is then taken among their experts. Shared by the engine's router
// and the decode graph's router so both choose alike.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

namespace zelmor {

// How a group is scored from its experts' choice values.
enum class GroupScore {
  TopTwoSum,  // "noaux_tc": sum of the group's two best (bias-corrected) values
  Max,        // "group_limited_greedy": the group's best value
};

struct GroupLimit {
  size_t n_group = 1;
  size_t topk_group = 1;
  GroupScore score = GroupScore::TopTwoSum;

  // Grouping changes nothing unless some group can be dropped.
  bool active() const { return n_group > 1 && topk_group < n_group; }
};

// The group score kind a config's `topk_method` names; anything else scores by
// the two best values (the V3 rule).
GroupScore group_score_for_method(std::string_view topk_method);

// Sets the choice values of every expert outside the best topk_group groups to
// `masked`. The default, -inf, keeps a dropped group's experts from ever
// beating a kept one even when bias-corrected values are negative (the V3
// reference router masks with -inf; V2's masks softmax scores, which are
// positive, so either fill chooses alike there). Groups are ranked by
// score, ties to the lower group index. Preconditions (internal fault):
// n_group divides choice.size(), 1 <= topk_group <= n_group, and a TopTwoSum
// group holds at least two experts. Nothing happens when !limit.active().
void apply_group_limit(std::span<float> choice, const GroupLimit& limit,
                       float masked = -std::numeric_limits<float>::infinity());

}  // namespace zelmor
