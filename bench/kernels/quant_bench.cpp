// Cache-build costs: group quantization of one 2048 x 7168 bf16 matrix, the
// CPU transposition and the Marlin repack of one H=7168, I=2048 expert.
// Bytes processed are the bytes read.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "weights/expert_weights.hpp"
#include "weights/marlin/group_quant.hpp"
#include "weights/marlin/marlin_repack.hpp"

namespace zelmor {
namespace {

// The gate and up matrices are kInter x kHidden and down is kHidden x kInter, with one scale per
// group of kGroup values.
constexpr size_t kHidden = 7168, kInter = 2048, kGroup = 128;

// A fixed seed gives the same values on every run; values are normal with standard deviation 0.02,
// rounded to bf16.
std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.02f);
  std::vector<uint16_t> x(n);
  for (auto& v : x) v = f32_to_bf16(d(rng));
  return x;
}

void BM_quantize_int4(benchmark::State& state) {
  const auto x = random_bf16(kInter * kHidden, 1);
  for (auto _ : state) benchmark::DoNotOptimize(quantize_int4(x, kInter, kHidden, kGroup));
  // Counts the bf16 input read, 2 bytes per value: 2048 x 7168 x 2 = 29,360,128 bytes per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * x.size() * 2));
}
BENCHMARK(BM_quantize_int4)->Unit(benchmark::kMillisecond);

void BM_quantize_int8(benchmark::State& state) {
  const auto x = random_bf16(kInter * kHidden, 1);
  for (auto _ : state) benchmark::DoNotOptimize(quantize_int8(x, kInter, kHidden, kGroup));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * x.size() * 2));
}
BENCHMARK(BM_quantize_int8)->Unit(benchmark::kMillisecond);

// Builds gate, up and down from seeds 1, 2 and 3; any bits other than 4 gives int8.
ExpertWeights make_expert(int bits) {
  auto q = [&](size_t rows, size_t cols, uint32_t seed) -> QuantWeight {
    const auto x = random_bf16(rows * cols, seed);
    if (bits == 4) return quantize_int4(x, rows, cols, kGroup);
    return quantize_int8(x, rows, cols, kGroup);
  };
  return {q(kInter, kHidden, 1), q(kInter, kHidden, 2), q(kHidden, kInter, 3)};
}

size_t expert_bytes(const ExpertWeights& e) {
  size_t total = 0;
  for (const QuantWeight* w : {&e.gate, &e.up, &e.down}) {
    // Counts 4 bytes per int4 packed entry, 1 per int8 packed entry, and 2 per scale.
    if (w->is_int4()) total += w->as_int4().packed.size() * 4 + w->as_int4().scales.size() * 2;
    else total += w->as_int8().packed.size() + w->as_int8().scales.size() * 2;
  }
  return total;
}

void BM_marlin_repack_expert(benchmark::State& state) {
  // The bit width comes from the Arg(4) or Arg(8) registration. The expert is built before the
  // loop, so only the repack is timed.
  const int bits = static_cast<int>(state.range(0));
  const auto e = make_expert(bits);
  for (auto _ : state)
    benchmark::DoNotOptimize(UnifiedExpertWeights::from_expert_weights_marlin(e, static_cast<uint32_t>(bits)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expert_bytes(e)));
}
BENCHMARK(BM_marlin_repack_expert)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_cpu_transpose_expert(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const auto e = make_expert(bits);
  for (auto _ : state) {
    // 4 bits goes through from_expert_weights, and 8 bits through the int8 form.
    benchmark::DoNotOptimize(bits == 4 ? UnifiedExpertWeights::from_expert_weights(e)
                                       : UnifiedExpertWeights::from_expert_weights_int8(e));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expert_bytes(e)));
}
BENCHMARK(BM_cpu_transpose_expert)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelmor
