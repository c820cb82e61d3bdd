// Whole-matrix and chunk forms of the MXFP4 matmul: argument checks, the CPU
// test, and the walk over 256-column ranges. Baseline flags.
#include "kernel/matmul_mxfp4.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/fault.hpp"
#include "kernel/isa_dispatch.hpp"
#include "kernel/kernel_checks.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// At most 64 columns fit inside the first 256-column range, so such products have a single chunk
// and skip the pool.
constexpr size_t kSerialMaxN = 64;

// Where range `chunk` of a layout starts and how it is strided.
struct Range {
  const uint32_t* packed;
  const uint8_t* scales;
  size_t stride, start, c0, count;
};

// Tiled: tile c begins c * (k/8) * 256 words and c * (k/32) * 256 scale bytes in, indexed from
// column 0 with stride 256. Untiled: the whole buffer with stride n, from column c0. For n = 600,
// chunk 2 has c0 = 512 and count 88. chunk must be below the chunk count, or n - c0 wraps.
Range range_of(bool tiled, const uint32_t* packed, const uint8_t* scales, size_t k, size_t n, size_t chunk) {
  const size_t c0 = chunk * TILE_N;
  const size_t count = std::min(TILE_N, n - c0);
  if (!tiled) return {packed, scales, n, c0, c0, count};
  return {packed + chunk * (k / 8) * TILE_N, scales + chunk * (k / kMxfp4Block) * TILE_N, TILE_N, 0, c0, count};
}

void check_weights(bool tiled, size_t packed_len, size_t scales_len, size_t k, size_t n, size_t group_size) {
  require_group_size_nonzero(group_size);
  // The weight scales cover blocks of kMxfp4Block inputs, so each activation group must hold whole
  // blocks.
  if (group_size % kMxfp4Block != 0) fail(fmt::format("MXFP4 kernel requires group_size divisible by {}, got {}", kMxfp4Block, group_size));
  ZELMOR_ASSERT(k % group_size == 0);
  // A tiled layout stores every tile at full width, so n = 600 needs 768 columns of weights. These
  // sizes are lower bounds only.
  const size_t cols = tiled ? (n + TILE_N - 1) / TILE_N * TILE_N : n;
  require_at_least(packed_len, k / 8 * cols, "packed");
  require_at_least(scales_len, k / kMxfp4Block * cols, "scales");
}

void check_activation(size_t act_len, size_t act_scales_len, size_t k, size_t group_size) {
  require_eq(act_len, k);
  require_eq(act_scales_len, k / group_size);
}

void run_range(const Range& r, std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out,
               size_t k, size_t group_size) {
  // The kernel writes its count results from out[c0], while it indexes the weights with the
  // range's own stride and start.
  active_kernels().mxfp4_range(r.packed, r.scales, act.data(), act_scales.data(), out.data() + r.c0, k, r.stride,
                               r.start, r.count, group_size);
}

}  // namespace

void matmul_mxfp4_transposed(std::span<const uint32_t> packed, std::span<const uint8_t> scales,
                             std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out,
                             size_t k, size_t n, size_t group_size, bool parallel, bool tiled) {
  check_weights(tiled, packed.size(), scales.size(), k, n, group_size);
  check_activation(act.size(), act_scales.size(), k, group_size);
  require_eq(out.size(), n);
  require_avx2_fma();
  const size_t chunks = (n + TILE_N - 1) / TILE_N;
  auto one = [&](size_t c) { run_range(range_of(tiled, packed.data(), scales.data(), k, n, c), act, act_scales, out, k, group_size); };
  // Chunks run in order on this thread. Each chunk writes only its own columns of out, in either
  // path.
  if (!parallel || n <= kSerialMaxN) {
    for (size_t c = 0; c < chunks; ++c) one(c);
    return;
  }
  // The start column of each pool chunk is turned back into its range index.
  pool::for_chunks(n, TILE_N, [&](size_t c0, size_t) { one(c0 / TILE_N); });
}

void matmul_mxfp4_transposed_chunk(bool tiled, std::span<const uint32_t> packed, std::span<const uint8_t> scales,
                                   std::span<const int16_t> act, std::span<const float> act_scales,
                                   std::span<float> out, size_t k, size_t n, size_t group_size, size_t chunk) {
  check_weights(tiled, packed.size(), scales.size(), k, n, group_size);
  check_activation(act.size(), act_scales.size(), k, group_size);
  require_eq(out.size(), n);
  ZELMOR_ASSERT(chunk < (n + TILE_N - 1) / TILE_N);
  require_avx2_fma();
  run_range(range_of(tiled, packed.data(), scales.data(), k, n, chunk), act, act_scales, out, k, group_size);
}

void matmul_mxfp4_transposed_chunk_batch(bool tiled, std::span<const uint32_t> packed,
                                         std::span<const uint8_t> scales, std::span<const int16_t* const> acts,
                                         std::span<const float* const> act_scales, std::span<float* const> outs,
                                         size_t k, size_t n, size_t group_size, size_t chunk) {
  // acts, act_scales and outs pair up by index, with one entry each per activation.
  require_eq(act_scales.size(), acts.size());
  require_eq(outs.size(), acts.size());
  check_weights(tiled, packed.size(), scales.size(), k, n, group_size);
  ZELMOR_ASSERT(chunk < (n + TILE_N - 1) / TILE_N);
  require_avx2_fma();
  const Range r = range_of(tiled, packed.data(), scales.data(), k, n, chunk);
  const auto body = active_kernels().mxfp4_range_batch;
  std::array<float*, kMaxBatchColumns> dst;
  // Passes of even width, as the INT batch chunks take them.
  const size_t total = acts.size();
  // left counts the passes still to run. Each pass takes the remaining count divided by left,
  // rounded up, so 9 activations go 5 + 4 and no pass exceeds kMaxBatchColumns, the size of dst.
  // An empty batch runs no pass.
  for (size_t i = 0, left = (total + kMaxBatchColumns - 1) / kMaxBatchColumns; i < total; --left) {
    const size_t m = (total - i + left - 1) / left;
    // Each output pointer is moved to column c0, as run_range does for a single activation.
    for (size_t j = 0; j < m; ++j) dst[j] = outs[i + j] + r.c0;
    body(r.packed, r.scales, acts.data() + i, act_scales.data() + i, dst.data(), m, k, r.stride, r.start, r.count,
         group_size);
    i += m;
  }
}

}  // namespace zelmor
