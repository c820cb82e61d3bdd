// Whole-matrix forms of the transposed integer matmul: argument checks, the CPU
// test, and the walk over 256-column ranges (serial, tiled, on the pool).
// Baseline flags: nothing here may need AVX2 before the CPU test has passed.
#include <algorithm>
#include <array>

#include "common/fault.hpp"
#include "kernel/isa_dispatch.hpp"
#include "kernel/matmul_mxfp4.hpp"
#include "kernel/matmul_transposed.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// MXFP4 weights carry their E8M0 bytes in the u16 scale buffers.
std::span<const uint8_t> scale_bytes(std::span<const uint16_t> scales) {
  // The byte view covers the same memory, two bytes per u16 element, so a buffer of 10 scales
  // gives 20 E8M0 bytes.
  return {reinterpret_cast<const uint8_t*>(scales.data()), scales.size() * 2};
}

// Fixes the parallel and tiled flags at compile time, so each MXFP4 form has the plain signature
// stored in transposed_matmul_fn's table.
template <bool kParallel, bool kTiled>
void mxfp4_form(std::span<const uint32_t> packed, std::span<const uint16_t> scales, std::span<const int16_t> act,
                std::span<const float> act_scales, std::span<float> out, size_t k, size_t n, size_t group_size) {
  matmul_mxfp4_transposed(packed, scale_bytes(scales), act, act_scales, out, k, n, group_size, kParallel, kTiled);
}

// Products this narrow stay on the calling thread.
constexpr size_t kSerialMaxN = 64;

// Selects INT4 or INT8 for the shared walkers below: it picks the range kernel from the active
// table and gives the buffer sizes in u32 words.
struct Bits {
  // The active ISA's range kernel; arguments already checked.
  void range(std::span<const uint32_t> packed, std::span<const uint16_t> scales, std::span<const int16_t> act,
             std::span<const float> act_scales, std::span<float> out, size_t k, size_t n, size_t n_start,
             size_t n_count, size_t group_size) const {
    // The table is looked up on every call, and active_kernels fails each time ZELMOR_ISA names an
    // unknown or unsupported ISA.
    const KernelTable& t = active_kernels();
    (int8 ? t.int8_range : t.int4_range)(packed.data(), scales.data(), act.data(), act_scales.data(), out.data(), k,
                                          n, n_start, n_count, group_size);
  }
  // Words of one tile: INT4 (K/8) x 256 words, INT8 K x 256 bytes.
  size_t tile_words(size_t k) const { return int8 ? k * TILE_N / 4 : k / 8 * TILE_N; }
  // Words of the untiled layout.
  size_t plain_words(size_t k, size_t n) const { return int8 ? (k * n + 3) / 4 : k / 8 * n; }
  // True means INT8: four input bytes per u32 word, so a tile with k = 128 is 128 * 256 / 4 = 8192
  // words, and the untiled size rounds up to whole words. False means INT4: eight nibbles per
  // word, so the same tile is 16 * 256 = 4096 words.
  bool int8;
};

// The two instances the public entry points pass to the shared walkers.
constexpr Bits kInt4{false};
constexpr Bits kInt8{true};

// Exact sizes: one activation per input, one scale per group, one output per column.
void check_common(size_t act_len, size_t act_scales_len, size_t out_len, size_t k, size_t n, size_t group_size) {
  require_eq(act_len, k);
  require_eq(act_scales_len, k / group_size);
  require_eq(out_len, n);
}

// INT4 groups must be multiples of 8 so each group ends on a packed word of eight inputs; INT8
// groups only need to be even.
void check_group_size(const Bits& b, size_t k, size_t group_size) {
  require_group_size_nonzero(group_size);
  ZELMOR_ASSERT(k % group_size == 0);
  if (b.int8) {
    ZELMOR_ASSERT(group_size % 2 == 0);
  } else {
    ZELMOR_ASSERT(group_size % 8 == 0);
  }
}

// Untiled forms other than the plain one check sizes only as lower bounds, so a
// short slice is refused rather than read past its end.
void check_untiled_bounds(const Bits& b, size_t packed_len, size_t scales_len, size_t k, size_t n, size_t group_size) {
  // Untiled scales are [k/group_size][n], one bf16 per group and column.
  require_at_least(packed_len, b.plain_words(k, n), "packed");
  require_at_least(scales_len, k / group_size * n, "scales");
}

