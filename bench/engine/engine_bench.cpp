// bench_engine: one token through an MoE layer of realistic expert shape
// (H 2048, I 1408, top-8 of 64, INT4, tiled) against the kernels alone on the
// same experts, at 1 and 2 threads. Reports effective weight bandwidth: bytes
// of the selected experts' weights per call / time. Cold weights: 8 layers of
// distinct copies (2.3 GB) visited in turn, a fresh random top-8 per call.
#include <benchmark/benchmark.h>

#include "common/summary_main.hpp"
#include <tbb/task_arena.h>

#include <cstdio>
#include <memory>
#include <random>

#include "common/bf16.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/isa_dispatch.hpp"
#include "kernel/matmul_transposed.hpp"
#include "moe/expert_scratch.hpp"
#include "moe/layer_forward.hpp"
#include "moe/moe_worker.hpp"
#include "moe/tiled_experts.hpp"
#include "engine/batch_forward_bench.hpp"
#include "engine/layer_store.hpp"

namespace zelmor {
namespace {

constexpr size_t kH = kLayerH, kI = kLayerI, kE = kLayerE, kTopK = kLayerTopK, kLayers = 8, kGs = kLayerGs;

std::shared_ptr<const WeightStore> bench_store() { return layer_bench_store(4, kLayers); }

// A different random top-8 per call, alternating layers, so weights come from memory.
struct Tokens {
  std::mt19937_64 rng{7};
  std::vector<size_t> ids = std::vector<size_t>(kTopK);
  size_t layer = 0;
  void next() {
    layer = (layer + 1) % kLayers;
    std::vector<size_t> all(kE);
    for (size_t e = 0; e < kE; ++e) all[e] = e;
    std::shuffle(all.begin(), all.end(), rng);
    std::copy_n(all.begin(), kTopK, ids.begin());
  }
};

void finish(benchmark::State& state, size_t bytes_per_call, int threads) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_call));
  state.counters["threads"] = threads;
}

// The kernels alone: gate/up and down of the 8 experts, parallel tiled.
void BM_kernels_top8(benchmark::State& state, int threads) {
  auto store = bench_store();
  std::vector<int16_t> act(kH, 1000), inter(kI, 1000);
  std::vector<float> act_s(kH / kGs, 1e-4f), inter_s(kI / kGs, 1e-4f), w13(2 * kI), out(kH);
  Tokens tok;
  const size_t bytes = kTopK * expert_bytes(store->unified_experts[0][0]);
  tbb::task_arena arena(threads);
  arena.execute([&] {
    for (auto _ : state) {
      state.PauseTiming();
      tok.next();
      state.ResumeTiming();
      for (size_t id : tok.ids) {
        const auto& x = store->unified_experts[tok.layer][id];
        matmul_int4_transposed_integer_parallel_tiled(x.w13_packed, x.w13_scales, act, act_s, w13, kH, 2 * kI, kGs);
        matmul_int4_transposed_integer_parallel_tiled(x.w2_packed, x.w2_scales, inter, inter_s, out, kI, kH, kGs);
      }
      benchmark::DoNotOptimize(out.data());
    }
  });
  finish(state, bytes, threads);
}

// The whole layer forward as the engine runs it (activation quantization,
// parallel split, SiLU, weighted sum).
void BM_layer_forward_top8(benchmark::State& state, int threads) {
  auto store = bench_store();
  ScratchSet s = ScratchSet::create(store->config, kGs, true);
  std::vector<uint16_t> act(kH, f32_to_bf16(0.5f));
  std::vector<float> w(kTopK, 0.125f), out(kH);
  const LayerForwardCtx ctx{s.main, s.pool, nullptr, true, nullptr};
  Tokens tok;
  const size_t bytes = kTopK * expert_bytes(store->unified_experts[0][0]);
  tbb::task_arena arena(threads);
  arena.execute([&] {
    for (auto _ : state) {
      state.PauseTiming();
      tok.next();
      state.ResumeTiming();
      layer_forward(*store, tok.layer, act, tok.ids, w, out, ctx);
      benchmark::DoNotOptimize(out.data());
    }
  });
  finish(state, bytes, threads);
}

// submit + collect of one token on the worker thread (worker uses the process pool).
void BM_worker_submit_sync_top8(benchmark::State& state) {
  auto store = bench_store();
  auto worker = start_moe_worker(store, std::nullopt, true, false);
  std::vector<uint16_t> act(kH, f32_to_bf16(0.5f));
  std::vector<int32_t> ids(kTopK);
  std::vector<float> w(kTopK, 0.125f);
  Tokens tok;
  const size_t bytes = kTopK * expert_bytes(store->unified_experts[0][0]);
  auto as_bytes = [](const auto& v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(v[0]));
  };
  for (auto _ : state) {
    state.PauseTiming();
    tok.next();
    for (size_t k = 0; k < kTopK; ++k) ids[k] = static_cast<int32_t>(tok.ids[k]);
    state.ResumeTiming();
    submit_batch(*worker, kH, tok.layer, as_bytes(act), as_bytes(ids), as_bytes(w), 1);
    benchmark::DoNotOptimize(collect_batch(*worker).data());
  }
  finish(state, bytes, 0);
}

}  // namespace
}  // namespace zelmor

int main(int argc, char** argv) {
  using namespace zelmor;
  bench::register_stream_read();
  const std::string isa(isa_name(active_isa()));
  for (int t : {1, 2}) {
    benchmark::RegisterBenchmark(("BM_kernels_top8/" + isa + "/threads:" + std::to_string(t)).c_str(), BM_kernels_top8, t)
        ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  }
  for (int t : {1, 2}) {
    benchmark::RegisterBenchmark(("BM_layer_forward_top8/" + isa + "/threads:" + std::to_string(t)).c_str(),
                                 BM_layer_forward_top8, t)
        ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  }
  benchmark::RegisterBenchmark(("BM_worker_submit_sync_top8/" + isa + "/threads:2").c_str(), BM_worker_submit_sync_top8)
      ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  register_batch_forward_benches(isa);
  return zelmor::bench::run_with_summary(argc, argv);
}
