// The MoE layer the engine benchmarks run: H 2048, I 1408, 64 experts, top-8,
// group size 128, tiled, random weights (any bit pattern is valid INT4 or
// INT8 data). One layer of experts is generated and placed once per copy, as
// a load places them (tiled, in huge-page arenas): the copies are distinct
// memory, visited in turn so weights come cold from DRAM.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "common/bf16.hpp"
#include "moe/tiled_experts.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

inline constexpr size_t kLayerH = 2048, kLayerI = 1408, kLayerE = 64, kLayerTopK = 8, kLayerGs = 128;

inline UnifiedExpertWeights random_layer_expert(std::mt19937_64& rng, unsigned bits) {
  UnifiedExpertWeights x;
  x.hidden_size = kLayerH;
  x.intermediate_size = kLayerI;
  x.group_size = kLayerGs;
  x.w13_bits = static_cast<uint8_t>(bits);
  x.w2_bits = static_cast<uint8_t>(bits);
  auto words = [&](size_t n) {
    std::vector<uint32_t> v(n);
    for (auto& w : v) w = static_cast<uint32_t>(rng());
    return v;
  };
  auto scales = [&](size_t n) {
    std::vector<uint16_t> v(n);
    for (auto& s : v) s = f32_to_bf16(0.001f + static_cast<float>(rng() % 1000) * 1e-6f);
    return v;
  };
  const size_t per_word = bits == 8 ? 4 : 8;  // weights per u32
  x.w13_packed = words(kLayerH * 2 * kLayerI / per_word);
  x.w13_scales = scales(kLayerH / kLayerGs * 2 * kLayerI);
  x.w2_packed = words(kLayerI * kLayerH / per_word);
  x.w2_scales = scales(kLayerI / kLayerGs * kLayerH);
  return x;
}

// `layers` copies of one random layer of experts at `bits`, built once per (bits, layers).
inline std::shared_ptr<const WeightStore> layer_bench_store(unsigned bits, size_t layers) {
  static std::map<std::pair<unsigned, size_t>, std::shared_ptr<const WeightStore>> stores;
  auto& slot = stores[{bits, layers}];
  if (slot) return slot;
  std::mt19937_64 rng(1);
  WeightStore s;
  s.config.hidden_size = kLayerH;
  s.config.moe_intermediate_size = kLayerI;
  s.config.n_routed_experts = kLayerE;
  s.config.num_experts_per_tok = kLayerTopK;
  s.group_size = kLayerGs;
  s.cpu_num_bits = static_cast<uint8_t>(bits);
  std::vector<UnifiedExpertWeights> layer;
  for (size_t e = 0; e < kLayerE; ++e) layer.push_back(random_layer_expert(rng, bits));
  const ExpertFinish place = tiled_expert_finish(1, real_numa_sys());
  for (size_t l = 0; l < layers; ++l) {
    std::vector<UnifiedExpertWeights> copy = layer;
    for (size_t e = 0; e < kLayerE; ++e) place(copy[e], l, e);
    s.unified_experts.push_back(std::move(copy));
  }
  slot = std::make_shared<const WeightStore>(std::move(s));
  return slot;
}

inline size_t expert_bytes(const UnifiedExpertWeights& x) {
  return x.w13_packed.size() * 4 + x.w13_scales.size() * 2 + x.w2_packed.size() * 4 + x.w2_scales.size() * 2;
}

}  // namespace zelmor