void check_tiled_bounds(const Bits& b, size_t packed_len, size_t scales_len, size_t k, size_t n, size_t group_size) {
  // The last tile is stored at full width. n = 600 gives 3 tiles, each of tile_words(k) words and
  // (k/group_size) * 256 scales, though only 88 columns of the last are computed.
  const size_t tiles = (n + TILE_N - 1) / TILE_N;
  require_at_least(packed_len, tiles * b.tile_words(k), "packed");
  require_at_least(scales_len, tiles * (k / group_size) * TILE_N, "scales");
}

void run_untiled(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                 std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k,
                 size_t n, size_t group_size) {
  // Each range reads the whole buffers with stride n from column c0 and writes its own slice of
  // out. The last range may be shorter than 256.
  for (size_t c0 = 0; c0 < n; c0 += TILE_N) {
    const size_t cnt = std::min(TILE_N, n - c0);
    b.range(packed, scales, act, act_scales, out.subspan(c0, cnt), k, n, c0, cnt, group_size);
  }
}

void run_tile(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
              std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k,
              size_t n, size_t group_size, size_t t) {
  // Tile t's words and scales are cut out as spans of their own, so the kernel sees a 256-column
  // layout (stride TILE_N, start 0) while the results land at out[t * 256].
  const size_t tw = b.tile_words(k);
  const size_t ts = k / group_size * TILE_N;
  const size_t c0 = t * TILE_N;
  const size_t cnt = std::min(TILE_N, n - c0);
  b.range(packed.subspan(t * tw, tw), scales.subspan(t * ts, ts), act, act_scales, out.subspan(c0, cnt), k, TILE_N,
          0, cnt, group_size);
}

void run_tiled(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
               std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k,
               size_t n, size_t group_size) {
  // Tiles run in order on the calling thread.
  const size_t tiles = (n + TILE_N - 1) / TILE_N;
  for (size_t t = 0; t < tiles; ++t) run_tile(b, packed, scales, act, act_scales, out, k, n, group_size, t);
}

void plain(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
           std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k, size_t n,
           size_t group_size) {
  // The plain form is the strictest: weights and scales must match the layout exactly, not just
  // cover it.
  require_group_size_nonzero(group_size);
  ZELMOR_ASSERT(k % group_size == 0);
  if (b.int8) {
    if (group_size % 2 != 0) fail("Transposed INT8 kernel requires even group_size");
    // The comparison is repeated so that the message is formatted only when the sizes differ;
    // require_eq then fails with both counts.
    if (packed.size() != b.plain_words(k, n)) {
      require_eq(packed.size(), b.plain_words(k, n),
                 fmt::format("data_u32 len mismatch: expected {}, got {}", b.plain_words(k, n), packed.size()));
    }
  } else {
    ZELMOR_ASSERT(group_size % 8 == 0);
    require_eq(packed.size(), b.plain_words(k, n));
  }
  // One bf16 scale per group and column: k = 4096, group_size 128 and n = 1000 give 32,000.
  require_eq(scales.size(), k / group_size * n);
  check_common(act.size(), act_scales.size(), out.size(), k, n, group_size);
  // Every argument check runs before the CPU test, and the CPU test runs before any kernel call.
  require_avx2_fma();
  run_untiled(b, packed, scales, act, act_scales, out, k, n, group_size);
}

void tiled(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
           std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k, size_t n,
           size_t group_size) {
  // The same checks as the parallel form, with tiled bounds, all before the first tile.
  check_group_size(b, k, group_size);
  check_common(act.size(), act_scales.size(), out.size(), k, n, group_size);
  check_tiled_bounds(b, packed.size(), scales.size(), k, n, group_size);
  require_avx2_fma();
  run_tiled(b, packed, scales, act, act_scales, out, k, n, group_size);
}

