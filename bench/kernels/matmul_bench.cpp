// Weight bandwidth of the transposed integer matmuls (all eight INT4/INT8
// forms and the four MXFP4 ones, 1 and 2 pool threads) on the decode shapes,
// and the cost of quantizing activations. Bytes processed = weight bytes of
// the matrix (packed + scales, without tile padding), so figures compare
// directly with stream_read. Weights are cold:
// each call reads the next of as many distinct copies as fill kColdBytes (the
// last-level cache holds hundreds of MiB). The `hot` rows run one small copy
// again and again: the in-cache compute ceiling. Names carry the process's ISA
// (ZELMOR_ISA picks it; scripts/run_bench runs each one the CPU has).
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

#include "bench_registry.hpp"
#include "common/bf16.hpp"
#include "common/stream_read.hpp"
#include "common/xorshift.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/isa_dispatch.hpp"
#include "kernel/matmul_mxfp4.hpp"
#include "kernel/matmul_transposed.hpp"
#include "kernel/tiled_repack.hpp"

namespace zelmor::bench {
namespace {

constexpr size_t kGroupSize = 128;
// GPT-OSS's expert shapes (K = 2880) need groups of 32.
constexpr size_t kSmallGroupSize = 32;
// Distinct weight bytes a cold benchmark rotates over.
constexpr size_t kColdBytes = size_t{2} << 30;

// A huge-page-advised array, like the engine's weight buffers.
template <typename T>
struct HugeArray {
  T* p = nullptr;
  size_t n = 0;
  HugeArray() = default;
  explicit HugeArray(size_t count) : n(count) {
    constexpr size_t kAlign = size_t{2} << 20;
    const size_t bytes = (count * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    p = static_cast<T*>(std::aligned_alloc(kAlign, bytes));
    madvise(p, bytes, MADV_HUGEPAGE);
    std::memset(static_cast<void*>(p), 0, bytes);
  }
  explicit HugeArray(const std::vector<T>& v) : HugeArray(v.size()) { std::memcpy(p, v.data(), v.size() * sizeof(T)); }
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(HugeArray&& o) noexcept {
    std::swap(p, o.p);
    std::swap(n, o.n);
    return *this;
  }
  ~HugeArray() { std::free(p); }
  std::span<const T> span() const { return {p, n}; }
  std::span<T> span() { return {p, n}; }
};

using stream_detail::process_cpu_seconds;

// One product's weights in one layout (plain or tiled), as `copies` distinct
// copies back to back; rebuilt only when the shape or layout changes.
// bits: 4, 8 or kMxfp4Bits (E2M1 codes with E8M0 scale bytes).
struct Problem {
  unsigned bits = 0;
  size_t k = 0, n = 0, gs = kGroupSize;
  bool tiled = false;
  size_t copies = 0;
  size_t packed_words = 0, scale_count = 0;  // of one copy
  HugeArray<uint32_t> packed;                // [copies][packed_words]
  HugeArray<uint16_t> scales;                // [copies][scale_count]
  HugeArray<uint8_t> scale_bytes;            // MXFP4: [copies][scale_count]
  std::vector<int16_t> act;
  std::vector<float> act_scales;

