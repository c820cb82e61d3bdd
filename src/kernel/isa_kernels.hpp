// The per-ISA kernel bodies behind the integer matmuls and the activation
// quantizers, as one table per instruction set. Bodies are unchecked: the
// baseline wrappers (matmul_transposed.cpp, activation_quant.cpp) validate
// arguments first. Every table gives bit-identical results: integer group sums
// are exact in any order, and the float steps are the same per column.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmor {

struct KernelTable {
  // One range of n_count <= TILE_N columns starting at column n_start of a
  // layout with stride n. packed: INT4 [K/8][n] u32 or INT8 [K][n] bytes;
  // scales: [K/group_size][n] bf16; act: [K] i16; act_scales: [K/group_size]; out: [n_count].
  using RangeFn = void (*)(const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                           const float* act_scales, float* out, size_t k, size_t n, size_t n_start, size_t n_count,
                           size_t group_size);
  // input: [k]; out: [k] i16; scales: [k / group_size].
  using QuantBf16Fn = void (*)(const uint16_t* input, size_t k, size_t group_size, int16_t* out, float* scales);
  using QuantF32Fn = void (*)(const float* input, size_t k, size_t group_size, int16_t* out, float* scales);
  // gate, up, out: [groups * group_size]; scales: [groups].
  using SiluQuantFn = void (*)(float* gate, const float* up, int16_t* out, float* scales, size_t groups,
                               size_t group_size);

  // The same range for `batch` (1..max_batch) activations in one pass
  // over the weights; outs[b] is bit-identical to RangeFn on acts[b].
  // acts[b]: [K] i16; act_scales[b]: [K/group_size]; outs[b]: [n_count].
  using BatchRangeFn = void (*)(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                                const float* const* act_scales, float* const* outs, size_t batch, size_t k,
                                size_t n, size_t n_start, size_t n_count, size_t group_size);

  // MXFP4 ranges: packed [K/8][n] u32 E2M1 codes, scales [K/32][n] E8M0
  // bytes; group_size (a multiple of 32) groups the activation scales only.
  using Mxfp4RangeFn = void (*)(const uint32_t* packed, const uint8_t* scales, const int16_t* act,
                                const float* act_scales, float* out, size_t k, size_t n, size_t n_start,
                                size_t n_count, size_t group_size);
  using Mxfp4BatchRangeFn = void (*)(const uint32_t* packed, const uint8_t* scales, const int16_t* const* acts,
                                     const float* const* act_scales, float* const* outs, size_t batch, size_t k,
                                     size_t n, size_t n_start, size_t n_count, size_t group_size);

  RangeFn int4_range;
  RangeFn int8_range;
  QuantBf16Fn quantize_bf16;
  QuantF32Fn quantize_f32;
  SiluQuantFn silu_quantize;
  BatchRangeFn int4_range_batch;
  BatchRangeFn int8_range_batch;
  Mxfp4RangeFn mxfp4_range;
  Mxfp4BatchRangeFn mxfp4_range_batch;
  // Activations one INT4/INT8 batch-range call takes at most (callers loop
  // for more): kMaxBatchColumns, or up to kMaxWideBatchColumns where the
  // kernels fill wider tiles. The MXFP4 batch range always takes kMaxBatchColumns.
  size_t max_batch;
};

// Activations the register-blocked batch kernels take per call.
inline constexpr size_t kMaxBatchColumns = 8;
// The most any table's max_batch may be (tile kernels: four 16-row tiles).
inline constexpr size_t kMaxWideBatchColumns = 64;

// Defined in the ISA folders; call only when the CPU has that ISA.
namespace avx2 {
const KernelTable& kernels();
}
namespace avx512 {
const KernelTable& kernels();
}
namespace amx {
const KernelTable& kernels();
}

}  // namespace zelmor