void parallel(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
              std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k,
              size_t n, size_t group_size) {
  check_group_size(b, k, group_size);
  check_common(act.size(), act_scales.size(), out.size(), k, n, group_size);
  check_untiled_bounds(b, packed.size(), scales.size(), k, n, group_size);
  require_avx2_fma();
  // With at most 64 columns, a single range of n columns from column 0 runs on this thread, since
  // it fits under TILE_N.
  if (n <= kSerialMaxN) {
    b.range(packed, scales, act, act_scales, out, k, n, 0, n, group_size);
    return;
  }
  // Each pool chunk [c0, c1) is one range read with stride n, and chunks write disjoint parts of
  // out.
  pool::for_chunks(n, TILE_N, [&](size_t c0, size_t c1) {
    b.range(packed, scales, act, act_scales, out.subspan(c0, c1 - c0), k, n, c0, c1 - c0, group_size);
  });
}

void parallel_tiled(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                    std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k,
                    size_t n, size_t group_size) {
  // Small products go to the serial tiled form, which runs its own checks, so the checks below
  // serve only the pool path.
  if (n <= kSerialMaxN) {
    tiled(b, packed, scales, act, act_scales, out, k, n, group_size);
    return;
  }
  check_group_size(b, k, group_size);
  check_common(act.size(), act_scales.size(), out.size(), k, n, group_size);
  check_tiled_bounds(b, packed.size(), scales.size(), k, n, group_size);
  require_avx2_fma();
  // A chunk's start column picks its tile, and run_tile's own count covers a shorter last chunk.
  pool::for_chunks(n, TILE_N, [&](size_t c0, size_t) {
    run_tile(b, packed, scales, act, act_scales, out, k, n, group_size, c0 / TILE_N);
  });
}

// What both chunk forms check besides the activation: group size, weight
// bounds of the layout, the chunk index, the CPU.
void check_chunk(const Bits& b, bool tiled, size_t packed_len, size_t scales_len, size_t k, size_t n,
                 size_t group_size, size_t chunk) {
  // The weight bounds follow the layout: tiled needs whole padded tiles, and untiled must cover k
  // x n.
  check_group_size(b, k, group_size);
  if (tiled) {
    check_tiled_bounds(b, packed_len, scales_len, k, n, group_size);
  } else {
    check_untiled_bounds(b, packed_len, scales_len, k, n, group_size);
  }
  // The chunk index is checked before any caller computes chunk * TILE_N from it.
  ZELMOR_ASSERT(chunk < transposed_chunks(n));
  require_avx2_fma();
}

// One range: the checks every ISA's body relies on, then the body.
void checked_range(const Bits& b, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                   std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out, size_t k,
                   size_t n, size_t n_start, size_t n_count, size_t group_size) {
  // The range form takes arbitrary slices, so it checks that each buffer covers the last element
  // the kernel reads, instead of comparing whole-matrix sizes.
  require_group_size_nonzero(group_size);
  if (b.int8) {
    ZELMOR_ASSERT(group_size % 2 == 0);
  } else {
    ZELMOR_ASSERT(group_size % 8 == 0);
  }
  // A range spans at most one 256-column chunk and must end within the n columns of the layout.
  ZELMOR_ASSERT(n_count <= TILE_N);
  ZELMOR_ASSERT(n_start + n_count <= n);
  require_at_least(out.size(), n_count, "out");
  const size_t groups = k / group_size;
  // With no groups or no columns the kernel reads nothing, so only out is checked.
  if (groups > 0 && n_count > 0) {
    require_at_least(act.size(), groups * group_size, "activation");
    require_at_least(act_scales.size(), groups, "activation scales");
    // The last row read is input row groups * group_size - 1 for INT8, or packed word row groups *
    // group_size / 8 - 1 for INT4. INT4 with k = 256, n = 1000, n_start = 512 and n_count = 256
    // gives row 31, so 31 * 1000 + 768 = 31,768 words.
    const size_t last_row = b.int8 ? groups * group_size - 1 : groups * group_size / 8 - 1;
    const size_t elems = last_row * n + n_start + n_count;
    if (b.int8) {
      // INT8 elems counts bytes, four per u32 word, so the word count is scaled by four before the
      // comparison.
      require_at_least(packed.size() * 4, elems, "packed");
    } else {
      require_at_least(packed.size(), elems, "packed");
    }
    // Scales are checked the same way, through group row groups - 1 and column n_start + n_count.
    require_at_least(scales.size(), (groups - 1) * n + n_start + n_count, "scales");
  }
  b.range(packed, scales, act, act_scales, out, k, n, n_start, n_count, group_size);
}

}  // namespace

