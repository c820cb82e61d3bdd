// In-cache rate of the batch range kernels: one tiled 2048x1536 product (1.6 /
// 3.2 MB, fits L2+L3) computed for B activations per pass, again and again on
// one thread. Items = multiply-adds (B * K * N), so the rate compares directly
// across widths and with the one-activation kernel (B = 1); bytes = weight
// bytes per pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bf16.hpp"
#include "kernel/isa_dispatch.hpp"
#include "kernel/matmul_transposed.hpp"
#include "kernel/tiled_repack.hpp"

namespace zelmor::bench {
namespace {

constexpr size_t kK = 2048, kN = 1536, kGroup = 128;

void batch_kernel_hot(benchmark::State& state, unsigned bits) {
  const size_t batch = static_cast<size_t>(state.range(0));
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<uint32_t> packed(bits == 8 ? kK * kN / 4 : kK / 8 * kN);
  for (auto& w : packed) w = static_cast<uint32_t>(next());
  std::vector<uint16_t> scales(kK / kGroup * kN);
  for (auto& x : scales) x = f32_to_bf16(static_cast<float>(next() % 1000 + 1) * 1e-5f);
  packed = bits == 8 ? repack_tiled_int8_packed(packed, kK, kN) : repack_tiled_int4_packed(packed, kK, kN);
  scales = repack_tiled_scales(scales, kK / kGroup, kN);
  std::vector<std::vector<int16_t>> act(batch, std::vector<int16_t>(kK));
  std::vector<std::vector<float>> asc(batch, std::vector<float>(kK / kGroup, 1e-4f));
  std::vector<std::vector<float>> out(batch, std::vector<float>(kN));
  std::vector<const int16_t*> ap;
  std::vector<const float*> sp;
  std::vector<float*> op;
  for (size_t b = 0; b < batch; ++b) {
    for (auto& a : act[b]) a = static_cast<int16_t>(next());
    ap.push_back(act[b].data());
    sp.push_back(asc[b].data());
    op.push_back(out[b].data());
  }
  for (auto _ : state) {
    for (size_t c = 0; c < transposed_chunks(kN); ++c) {
      matmul_transposed_integer_chunk_batch(bits, true, packed, scales, ap, sp, op, kK, kN, kGroup, c);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch * kK * kN));
  // Weight bytes read per pass (packed + scales), for the ratio to stream_read.
  const size_t weight_bytes = (bits == 8 ? kK * kN : kK * kN / 2) + kK / kGroup * kN * 2;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * weight_bytes));
}

[[maybe_unused]] const bool registered = [] {
  const std::string isa(isa_name(active_isa()));
  for (unsigned bits : {4u, 8u}) {
    benchmark::RegisterBenchmark(("batch_kernel_int" + std::to_string(bits) + "/" + isa + "/hot/2048x1536").c_str(),
                                 batch_kernel_hot, bits)
        ->ArgName("B")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace zelmor::bench
