// A batch of 32 tokens through one MoE layer (top-8 of 64, H 2048, I 1408,
// INT4 and INT8, tiled), grouped by expert (each touched expert read once)
// against token by token, at 1 and 2 threads, and a grouped batch of 64 (a
// prompt block). Reports tokens per second (also per CPU-second of the process,
// for a shared machine) and effective bandwidth: bytes of the experts the
// batch touches / time. Cold
// weights: layers of distinct copies (>= 2 GiB) visited in turn, fresh random
// routing per call.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "common/stream_read.hpp"
#include "engine/batch_forward_bench.hpp"
#include "engine/layer_store.hpp"
#include "moe/batch_forward.hpp"
#include "moe/expert_scratch.hpp"

namespace zelmor {
namespace {

// Layers per width so the copies span >= 2 GiB: 4.4 MB per INT4 expert, 8.7 MB per INT8 one.
size_t layers_for(unsigned bits) { return bits == 8 ? 4 : 8; }

struct Routing {
  explicit Routing(size_t tokens)
      : ids(tokens), w(tokens, std::vector<float>(kLayerTopK, 0.125f)), routes(tokens) {}
  std::mt19937_64 rng{11};
  std::vector<std::vector<size_t>> ids;
  std::vector<std::vector<float>> w;
  std::vector<TokenRoute> routes;
  size_t layer = 0;
  size_t touched = 0;  // distinct experts of the batch

  void next(size_t layers) {
    layer = (layer + 1) % layers;
    std::vector<size_t> all(kLayerE);
    std::vector<bool> hit(kLayerE, false);
    for (size_t t = 0; t < ids.size(); ++t) {
      for (size_t e = 0; e < kLayerE; ++e) all[e] = e;
      std::shuffle(all.begin(), all.end(), rng);
      ids[t].assign(all.begin(), all.begin() + kLayerTopK);
      for (size_t e : ids[t]) hit[e] = true;
      routes[t] = {ids[t], w[t]};
    }
    touched = static_cast<size_t>(std::count(hit.begin(), hit.end(), true));
  }
};

void BM_layer_batch(benchmark::State& state, size_t tokens, unsigned bits, bool grouped, int threads) {
  const size_t layers = layers_for(bits);
  auto store = layer_bench_store(bits, layers);
  ScratchSet s = ScratchSet::create(store->config, kLayerGs, false);
  const LayerForwardCtx ctx{s.main, s.pool, nullptr, true, nullptr, nullptr, grouped ? &s.batch : nullptr};
  std::mt19937_64 rng(5);
  std::vector<uint16_t> act(tokens * kLayerH);
  for (auto& a : act) a = f32_to_bf16(std::normal_distribution<float>(0.0f, 1.0f)(rng));
  std::vector<float> out(tokens * kLayerH);
  const size_t per_expert = expert_bytes(store->unified_experts[0][0]);
  Routing r(tokens);
  size_t bytes = 0;
  tbb::task_arena arena(threads);
  const double cpu0 = bench::stream_detail::process_cpu_seconds();
  arena.execute([&] {
    for (auto _ : state) {
      state.PauseTiming();
      r.next(layers);
      bytes += r.touched * per_expert;
      state.ResumeTiming();
      layer_forward_batch(*store, r.layer, act, r.routes, out, ctx);
      benchmark::DoNotOptimize(out.data());
    }
  });
  const double cpu = bench::stream_detail::process_cpu_seconds() - cpu0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations() * tokens),
                                               benchmark::Counter::kIsRate);
  state.counters["tok_per_cpu_s"] = cpu > 0 ? static_cast<double>(state.iterations() * tokens) / cpu : 0.0;
  state.counters["threads"] = threads;
}

}  // namespace

void register_batch_forward_benches(const std::string& isa) {
  for (size_t tokens : {32, 64}) {
    for (unsigned bits : {4u, 8u}) {
      for (bool grouped : {true, false}) {
        if (tokens == 64 && !grouped) continue;
        for (int t : {1, 2}) {
          const std::string name = "BM_layer_batch" + std::to_string(tokens) + "_" + (bits == 8 ? "int8" : "int4") +
                                   (grouped ? "_grouped/" : "_per_token/") + isa + "/threads:" + std::to_string(t);
          benchmark::RegisterBenchmark(name.c_str(), BM_layer_batch, tokens, bits, grouped, t)
              ->Unit(benchmark::kMillisecond)
              ->MinTime(1.0)
              ->UseRealTime();
        }
      }
    }
  }
}

}  // namespace zelmor
