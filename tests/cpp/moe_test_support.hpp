// In-memory MoE models for the engine tests: random bf16 experts quantized
// with the store's own quantizers, and a fake two-node machine.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bf16.hpp"
#include "numa/numa_sys.hpp"
#include "weights/marlin/group_quant.hpp"
#include "weights/weight_store.hpp"

namespace zelmor::testing {

// The defaults are 256 hidden, 128 intermediate, 6 routed experts choosing 4, one shared expert,
// group 32, int4 and two layers. A swiglu_limit of 0 selects plain SiLU.
struct ModelShape {
  size_t hidden = 256;
  size_t inter = 128;
  size_t experts = 6;
  size_t top_k = 4;
  // The shared expert's intermediate width is shared times inter, so 2 gives 256 by default.
  size_t shared = 1;  // n_shared_experts
  size_t group_size = 32;
  unsigned bits = 4;
  size_t layers = 2;
  float swiglu_limit = 0.0f;
  float routed_scaling_factor = 1.0f;
  bool biases = false;
};

// The default shape with `f` applied, for tables of cases.
inline ModelShape shape_with(void (*f)(ModelShape&)) {
  ModelShape s;
  f(s);
  return s;
}

// Draws from a normal distribution with mean 0 and the given scale, then rounds each value to bf16
// with f32_to_bf16.
inline std::vector<uint16_t> random_bf16(std::mt19937_64& rng, size_t n, float scale) {
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = f32_to_bf16(d(rng));
  return v;
}

// Weights are drawn at scale 0.1. Any bits value other than 4 takes the int8 quantizer.
inline QuantWeight quantize(std::mt19937_64& rng, size_t rows, size_t cols, size_t gs, unsigned bits) {
  const auto w = random_bf16(rng, rows * cols, 0.1f);
  if (bits == 4) return QuantWeight(quantize_int4(w, rows, cols, gs));
  return QuantWeight(quantize_int8(w, rows, cols, gs));
}

inline ExpertWeights random_expert(std::mt19937_64& rng, size_t h, size_t inter, size_t gs, unsigned bits) {
  ExpertWeights e;
  // gate and up are inter rows by h columns; down is h rows by inter columns.
  e.gate = quantize(rng, inter, h, gs, bits);
  e.up = quantize(rng, inter, h, gs, bits);
  e.down = quantize(rng, h, inter, gs, bits);
  return e;
}

inline UnifiedExpertWeights to_unified(const ExpertWeights& e, unsigned bits) {
  return bits == 4 ? UnifiedExpertWeights::from_expert_weights(e) : UnifiedExpertWeights::from_expert_weights_int8(e);
}

inline std::vector<float> random_f32(std::mt19937_64& rng, size_t n, float scale) {
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A store as load_from_hf leaves it (untiled CPU experts), plus the row-major
// originals in `experts` when `keep_rowmajor`.
inline WeightStore make_store(const ModelShape& s, uint64_t seed, bool keep_rowmajor = false) {
  std::mt19937_64 rng(seed);
  WeightStore st;
  st.config.hidden_size = s.hidden;
  st.config.moe_intermediate_size = s.inter;
  st.config.n_routed_experts = s.experts;
  st.config.num_experts_per_tok = s.top_k;
  st.config.num_hidden_layers = s.layers;
  st.config.n_shared_experts = s.shared;
  st.config.routed_scaling_factor = s.routed_scaling_factor;
  st.config.swiglu_limit = s.swiglu_limit;
  // alpha is 1.702 only when the limit is positive, and 0 otherwise.
  st.config.swiglu_alpha = s.swiglu_limit > 0 ? 1.702f : 0.0f;
  st.group_size = s.group_size;
  st.cpu_num_bits = static_cast<uint8_t>(s.bits);
  for (size_t l = 0; l < s.layers; ++l) {
    std::vector<UnifiedExpertWeights> layer;
    std::vector<ExpertWeights> rows;
    for (size_t e = 0; e < s.experts; ++e) {
      ExpertWeights x = random_expert(rng, s.hidden, s.inter, s.group_size, s.bits);
      UnifiedExpertWeights u = to_unified(x, s.bits);
      if (s.biases) {
        u.gate_bias = random_f32(rng, s.inter, 0.5f);
        u.up_bias = random_f32(rng, s.inter, 0.5f);
        u.down_bias = random_f32(rng, s.hidden, 0.5f);
      }
      layer.push_back(std::move(u));
      // x is moved only after to_unified has read it.
      if (keep_rowmajor) rows.push_back(std::move(x));
    }
    st.unified_experts.push_back(std::move(layer));
    if (keep_rowmajor) st.experts.push_back(std::move(rows));
    // The shared expert is drawn after the layer's routed experts. When shared is 0,
    // unified_shared stays empty, which ref_layer detects through its size check.
    if (s.shared) {
      ExpertWeights x = random_expert(rng, s.hidden, s.shared * s.inter, s.group_size, s.bits);
      st.unified_shared.push_back(to_unified(x, s.bits));
      if (keep_rowmajor) st.shared_experts.push_back(std::move(x));
    }
  }
  return st;
}

// Two nodes of two CPUs each; every memory-policy call succeeds.
struct TwoNodeMachine final : NumaSys {
  mutable size_t mbind_calls = 0;
  int available() const override { return 0; }
  int max_node() const override { return 1; }
  int num_configured_cpus() const override { return 4; }
  int node_of_cpu(int c) const override { return c / 2; }
  long online_cpus() const override { return 4; }
  long page_size() const override { return 4096; }
  long mbind(uintptr_t, unsigned long, int, uint64_t, unsigned long, unsigned, int*) const override {
    ++mbind_calls;
    return 0;
  }
  long set_mempolicy(int, uint64_t, unsigned long, int*) const override { return 0; }
  int pin_current_thread(size_t) const override { return 0; }
  std::optional<std::string> read_file(const std::string&) const override { return std::nullopt; }
};

// One node, no libnuma.
struct OneNodeMachine final : NumaSys {
  // Returns -1 from available, unlike TwoNodeMachine's 0.
  int available() const override { return -1; }
  int max_node() const override { return 0; }
  int num_configured_cpus() const override { return 2; }
  int node_of_cpu(int) const override { return 0; }
  long online_cpus() const override { return 2; }
  long page_size() const override { return 4096; }
  long mbind(uintptr_t, unsigned long, int, uint64_t, unsigned long, unsigned, int*) const override { return 0; }
  long set_mempolicy(int, uint64_t, unsigned long, int*) const override { return 0; }
  int pin_current_thread(size_t) const override { return 0; }
  std::optional<std::string> read_file(const std::string&) const override { return std::nullopt; }
};

}  // namespace zelmor::testing