  size_t weight_bytes() const {
    const size_t packed_bytes = bits == 8 ? k * n : k * n / 2;
    if (bits == kMxfp4Bits) return packed_bytes + k / kMxfp4Block * n;
    return packed_bytes + (k / gs) * n * 2;
  }
  std::span<const uint32_t> packed_copy(size_t i) const { return {packed.p + i * packed_words, packed_words}; }
  std::span<const uint16_t> scales_copy(size_t i) const { return {scales.p + i * scale_count, scale_count}; }
  std::span<const uint8_t> scale_bytes_copy(size_t i) const {
    return {scale_bytes.p + i * scale_count, scale_count};
  }
};

// Copies of `one` back to back in a huge-page array.
template <typename T>
void fill_copies(HugeArray<T>& a, const std::vector<T>& one, size_t copies) {
  a = HugeArray<T>(copies * one.size());
  for (size_t c = 0; c < copies; ++c) std::memcpy(a.p + c * one.size(), one.data(), one.size() * sizeof(T));
}

const Problem& problem(unsigned bits, size_t k, size_t n, size_t gs, bool tiled, bool hot) {
  static std::unique_ptr<Problem> p;
  const size_t copies = hot ? 1 : 0;  // 0: as many as fill kColdBytes
  if (p && p->bits == bits && p->k == k && p->n == n && p->gs == gs && p->tiled == tiled && (p->copies == 1) == hot)
    return *p;
  p.reset();  // free the previous shape first
  p = std::make_unique<Problem>();
  p->bits = bits;
  p->k = k;
  p->n = n;
  p->gs = gs;
  p->tiled = tiled;
  Xorshift rng{0x2545F4914F6CDD1Dull ^ (k * 131 + n + bits)};
  std::vector<uint32_t> packed(bits == 8 ? (k * n + 3) / 4 : k / 8 * n);
  for (auto& w : packed) w = static_cast<uint32_t>(rng.next());
  const size_t groups = k / gs;
  std::vector<uint16_t> scales;
  std::vector<uint8_t> scale_bytes;
  if (bits == kMxfp4Bits) {
    scale_bytes.resize(k / kMxfp4Block * n);
    for (auto& x : scale_bytes) x = static_cast<uint8_t>(118 + rng.next() % 8);
  } else {
    scales.resize(groups * n);
    for (auto& x : scales) x = f32_to_bf16(static_cast<float>(rng.next() % 1000 + 1) * 1e-5f);
  }
  if (tiled) {
    packed = bits == 8 ? repack_tiled_int8_packed(packed, k, n) : repack_tiled_int4_packed(packed, k, n);
    if (bits == kMxfp4Bits) {
      scale_bytes = repack_tiled_scale_bytes(scale_bytes, k / kMxfp4Block, n);
    } else {
      scales = repack_tiled_scales(scales, groups, n);
    }
  }
  p->packed_words = packed.size();
  p->scale_count = bits == kMxfp4Bits ? scale_bytes.size() : scales.size();
  p->copies = copies ? copies : std::max<size_t>(2, (kColdBytes + p->weight_bytes() - 1) / p->weight_bytes());
  fill_copies(p->packed, packed, p->copies);
  fill_copies(p->scales, scales, p->copies);
  fill_copies(p->scale_bytes, scale_bytes, p->copies);
  p->act.resize(k);
  for (auto& a : p->act) a = static_cast<int16_t>(rng.next());
  p->act_scales.assign(groups, 1e-4f);
  return *p;
}

void matmul(benchmark::State& state, unsigned bits, bool parallel, bool tiled, size_t k, size_t n, size_t gs,
            int threads, bool hot) {
  const Problem& p = problem(bits, k, n, gs, tiled, hot);
  std::vector<float> out(n);
  const TransposedMatmulFn int_fn = bits == kMxfp4Bits ? nullptr : transposed_matmul_fn(bits, parallel, tiled);
  auto f = [&](size_t i) {
    if (bits == kMxfp4Bits) {
      matmul_mxfp4_transposed(p.packed_copy(i), p.scale_bytes_copy(i), p.act, p.act_scales, out, k, n, gs, parallel,
                              tiled);
    } else {
      int_fn(p.packed_copy(i), p.scales_copy(i), p.act, p.act_scales, out, k, n, gs);
    }
  };
  tbb::task_arena arena(threads);
  size_t next = 0;
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  arena.execute([&] {
    for (auto _ : state) {
      f(next);
      next = next + 1 == p.copies ? 0 : next + 1;
      benchmark::ClobberMemory();
    }
  });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - cpu0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.weight_bytes()));
  // On a shared machine: how many cores the run actually got, and the
  // bandwidth per CPU-second of all its threads (busy waiting included).
  state.counters["cores"] = wall > 0 ? cpu / wall : 0.0;
  state.counters["GBps_per_cpu_s"] = cpu > 0 ? static_cast<double>(state.iterations() * p.weight_bytes()) / cpu / 1e9 : 0.0;
}

void quantize_bf16(benchmark::State& state) {
  const size_t k = 7168;
  std::vector<uint16_t> in(k);
  for (size_t i = 0; i < k; ++i) in[i] = f32_to_bf16(static_cast<float>(i % 97) * 0.01f - 0.4f);
  std::vector<int16_t> out(k);
  std::vector<float> scales(k / kGroupSize);
  for (auto _ : state) {
    quantize_activation_int16(in, kGroupSize, out, scales);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * sizeof(uint16_t)));
}

