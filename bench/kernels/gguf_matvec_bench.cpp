// Weight bandwidth of the native GGUF integer kernels (Q4_0, Q8_0, Q4_K)
// beside the converted INT4/INT8 tiled kernels on the same expert shapes, at
// 1 and 2 threads. Weights are cold: each shape's matrix is copied until the
// copies fill 2 GiB and every call takes the next copy. Bytes processed =
// the matrix's weight bytes (blocks, or packed + scales).
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "bench_registry.hpp"
#include "common/stream_read.hpp"
#include "common/bf16.hpp"
#include "gguf/ggml_type.hpp"
#include "gguf_kernels/gguf_matvec.hpp"
#include "kernel/matmul_transposed.hpp"
#include "kernel/tiled_repack.hpp"

namespace zelmor::bench {
namespace {

constexpr size_t kPoolBytes = size_t{2} << 30;
constexpr size_t kGroupSize = 128;
constexpr size_t kRowsPerTask = 64;

// Copies of one matrix laid end to end in one huge-page-advised allocation.
struct ColdPool {
  uint8_t* base = nullptr;
  size_t stride = 0;  // bytes of one copy, rounded to 4 KiB
  size_t copies = 0;
  size_t next = 0;
  size_t split = 0;  // where a copy's second buffer starts, if it has one

  ColdPool(const std::vector<uint8_t>& one, size_t split_at) : split(split_at) {
    stride = (one.size() + 4095) / 4096 * 4096;
    copies = std::max<size_t>(2, (kPoolBytes + stride - 1) / stride);
    const size_t bytes = (stride * copies + (size_t{2} << 20) - 1) / (size_t{2} << 20) * (size_t{2} << 20);
    base = static_cast<uint8_t*>(std::aligned_alloc(size_t{2} << 20, bytes));
    madvise(base, bytes, MADV_HUGEPAGE);
    for (size_t c = 0; c < copies; ++c) std::memcpy(base + c * stride, one.data(), one.size());
  }
  ~ColdPool() { std::free(base); }
  ColdPool(const ColdPool&) = delete;
  ColdPool& operator=(const ColdPool&) = delete;
  const uint8_t* take() {
    const uint8_t* p = base + next * stride;
    next = (next + 1) % copies;
    return p;
  }
};

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t s = seed | 1;
  for (size_t i = 0; i < n; i += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    std::memcpy(v.data() + i, &s, std::min<size_t>(8, n - i));
  }
  return v;
}

// Finite f16 scales where the block format has them.
void fix_scales(std::vector<uint8_t>& w, GgmlType type) {
  const size_t bb = ggml_block_bytes(type);
  const uint16_t h = 0x2000;  // 2^-7
  for (size_t b = 0; b + bb <= w.size(); b += bb) {
    std::memcpy(w.data() + b, &h, 2);
    if (type == GgmlType::Q4_K) std::memcpy(w.data() + b + 2, &h, 2);
  }
}

// Runs the timed loop in an arena of `threads` and records how many cores it got
// (the machine is shared: the ratio to stream_read is the figure to read).
template <typename Body>
void timed(benchmark::State& state, int threads, size_t bytes_per_call, Body body) {
  tbb::task_arena arena(threads);
  const double cpu0 = stream_detail::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  arena.execute([&] {
    for (auto _ : state) {
      body();
      benchmark::ClobberMemory();
    }
  });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["cores"] = wall > 0 ? (stream_detail::process_cpu_seconds() - cpu0) / wall : 0.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_call));
}

// One pool alive at a time: the previous shape's memory goes first.
std::unique_ptr<ColdPool>& current_pool() {
  static std::unique_ptr<ColdPool> pool;
  return pool;
}
std::string& current_key() {
  static std::string key;
  return key;
}

// make: one copy's bytes and its split point.
ColdPool& pool_for(const std::string& key, const std::function<std::pair<std::vector<uint8_t>, size_t>()>& make) {
  if (current_key() != key) {
    current_pool().reset();
    auto [one, split] = make();
    current_pool() = std::make_unique<ColdPool>(one, split);
    current_key() = key;
  }
  return *current_pool();
}

