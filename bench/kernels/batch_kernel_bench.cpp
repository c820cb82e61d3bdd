// Rate of the batch range kernels: one tiled 2048x1536 product computed for B
// activations per chunk call, on one thread. Items = multiply-adds (B * K * N),
// so the rate compares directly across widths and with the one-activation
// kernel (B = 1); bytes = weight bytes per product.
//
// `hot` rows run one copy (1.6 / 3.2 MB, fits L2+L3) again and again: the
// in-cache compute rate. Cold rows rotate over as many copies as fill 2 GiB,
// as a prompt block meets each layer's weights. B = 16 and 32 are the widths a
// prompt block hands the chunk call (passes of 8 inside).
//
// `int16_madd_ceiling` is the core's rate for the kernels' only multiply
// (vpmaddwd + vpaddd, eight independent chains, no loads): the most any exact
// i16 x int4/int8 kernel built on it can reach. GMAC/s counters are per
// CPU-second, so a loaded machine still gives comparable figures.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bf16.hpp"
#include "common/stream_read.hpp"
#include "common/xorshift.hpp"
#include "kernel/isa_dispatch.hpp"
#include "kernel/matmul_transposed.hpp"
#include "kernel/tiled_repack.hpp"

namespace zelmor::bench {
namespace {

constexpr size_t kK = 2048, kN = 1536, kGroup = 128;
constexpr size_t kColdBytes = size_t{2} << 30;

using stream_detail::process_cpu_seconds;

// Tiled weights of one bit width, `copies` copies back to back (kept while the
// next benchmark uses the same width and temperature).
struct Weights {
  unsigned bits = 0;
  bool hot = false;
  size_t copies = 0, packed_words = 0, scale_count = 0;
  std::vector<uint32_t> packed;
  std::vector<uint16_t> scales;
  std::span<const uint32_t> packed_copy(size_t i) const { return {packed.data() + i * packed_words, packed_words}; }
  std::span<const uint16_t> scales_copy(size_t i) const { return {scales.data() + i * scale_count, scale_count}; }
};

size_t weight_bytes(unsigned bits) { return (bits == 8 ? kK * kN : kK * kN / 2) + kK / kGroup * kN * 2; }

const Weights& weights(unsigned bits, bool hot) {
  static Weights w;
  if (w.bits == bits && w.hot == hot) return w;
  w = Weights{};
  Xorshift rng;
  std::vector<uint32_t> packed(bits == 8 ? kK * kN / 4 : kK / 8 * kN);
  for (auto& x : packed) x = static_cast<uint32_t>(rng.next());
  std::vector<uint16_t> scales(kK / kGroup * kN);
  for (auto& x : scales) x = f32_to_bf16(static_cast<float>(rng.next() % 1000 + 1) * 1e-5f);
  packed = bits == 8 ? repack_tiled_int8_packed(packed, kK, kN) : repack_tiled_int4_packed(packed, kK, kN);
  scales = repack_tiled_scales(scales, kK / kGroup, kN);
  w.bits = bits;
  w.hot = hot;
  w.copies = hot ? 1 : std::max<size_t>(2, (kColdBytes + weight_bytes(bits) - 1) / weight_bytes(bits));
  w.packed_words = packed.size();
  w.scale_count = scales.size();
  w.packed.resize(w.copies * packed.size());
  w.scales.resize(w.copies * scales.size());
  for (size_t c = 0; c < w.copies; ++c) {
    std::memcpy(w.packed.data() + c * packed.size(), packed.data(), packed.size() * 4);
    std::memcpy(w.scales.data() + c * scales.size(), scales.data(), scales.size() * 2);
  }
  return w;
}

void batch_kernel(benchmark::State& state, unsigned bits, bool hot) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const Weights& w = weights(bits, hot);
  Xorshift rng;
  std::vector<std::vector<int16_t>> act(batch, std::vector<int16_t>(kK));
  std::vector<std::vector<float>> asc(batch, std::vector<float>(kK / kGroup, 1e-4f));
  std::vector<std::vector<float>> out(batch, std::vector<float>(kN));
  std::vector<const int16_t*> ap;
  std::vector<const float*> sp;
  std::vector<float*> op;
  for (size_t b = 0; b < batch; ++b) {
    for (auto& a : act[b]) a = static_cast<int16_t>(rng.next());
    ap.push_back(act[b].data());
    sp.push_back(asc[b].data());
    op.push_back(out[b].data());
  }
  size_t next = 0;
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t c = 0; c < transposed_chunks(kN); ++c) {
      matmul_transposed_integer_chunk_batch(bits, true, w.packed_copy(next), w.scales_copy(next), ap, sp, op, kK, kN,
                                            kGroup, c);
    }
    next = next + 1 == w.copies ? 0 : next + 1;
    benchmark::ClobberMemory();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - cpu0;
  const double macs = static_cast<double>(state.iterations()) * static_cast<double>(batch * kK * kN);
  // How much of a core the run got on a shared machine (the rates are per CPU-second).
  state.counters["cores"] = wall > 0 ? cpu / wall : 0.0;
  state.SetItemsProcessed(static_cast<int64_t>(macs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * weight_bytes(bits)));
  state.counters["GMACps_per_cpu_s"] = cpu > 0 ? macs / cpu / 1e9 : 0.0;
}

// Eight independent accumulators, so the rate is the multiplier's throughput,
// not its latency.
__attribute__((target("avx2"))) void madd_ceiling(benchmark::State& state) {
  constexpr long kSteps = 1 << 20;
  const double cpu0 = process_cpu_seconds();
  int32_t sink = 0;
  for (auto _ : state) {
    __m256i a[8], acc[8];
    for (int i = 0; i < 8; ++i) {
      a[i] = _mm256_set1_epi32(i + 1);
      acc[i] = _mm256_setzero_si256();
    }
    __m256i w = _mm256_set1_epi32(3);
    for (long s = 0; s < kSteps; ++s) {
      for (int i = 0; i < 8; ++i) acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(w, a[i]));
      __asm__ volatile("" : "+x"(w));
    }
    for (int i = 0; i < 8; ++i) sink += _mm256_extract_epi32(acc[i], 0);
  }
  benchmark::DoNotOptimize(sink);
  const double cpu = process_cpu_seconds() - cpu0;
  const double macs = static_cast<double>(state.iterations()) * kSteps * 8 * 16;
  state.SetItemsProcessed(static_cast<int64_t>(macs));
  state.counters["GMACps_per_cpu_s"] = cpu > 0 ? macs / cpu / 1e9 : 0.0;
}

[[maybe_unused]] const bool registered = [] {
  const std::string isa(isa_name(active_isa()));
  benchmark::RegisterBenchmark(("int16_madd_ceiling/" + isa).c_str(), madd_ceiling)->Unit(benchmark::kMillisecond);
  for (bool hot : {true, false}) {
    for (unsigned bits : {4u, 8u}) {
      const std::string name =
          "batch_kernel_int" + std::to_string(bits) + "/" + isa + (hot ? "/hot" : "/cold") + "/2048x1536";
      auto* b = benchmark::RegisterBenchmark(name.c_str(), batch_kernel, bits, hot)->ArgName("B");
      for (int batch : {1, 2, 3, 4, 5, 6, 7, 8, 16, 32, 64}) b->Arg(batch);
      b->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace zelmor::bench
