// One token through an MoE layer (H 2048, I 1408, top-8 of 64) with native
// GGUF experts against the same layer with converted experts at the matching
// width (Q4_0 vs INT4, Q8_0 vs INT8, group size 128, tiled), at 1 and 2
// threads. Cold weights: enough layers that the experts fill at least 2 GiB,
// a fresh layer and random top-8 per call. Bytes processed = the selected
// experts' weight bytes.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "common/bf16.hpp"
#include "common/stream_read.hpp"
#include "moe/expert_scratch.hpp"
#include "moe/layer_forward.hpp"
#include "moe/tiled_experts.hpp"

namespace zelmor {
namespace {

// Experts are 3 * kH * kI weights each; together with kColdBytes this sets how many distinct
// layers the cold rotation needs.
constexpr size_t kH = 2048, kI = 1408, kE = 64, kTopK = 8, kGs = 128;
constexpr size_t kColdBytes = size_t{2} << 30;

template <typename T>
std::vector<T> random_vec(std::mt19937_64& rng, size_t bytes) {
  std::vector<T> v(bytes / sizeof(T));
  // Each rng draw supplies 8 bytes, and the last copy is cut to what is left: for bytes = 20,
  // three draws write 8, 8 and 4 bytes.
  for (size_t i = 0; i < bytes; i += 8) {
    const uint64_t r = rng();
    std::memcpy(reinterpret_cast<uint8_t*>(v.data()) + i, &r, std::min<size_t>(8, bytes - i));
  }
  return v;
}

std::vector<uint8_t> random_blocks(std::mt19937_64& rng, GgmlType type, size_t rows, size_t cols) {
  // n is the block count of the whole matrix: rows times blocks per row. For Q8_0 at 32 elements
  // and 34 bytes a block, 1408 rows of 2048 give 64 blocks per row and 90112 blocks.
  const size_t bb = ggml_block_bytes(type), n = rows * (cols / ggml_block_elems(type));
  auto v = random_vec<uint8_t>(rng, n * bb);
  const uint16_t d = 0x2000;
  // The same 2-byte value overwrites the first two bytes of every block, so no block starts with
  // random bits.
  for (size_t b = 0; b < n; ++b) std::memcpy(v.data() + b * bb, &d, 2);
  return v;
}

// Ceiling division, so the layers hold at least kColdBytes. For INT4, an expert is 3 * (1441792 +
// 45056) = 4460544 bytes, 64 of them are 285474816 bytes, and 2 GiB needs 8 layers.
size_t layers_for(size_t expert_bytes) { return (kColdBytes + kE * expert_bytes - 1) / (kE * expert_bytes); }

struct BenchModel {
  std::unique_ptr<WeightStore> store;
  size_t layers = 0;
  size_t expert_bytes = 0;
};

WeightStore base_store() {
  WeightStore s;
  s.config.hidden_size = kH;
  s.config.moe_intermediate_size = kI;
  s.config.n_routed_experts = kE;
  s.config.num_experts_per_tok = kTopK;
  s.group_size = kGs;
  return s;
}

BenchModel native_model(GgmlType type) {
  std::mt19937_64 rng(3);
  BenchModel m{std::make_unique<WeightStore>(base_store())};
  // Three matrices of kH * kI weights, sized in whole blocks of the native type.
  m.expert_bytes = 3 * kH * kI / ggml_block_elems(type) * ggml_block_bytes(type);
  m.layers = layers_for(m.expert_bytes);
  for (size_t l = 0; l < m.layers; ++l) {
    std::vector<GgufExpertWeights> layer;
    for (size_t e = 0; e < kE; ++e)
      layer.push_back(GgufExpertWeights{random_blocks(rng, type, kI, kH), random_blocks(rng, type, kI, kH),
                                        random_blocks(rng, type, kH, kI), kI, kH, type, type});
    m.store->gguf_experts.push_back(std::move(layer));
  }
  return m;
}

BenchModel converted_model(uint8_t bits) {
  std::mt19937_64 rng(4);
  BenchModel m{std::make_unique<WeightStore>(base_store())};
  // Packed bytes of one kH by kI matrix: half a byte per weight at 4 bits, one byte at 8.
  const size_t packed = bits == 4 ? kH * kI / 2 : kH * kI;
  // One 2-byte bf16 scale per group of kGs along kH, for each of the kI rows.
  const size_t scales = kH / kGs * kI * 2;
  m.expert_bytes = 3 * (packed + scales);
  m.layers = layers_for(m.expert_bytes);
  const ExpertFinish place = tiled_expert_finish(1, real_numa_sys());  // as a load places them
  for (size_t l = 0; l < m.layers; ++l) {
    std::vector<UnifiedExpertWeights> layer;
    for (size_t e = 0; e < kE; ++e) {
      UnifiedExpertWeights x;
      x.hidden_size = kH;
      x.intermediate_size = kI;
      x.group_size = kGs;
      x.w13_bits = x.w2_bits = bits;
      // random_vec takes a byte count, and w13 holds two matrices, so it gets twice the packed
      // bytes.
      x.w13_packed = random_vec<uint32_t>(rng, 2 * packed);
      x.w2_packed = random_vec<uint32_t>(rng, packed);
      x.w13_scales.assign(2 * kI * (kH / kGs), f32_to_bf16(1e-3f));
      x.w2_scales.assign(kH * (kI / kGs), f32_to_bf16(1e-3f));
      // Places each expert with its layer and expert index, as a model load would.
      place(x, l, e);
      layer.push_back(std::move(x));
    }
    m.store->unified_experts.push_back(std::move(layer));
  }
  return m;
}

// One model alive at a time.
const BenchModel& model(const std::string& key) {
  static std::string current;
  static BenchModel m;
  if (current != key) {
    // Resetting first frees the previous model before the next is built, so two multi-GiB models
    // are never alive together. An unknown key leaves this empty model.
    m = BenchModel{};
    if (key == "Q4_0") m = native_model(GgmlType::Q4_0);
    if (key == "Q8_0") m = native_model(GgmlType::Q8_0);
    if (key == "INT4") m = converted_model(4);
    if (key == "INT8") m = converted_model(8);
    current = key;
  }
  return m;
}

void layer_forward_top8(benchmark::State& state, std::string key, int threads) {
  const BenchModel& m = model(key);
  // The GGUF scratch exists only for native models, and ctx gets a null pointer to it otherwise.
  ScratchSet s = ScratchSet::create(m.store->config, kGs, false, !m.store->gguf_experts.empty());
  const LayerForwardCtx ctx{s.main, s.pool, nullptr, true, nullptr, s.gguf ? &*s.gguf : nullptr};
  std::vector<uint16_t> act(kH);
  // A fixed pattern from -0.75 (j = 0) to 0.75 (j = 30), repeating every 31 values.
  for (size_t j = 0; j < kH; ++j) act[j] = f32_to_bf16(static_cast<float>(static_cast<int>(j % 31) - 15) * 0.05f);
  // Eight equal weights of 0.125 sum to 1.
  std::vector<float> w(kTopK, 0.125f), out(kH);
  std::mt19937_64 rng(7);
  std::vector<size_t> all(kE), ids(kTopK);
  for (size_t e = 0; e < kE; ++e) all[e] = e;
  size_t layer = 0;
  tbb::task_arena arena(threads);
  const double cpu0 = bench::stream_detail::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  arena.execute([&] {
    for (auto _ : state) {
      state.PauseTiming();
      // The next layer and a new top-8 are chosen untimed, so each call reads weights not touched
      // by the call before.
      layer = (layer + 1) % m.layers;
      std::shuffle(all.begin(), all.end(), rng);
      // The first kTopK entries of a shuffled permutation are always distinct experts.
      std::copy_n(all.begin(), kTopK, ids.begin());
      state.ResumeTiming();
      layer_forward(*m.store, layer, act, ids, w, out, ctx);
      benchmark::DoNotOptimize(out.data());
    }
  });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // cores is process CPU time over wall time, paused spans included.
  state.counters["cores"] = wall > 0 ? (bench::stream_detail::process_cpu_seconds() - cpu0) / wall : 0.0;
  // Counts only the selected experts' weight bytes: 8 * expert_bytes per call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTopK * m.expert_bytes));
}

const bool registered = [] {
  // Registers at static initialization: four models at 1 and 2 threads, which is eight benchmarks.
  for (const char* key : {"Q4_0", "INT4", "Q8_0", "INT8"})
    for (int threads : {1, 2})
      benchmark::RegisterBenchmark((std::string("gguf_layer_forward_top8_") + key + "/threads:" +
                                    std::to_string(threads)).c_str(),
                                   layer_forward_top8, std::string(key), threads)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0)
          ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace zelmor