void expert_matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                           std::span<const int16_t> act, std::span<const float> act_scales,
                                           std::span<float> out, size_t k, size_t n, size_t n_start, size_t n_count,
                                           size_t group_size) {
  // The range form is for callers that slice the weights themselves; every check in checked_range
  // runs before the kernel.
  checked_range(kInt4, packed, scales, act, act_scales, out, k, n, n_start, n_count, group_size);
}

void expert_matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                           std::span<const int16_t> act, std::span<const float> act_scales,
                                           std::span<float> out, size_t k, size_t n, size_t n_start, size_t n_count,
                                           size_t group_size) {
  checked_range(kInt8, packed, scales, act, act_scales, out, k, n, n_start, n_count, group_size);
}

void matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> out, size_t k, size_t n, size_t group_size) {
  // Exact-size untiled product on the calling thread.
  plain(kInt4, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_int4_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> out, size_t k, size_t n, size_t group_size) {
  // Serial walk over padded 256-column tiles.
  tiled(kInt4, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_int4_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> out, size_t k, size_t n, size_t group_size) {
  // Untiled, split over the pool once n exceeds 64.
  parallel(kInt4, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_int4_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> out, size_t k,
                                                   size_t n, size_t group_size) {
  // Tiled, one tile per pool chunk once n exceeds 64.
  parallel_tiled(kInt4, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> out, size_t k, size_t n, size_t group_size) {
  plain(kInt8, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_int8_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> out, size_t k, size_t n, size_t group_size) {
  tiled(kInt8, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_int8_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> out, size_t k, size_t n, size_t group_size) {
  parallel(kInt8, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_int8_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> out, size_t k,
                                                   size_t n, size_t group_size) {
  parallel_tiled(kInt8, packed, scales, act, act_scales, out, k, n, group_size);
}

void matmul_transposed_integer_chunk(unsigned bits, bool tiled, std::span<const uint32_t> packed,
                                     std::span<const uint16_t> scales, std::span<const int16_t> act,
                                     std::span<const float> act_scales, std::span<float> out, size_t k, size_t n,
                                     size_t group_size, size_t chunk) {
  // MXFP4 weights reuse the u16 scale span, read as bytes.
  if (bits == kMxfp4Bits) {
    matmul_mxfp4_transposed_chunk(tiled, packed, scale_bytes(scales), act, act_scales, out, k, n, group_size, chunk);
    return;
  }
  // 8 selects INT8; any other bits value except MXFP4 runs as INT4.
  const Bits& b = bits == 8 ? kInt8 : kInt4;
  check_chunk(b, tiled, packed.size(), scales.size(), k, n, group_size, chunk);
  // The activation and output must be whole (act [k], act_scales [k/group_size], out [n]), even
  // though only one chunk is computed.
  check_common(act.size(), act_scales.size(), out.size(), k, n, group_size);
  if (tiled) {
    // Tiled runs tile `chunk` alone; untiled reads columns [c0, c0 + cnt) with stride n. For n =
    // 600 and chunk 2, both compute 88 columns from out[512].
    run_tile(b, packed, scales, act, act_scales, out, k, n, group_size, chunk);
  } else {
    const size_t c0 = chunk * TILE_N;
    const size_t cnt = std::min(TILE_N, n - c0);
    b.range(packed, scales, act, act_scales, out.subspan(c0, cnt), k, n, c0, cnt, group_size);
  }
}

void matmul_transposed_integer_chunk_batch(unsigned bits, bool tiled, std::span<const uint32_t> packed,
                                           std::span<const uint16_t> scales, std::span<const int16_t* const> acts,
                                           std::span<const float* const> act_scales, std::span<float* const> outs,
                                           size_t k, size_t n, size_t group_size, size_t chunk) {
  if (bits == kMxfp4Bits) {
    matmul_mxfp4_transposed_chunk_batch(tiled, packed, scale_bytes(scales), acts, act_scales, outs, k, n, group_size,
                                        chunk);
    return;
  }
  const Bits& b = bits == 8 ? kInt8 : kInt4;
  // acts, act_scales and outs pair up by index, with one entry each per activation.
  require_eq(act_scales.size(), acts.size());
  require_eq(outs.size(), acts.size());
  check_chunk(b, tiled, packed.size(), scales.size(), k, n, group_size, chunk);
  const KernelTable& t = active_kernels();
  const auto body = b.int8 ? t.int8_range_batch : t.int4_range_batch;
  const size_t c0 = chunk * TILE_N;
  const size_t cnt = std::min(TILE_N, n - c0);
  // Tiled: the tile's base, stride TILE_N; plain: stride n from column c0.
  const uint32_t* p = tiled ? packed.data() + chunk * b.tile_words(k) : packed.data();
  // Tiled scales skip chunk * (k/group_size) * 256 entries, one padded tile per earlier chunk.
  const uint16_t* s = tiled ? scales.data() + chunk * (k / group_size) * TILE_N : scales.data();
  const size_t stride = tiled ? TILE_N : n;
  const size_t start = tiled ? 0 : c0;
  // Sized for the widest max_batch any table may have; width below caps each pass at
  // min(max_batch, 64), so m always fits.
  std::array<float*, kMaxWideBatchColumns> dst;
  // Passes of even width (9 -> 5 + 4, not 8 + 1): a lone activation runs at
  // the one-activation rate, well below the batch kernels' per multiply-add.
  const size_t total = acts.size();
  // With max_batch 8, 20 activations split into 7 + 7 + 6. left counts the remaining passes, and
  // each pass takes the remaining count divided by left, rounded up.
  const size_t width = std::min(t.max_batch, kMaxWideBatchColumns);
  for (size_t i = 0, left = (total + width - 1) / width; i < total; --left) {
    const size_t m = (total - i + left - 1) / left;
    // Outputs are shifted to column c0 so the kernel's cnt results land in the chunk's columns.
    for (size_t j = 0; j < m; ++j) dst[j] = outs[i + j] + c0;
    // Even shares keep m at 2 or more unless total is 1 or the table's max_batch is 1.
    if (m == 1) {
      // One activation: the table's own one-activation body, which may differ per CPU.
      (b.int8 ? t.int8_range : t.int4_range)(p, s, acts[i], act_scales[i], dst[0], k, stride, start, cnt, group_size);
    } else {
      // One pass of m activations over the chunk's weights, with stride and start as for a single
      // range.
      body(p, s, acts.data() + i, act_scales.data() + i, dst.data(), m, k, stride, start, cnt, group_size);
    }
    i += m;
  }
}

TransposedMatmulFn transposed_matmul_fn(unsigned bits, bool parallel, bool tiled) {
  // Indices 0..3 are plain, tiled, parallel and parallel tiled, matching parallel * 2 + tiled
  // below.
  static constexpr TransposedMatmulFn kInt4Table[4] = {
      matmul_int4_transposed_integer, matmul_int4_transposed_integer_tiled,
      matmul_int4_transposed_integer_parallel, matmul_int4_transposed_integer_parallel_tiled};
  static constexpr TransposedMatmulFn kInt8Table[4] = {
      matmul_int8_transposed_integer, matmul_int8_transposed_integer_tiled,
      matmul_int8_transposed_integer_parallel, matmul_int8_transposed_integer_parallel_tiled};
  static constexpr TransposedMatmulFn kMxfp4Table[4] = {mxfp4_form<false, false>, mxfp4_form<false, true>,
                                                         mxfp4_form<true, false>, mxfp4_form<true, true>};
  // parallel = true and tiled = false give index 2, the untiled pool form.
  const size_t i = (parallel ? 2 : 0) + (tiled ? 1 : 0);
  if (bits == kMxfp4Bits) return kMxfp4Table[i];
  // Any bits value other than 8 and MXFP4 returns an INT4 form.
  return bits == 8 ? kInt8Table[i] : kInt4Table[i];
}

}  // namespace zelmor
