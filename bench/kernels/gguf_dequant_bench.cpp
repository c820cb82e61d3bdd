// GGUF block dequantization throughput, plain vs AVX2 decoders, over one
// 4096 x 1408 expert matrix worth of blocks (input bytes per second).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gguf/dequant_blocks.hpp"

namespace zelmor {
namespace {

struct Shape {
  // A pointer to a member of the decoder table, so one Shape runs against either the scalar or the
  // AVX2 table.
  BlockDecoder DequantKernels::*kernel;
  size_t block_elems;
  size_t block_bytes;
};

void run(benchmark::State& state, const DequantKernels& table, Shape s) {
  // Elements of one 4096 by 1408 matrix. For q4_k this is 22528 blocks and 3244032 input bytes.
  const size_t n = 4096 * 1408;
  const size_t blocks = n / s.block_elems;
  std::vector<uint8_t> src(blocks * s.block_bytes);
  std::mt19937 rng(7);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  std::vector<float> dst(blocks * s.block_elems);
  for (auto _ : state) {
    (table.*s.kernel)(src.data(), dst.data(), blocks);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts the input block bytes, not the float output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

const Shape kQ4K{&DequantKernels::q4_k, 256, 144};
const Shape kQ6K{&DequantKernels::q6_k, 256, 210};
const Shape kQ8_0{&DequantKernels::q8_0, 32, 34};
const Shape kF16{&DequantKernels::f16, 1, 2};

void BM_DequantScalar(benchmark::State& st, Shape s) { run(st, dequant_kernels_scalar(), s); }
void BM_DequantAvx2(benchmark::State& st, Shape s) {
  // Skipping here keeps the AVX2 decoders from running on a processor that cannot execute them.
  if (!dequant_kernels_avx2_usable()) {
    st.SkipWithError("no AVX2/F16C on this processor");
    return;
  }
  run(st, dequant_kernels_avx2(), s);
}

// Each format is registered as a scalar and AVX2 pair over identical input.
BENCHMARK_CAPTURE(BM_DequantScalar, q4_k, kQ4K);
BENCHMARK_CAPTURE(BM_DequantAvx2, q4_k, kQ4K);
BENCHMARK_CAPTURE(BM_DequantScalar, q6_k, kQ6K);
BENCHMARK_CAPTURE(BM_DequantAvx2, q6_k, kQ6K);
BENCHMARK_CAPTURE(BM_DequantScalar, q8_0, kQ8_0);
BENCHMARK_CAPTURE(BM_DequantAvx2, q8_0, kQ8_0);
BENCHMARK_CAPTURE(BM_DequantScalar, f16, kF16);
BENCHMARK_CAPTURE(BM_DequantAvx2, f16, kF16);

}  // namespace
}  // namespace zelmor
