// Splitting fused gate_up / down expert tensors (three orders) into per-expert
// matrices, and
// adding a (gated) shared expert to the routed sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "moe/shared_gate.hpp"
#include "weights/fused_experts.hpp"

namespace zelmor {
namespace {

// Fused tensors whose every element names its place in the per-expert
// matrices: gate (j, k) holds 1000e + 10j + k, up the same + 500, down (h, i)
// 5000 + 1000e + 10h + i; each order stores them at its own positions.
struct FusedCase {
  const char* name;
  FusedOrder order;
};

TEST(FusedExperts, SplitsEachOrder) {
  const size_t E = 2, H = 3, I = 2;
  for (const FusedCase c : {FusedCase{"interleaved", FusedOrder::Interleaved}, FusedCase{"halves", FusedOrder::Halves},
                            FusedCase{"transposed_halves", FusedOrder::TransposedHalves}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> gu(E * H * 2 * I), dn(E * I * H);
    for (size_t e = 0; e < E; ++e)
      for (size_t j = 0; j < I; ++j)
        for (size_t k = 0; k < H; ++k) {
          const auto g = static_cast<uint16_t>(1000 * e + 10 * j + k), u = static_cast<uint16_t>(g + 500);
          uint16_t* x = gu.data() + e * H * 2 * I;
          if (c.order == FusedOrder::Halves) {  // [2I][H]
            x[j * H + k] = g;
            x[(I + j) * H + k] = u;
          } else if (c.order == FusedOrder::Interleaved) {  // [H][2I], pairs
            x[k * 2 * I + 2 * j] = g;
            x[k * 2 * I + 2 * j + 1] = u;
          } else {  // [H][2I], halves
            x[k * 2 * I + j] = g;
            x[k * 2 * I + I + j] = u;
          }
          const auto d = static_cast<uint16_t>(5000 + 1000 * e + 10 * k + j);  // down (h=k, i=j)
          if (c.order == FusedOrder::Halves)
            dn[e * H * I + k * I + j] = d;  // [H][I]
          else
            dn[e * I * H + j * H + k] = d;  // [I][H]
        }
    const SplitExpert x = split_fused_expert(c.order, gu, dn, 1, H, I);
    for (size_t j = 0; j < I; ++j)
      for (size_t k = 0; k < H; ++k) {
        EXPECT_EQ(x.gate[j * H + k], 1000 + 10 * j + k) << j << "," << k;
        EXPECT_EQ(x.up[j * H + k], 1500 + 10 * j + k) << j << "," << k;
        EXPECT_EQ(x.down[k * I + j], 6000 + 10 * k + j) << k << "," << j;
      }
  }
}

TEST(FusedExperts, OrderFollowsTheShapes) {
  const size_t E = 4, H = 8, I = 4;  // H == 2I: gate_up alone cannot tell rows from columns
  using S = std::vector<size_t>;
  auto order = [&](S gu, S dn, bool interleaved) { return fused_order_from_shapes(gu, dn, E, H, I, interleaved); };
  EXPECT_EQ(order({4, 8, 8}, {4, 8, 4}, true).value(), FusedOrder::Halves);
  EXPECT_EQ(order({4, 8, 8}, {4, 4, 8}, false).value(), FusedOrder::TransposedHalves);
  EXPECT_EQ(order({4, 8, 8}, {4, 4, 8}, true).value(), FusedOrder::Interleaved);
  auto bad = order({4, 8, 8}, {4, 8}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "fused experts gate_up_proj [4, 8, 8] and down_proj [4, 8] match neither [E, 2I, H] with [E, H, I] nor "
            "[E, H, 2I] with [E, I, H] for E=4, H=8, I=4");
  EXPECT_FALSE(order({3, 8, 8}, {3, 8, 4}, false).ok());  // expert count
}

TEST(SharedGate, ScalesTheSharedOutputBySigmoidOfTheGate) {
  // bf16 2.0 and 0.5 dotted with 1.0 and -1.0: 2.0 - 0.5 = 1.5.
  const std::vector<uint16_t> gate = {0x4000, 0x3F00}, act = {0x3F80, 0xBF80};
  const float g = shared_gate_factor(gate, act);
  EXPECT_FLOAT_EQ(g, 1.0f / (1.0f + std::exp(-1.5f)));

  const std::vector<float> shared = {1.0f, -2.0f};
  std::vector<float> ungated = {0.5f, 0.25f}, gated = ungated;
  add_shared_expert(ungated, shared.data(), 2.5f, std::nullopt);
  EXPECT_EQ(ungated, (std::vector<float>{0.5f * 2.5f + 1.0f, 0.25f * 2.5f - 2.0f}));
  add_shared_expert(gated, shared.data(), 2.5f, g);
  EXPECT_FLOAT_EQ(gated[0], 0.5f * 2.5f + g * 1.0f);
  EXPECT_FLOAT_EQ(gated[1], 0.25f * 2.5f - g * 2.0f);
}

}  // namespace
}  // namespace zelmor