void quantize_f32(benchmark::State& state) {
  const size_t k = 7168;
  std::vector<float> in(k);
  for (size_t i = 0; i < k; ++i) in[i] = static_cast<float>(i % 97) * 0.01f - 0.4f;
  std::vector<int16_t> out(k);
  std::vector<float> scales(k / kGroupSize);
  for (auto _ : state) {
    quantize_activation_int16_f32(in, kGroupSize, out, scales);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * sizeof(float)));
}

void silu_quantize(benchmark::State& state) {
  const size_t n = 2048;
  std::vector<float> gate0(n), gate(n), up(n);
  for (size_t i = 0; i < n; ++i) {
    gate0[i] = static_cast<float>(i % 101) * 0.1f - 5.0f;
    up[i] = static_cast<float>(i % 37) * 0.05f - 0.9f;
  }
  std::vector<int16_t> out(n);
  std::vector<float> scales(n / kGroupSize);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(gate.data(), gate0.data(), n * sizeof(float));
    state.ResumeTiming();
    silu_quantize_int16_avx2(gate, up, out, scales, n, kGroupSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 2 * sizeof(float)));
}

}  // namespace

void register_matmul() {
  struct Shape {
    size_t k, n, gs = kGroupSize;
  };
  // The last: a GPT-OSS expert's gate/up product (K = hidden 2880, N = 2 x 2880).
  const Shape shapes[] = {{2048, 1536}, {7168, 4096}, {2048, 7168}, {4096, 151936}, {2880, 5760, kSmallGroupSize}};
  const std::string isa(isa_name(active_isa()));
  // Plain forms first, then tiled: each shape's pool is built once per layout.
  struct Form {
    const char* name;
    bool parallel, tiled;
  };
  const Form forms[] = {{"", false, false}, {"_parallel", true, false}, {"_tiled", false, true},
                        {"_parallel_tiled", true, true}};
  auto add = [&](unsigned bits, const Form& form, const Shape& s, int threads, bool hot) {
    const std::string kind = bits == kMxfp4Bits ? "matmul_mxfp4_transposed" : "matmul_int" + std::to_string(bits) + "_transposed_integer";
    const std::string name = kind + form.name + "/" + isa + (hot ? "/hot/" : "/") + std::to_string(s.k) + "x" +
                             std::to_string(s.n) + (s.gs == kGroupSize ? "" : "/gs:" + std::to_string(s.gs)) +
                             "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(), matmul, bits, form.parallel, form.tiled, s.k, s.n, s.gs, threads, hot)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  };
  for (const Shape& s : shapes) {
    for (unsigned bits : {4u, 8u, unsigned{kMxfp4Bits}}) {
      for (const Form& form : forms) {
        for (int threads : {1, 2}) add(bits, form, s, threads, false);
      }
    }
  }
  // In-cache ceiling of one core: a 2048x1536 matrix (1.6 / 3.2 MB) read again
  // and again, and a 512x512 one that stays in a core's own L2 (128 / 256 KB),
  // which other processes' traffic in a shared L3 does not disturb.
  for (unsigned bits : {4u, 8u, unsigned{kMxfp4Bits}}) add(bits, forms[2], shapes[0], 1, true);
  for (unsigned bits : {4u, 8u}) add(bits, forms[2], Shape{512, 512}, 1, true);
  benchmark::RegisterBenchmark(("quantize_activation_int16/" + isa + "/7168").c_str(), quantize_bf16);
  benchmark::RegisterBenchmark(("quantize_activation_int16_f32/" + isa + "/7168").c_str(), quantize_f32);
  benchmark::RegisterBenchmark(("silu_quantize_int16/" + isa + "/2048").c_str(), silu_quantize);
}

}  // namespace zelmor::bench
