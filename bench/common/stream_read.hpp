/*
 * Measures streaming-read bandwidth, the yardstick for the other benchmarks. A 1 GiB buffer is
 * built and filled once on first use, before the timer starts. TBB workers in an arena of the
 * requested size then sum it in 8 MiB chunks. The benchmark reports bytes per second and "cores",
 * the process CPU time over wall time. register_stream_read adds one- and two-thread runs named
 * "stream_read/threads:N", the names the summary looks up for its ratio column.
 */
#pragma once
// Streaming-read bandwidth over a 1 GiB buffer: the yardstick every kernel's
// weight bandwidth is compared with. Plain SSE2 loads (baseline flags) are far
// more than enough to saturate memory from one core.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>


namespace zelmor::bench {
namespace stream_detail {

// The 1 GiB buffer splits into exactly 128 chunks of 8 MiB, and each chunk is a multiple of the 64
// bytes that sum_chunk consumes per step.
inline constexpr size_t kBufferBytes = size_t{1} << 30;
inline constexpr size_t kChunkBytes = size_t{8} << 20;

inline const unsigned char* stream_buffer() {
  // The function-local static makes the fill run once, even under concurrent first calls, and the
  // buffer is kept for the rest of the process.
  static unsigned char* buf = [] {
    // Huge pages, as the engine asks for its weights.
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(size_t{2} << 20, kBufferBytes));
    madvise(p, kBufferBytes, MADV_HUGEPAGE);
    // Writing every 8 bytes touches each page here, so page faults stay out of the timed loop.
    for (size_t i = 0; i < kBufferBytes; i += 8) {
      const uint64_t v = i * 0x9E3779B97F4A7C15ull;
      std::memcpy(p + i, &v, 8);
    }
    return p;
  }();
  return buf;
}

// The aligned loads need p to be 16-byte aligned and bytes to be a multiple of 64; chunk starts
// are multiples of 8 MiB from a 2 MiB-aligned base, so both hold. Four independent accumulators
// let the loads overlap instead of waiting on one add chain, and the sum wraps modulo 2^64.
inline uint64_t sum_chunk(const unsigned char* p, size_t bytes) {
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i < bytes; i += 64) {
    a0 = _mm_add_epi64(a0, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i)));
    a1 = _mm_add_epi64(a1, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
    a2 = _mm_add_epi64(a2, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
    a3 = _mm_add_epi64(a3, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
  }
  const __m128i s = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
  // Adds the two 64-bit lanes of the combined accumulator.
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

inline double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Wall and CPU time span all iterations and include arena start-up, and the CPU time covers every
// thread of the process.
inline void stream_read(benchmark::State& state, int threads) {
  const unsigned char* buf = stream_buffer();
  tbb::task_arena arena(threads);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  arena.execute([&] {
    for (auto _ : state) {
      std::atomic<uint64_t> total{0};
      // A grain of 1 with simple_partitioner splits down to single chunks, so the 128 chunks are
      // shared out across threads.
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, kBufferBytes / kChunkBytes, 1),
          [&](const tbb::blocked_range<size_t>& r) {
            uint64_t s = 0;
            for (size_t c = r.begin(); c != r.end(); ++c) s += sum_chunk(buf + c * kChunkBytes, kChunkBytes);
            // There is one atomic add per range, not one per chunk.
            total += s;
          },
          tbb::simple_partitioner());
      benchmark::DoNotOptimize(total.load());
    }
  });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - cpu0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
  state.counters["cores"] = wall > 0 ? cpu / wall : 0.0;
}

}  // namespace stream_detail

inline void register_stream_read() {
  using namespace stream_detail;
  // These thread counts match the "threads:1" and "threads:2" yardsticks that the summary looks
  // up.
  for (int t : {1, 2}) {
    benchmark::RegisterBenchmark(("stream_read/threads:" + std::to_string(t)).c_str(), stream_read, t)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace zelmor::bench
