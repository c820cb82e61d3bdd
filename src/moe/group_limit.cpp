// Group-limited expert choice shared by both routers.
#include "moe/group_limit.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/fault.hpp"

namespace zelmor {

GroupScore group_score_for_method(std::string_view topk_method) {
  // Only the exact string "group_limited_greedy" selects Max. Any other method string scores
  // groups by TopTwoSum.
  return topk_method == "group_limited_greedy" ? GroupScore::Max : GroupScore::TopTwoSum;
}

void apply_group_limit(std::span<float> choice, const GroupLimit& limit, float masked) {
  if (!limit.active()) return;
  const size_t n = choice.size();
  ZELMOR_ASSERT(limit.topk_group >= 1);
  ZELMOR_ASSERT(n % limit.n_group == 0);
  const size_t per_group = n / limit.n_group;
  ZELMOR_ASSERT(per_group >= (limit.score == GroupScore::TopTwoSum ? 2u : 1u));

  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  std::vector<float> group_score(limit.n_group);
  for (size_t g = 0; g < limit.n_group; ++g) {
    // A single pass keeps the two largest values. For 3, 5, 4 it ends with best 5 and second 4, so
    // TopTwoSum gives 9. A repeated maximum still fills second: 5, 5 gives 10.
    float best = kNegInf, second = kNegInf;
    for (size_t i = g * per_group; i < (g + 1) * per_group; ++i) {
      const float v = choice[i];
      if (v > best) {
        second = best;
        best = v;
      } else if (v > second) {
        second = v;
      }
    }
    group_score[g] = limit.score == GroupScore::TopTwoSum ? best + second : best;
  }
  // Keep the topk_group best groups: repeated arg-max, first of equals wins.
  std::vector<bool> keep(limit.n_group, false);
  // Each round picks the highest-scoring group not yet kept. The pick == n_group test seeds the
  // round with the first unkept group, and the strict > keeps the lower index on ties. Since
  // topk_group < n_group, an unkept group exists in every round.
  for (size_t round = 0; round < limit.topk_group; ++round) {
    size_t pick = limit.n_group;
    for (size_t g = 0; g < limit.n_group; ++g) {
      if (keep[g]) continue;
      if (pick == limit.n_group || group_score[g] > group_score[pick]) pick = g;
    }
    keep[pick] = true;
  }
  // Only dropped groups are overwritten; kept groups keep their original values.
  for (size_t g = 0; g < limit.n_group; ++g) {
    if (keep[g]) continue;
    std::fill(choice.begin() + g * per_group, choice.begin() + (g + 1) * per_group, masked);
  }
}

}  // namespace zelmor