// Native kernel: N output rows of K values, rows split over the arena's threads.
void native(benchmark::State& state, GgmlType type, size_t k, size_t n, int threads) {
  const size_t row_bytes = k / ggml_block_elems(type) * ggml_block_bytes(type);
  ColdPool& pool = pool_for(std::string(ggml_type_name(type)) + std::to_string(k) + "x" + std::to_string(n), [&] {
    auto w = random_bytes(row_bytes * n, k * 31 + n);
    fix_scales(w, type);
    return std::pair{std::move(w), size_t{0}};
  });
  std::vector<float> x(k);
  for (size_t i = 0; i < k; ++i) x[i] = static_cast<float>(static_cast<int>(i % 61) - 30) * 0.01f;
  std::vector<int16_t> codes(k);
  std::vector<float> scales(k / kGgufActBlock), out(n);
  std::vector<int32_t> sums(k / kGgufActBlock);
  gguf_quantize_activation(x, codes, scales, sums);
  timed(state, threads, row_bytes * n, [&] {
    const uint8_t* w = pool.take();
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, kRowsPerTask),
        [&](const tbb::blocked_range<size_t>& r) {
          const size_t rows = r.end() - r.begin();
          gguf_matvec_int(type, std::span<const uint8_t>(w + r.begin() * row_bytes, rows * row_bytes), codes, scales,
                          sums, rows, k, std::span<float>(out.data() + r.begin(), rows));
        },
        tbb::simple_partitioner());
  });
}

// Converted kernel: the tiled parallel form the engine runs.
void converted(benchmark::State& state, unsigned bits, size_t k, size_t n, int threads) {
  const size_t packed_bytes = bits == 8 ? (k * n + 3) / 4 * 4 : k / 8 * n * 4;
  const size_t scale_bytes = k / kGroupSize * n * 2;
  ColdPool& pool = pool_for("int" + std::to_string(bits) + std::to_string(k) + "x" + std::to_string(n), [&] {
    auto raw = random_bytes(packed_bytes, k * 17 + n + bits);
    std::vector<uint32_t> words(packed_bytes / 4);
    std::memcpy(words.data(), raw.data(), packed_bytes);
    const auto tiled = bits == 8 ? repack_tiled_int8_packed(words, k, n) : repack_tiled_int4_packed(words, k, n);
    std::vector<uint16_t> sc(scale_bytes / 2, f32_to_bf16(1e-3f));
    const auto tiled_sc = repack_tiled_scales(sc, k / kGroupSize, n);
    std::vector<uint8_t> one(tiled.size() * 4 + tiled_sc.size() * 2);
    std::memcpy(one.data(), tiled.data(), tiled.size() * 4);
    std::memcpy(one.data() + tiled.size() * 4, tiled_sc.data(), tiled_sc.size() * 2);
    return std::pair{std::move(one), tiled.size() * 4};
  });
  const size_t tiled_words = pool.split / 4;
  // Tiled scales: whole tiles of 256 columns per group row.
  const size_t tiled_scale_count = k / kGroupSize * ((n + 255) / 256 * 256);
  std::vector<int16_t> act(k, 1000);
  std::vector<float> act_scales(k / kGroupSize, 1e-4f), out(n);
  const TransposedMatmulFn f = transposed_matmul_fn(bits, true, true);
  timed(state, threads, packed_bytes + scale_bytes, [&] {
    const uint8_t* p = pool.take();
    f(std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(p), tiled_words),
      std::span<const uint16_t>(reinterpret_cast<const uint16_t*>(p + pool.split), tiled_scale_count), act, act_scales,
      out, k, n, kGroupSize);
  });
}

}  // namespace

void register_gguf_matvec() {
  struct Shape {
    size_t k, n;
  };
  for (const Shape s : {Shape{2048, 1408}, Shape{7168, 2048}}) {
    const std::string shape = std::to_string(s.k) + "x" + std::to_string(s.n);
    for (GgmlType t : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K})
      for (int threads : {1, 2})
        benchmark::RegisterBenchmark(("gguf_matvec_int_" + std::string(ggml_type_name(t)) + "/" + shape +
                                      "/threads:" + std::to_string(threads)).c_str(),
                                     native, t, s.k, s.n, threads)
            ->UseRealTime()
            ->MinTime(0.5);
    for (unsigned bits : {4u, 8u})
      for (int threads : {1, 2})
        benchmark::RegisterBenchmark(("gguf_converted_int" + std::to_string(bits) + "_tiled/" + shape +
                                      "/threads:" + std::to_string(threads)).c_str(),
                                     converted, bits, s.k, s.n, threads)
            ->UseRealTime()
            ->MinTime(0.5);
  }
}

}  // namespace zelmor::bench
