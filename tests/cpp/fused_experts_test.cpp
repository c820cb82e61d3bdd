// Splitting fused gate_up / down expert tensors into per-expert matrices, and
// adding a (gated) shared expert to the routed sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "moe/shared_gate.hpp"
#include "weights/fused_experts.hpp"

namespace zelmor {
namespace {

// gate_up [E][H][2I] with value 1000e + 10k + c at (e, k, c) and down [E][I][H]
// with 5000 + 1000e + 10i + h: every element names its own position.
TEST(FusedExperts, SplitsInterleavedGateAndUpAndTransposes) {
  const size_t E = 2, H = 3, I = 2;
  std::vector<uint16_t> gu(E * H * 2 * I), dn(E * I * H);
  for (size_t e = 0; e < E; ++e)
    for (size_t k = 0; k < H; ++k)
      for (size_t c = 0; c < 2 * I; ++c) gu[(e * H + k) * 2 * I + c] = static_cast<uint16_t>(1000 * e + 10 * k + c);
  for (size_t e = 0; e < E; ++e)
    for (size_t i = 0; i < I; ++i)
      for (size_t h = 0; h < H; ++h) dn[(e * I + i) * H + h] = static_cast<uint16_t>(5000 + 1000 * e + 10 * i + h);
  const SplitExpert x = split_fused_expert(gu, dn, 1, H, I);
  for (size_t j = 0; j < I; ++j)
    for (size_t k = 0; k < H; ++k) {
      EXPECT_EQ(x.gate[j * H + k], 1000 + 10 * k + 2 * j) << j << "," << k;
      EXPECT_EQ(x.up[j * H + k], 1000 + 10 * k + 2 * j + 1) << j << "," << k;
    }
  for (size_t h = 0; h < H; ++h)
    for (size_t i = 0; i < I; ++i) EXPECT_EQ(x.down[h * I + i], 6000 + 10 * i + h) << h << "," << i;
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
