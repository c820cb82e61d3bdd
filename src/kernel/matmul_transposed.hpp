// Integer matmul over the CPU transposed layout (and its tiled form).
//
// Weights: grouped INT4 or INT8 with bf16 scales, stored input-block-major so
// one input block's weights for consecutive output columns are contiguous.
//   INT4 packed: [K/8][N] u32, word kb*N + n = inputs 8kb..8kb+7 of column n,
//                input 8kb+i in bits 4i..4i+3, stored as q + 8
//   INT8 packed: [K][N] i8 held in ceil(K*N/4) little-endian u32 words
//   scales:      [K/group_size][N] bf16
// Tiled form: columns cut into tiles of TILE_N; each tile is the transposed
// layout of a 256-column matrix (last tile zero-padded), tiles back to back.
//
// Activation: [K] i16 codes and [K/group_size] f32 scales. Per group the
// products are summed exactly in i32, then folded into the f32 result once:
// fused for columns in blocks of 8, unfused for the last (< 8) columns of a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/kernel_checks.hpp"

namespace zelmor {

// One range of at most TILE_N columns: out[j] = column n_start + j, j < n_count.
// `n` is the layout's column count (its stride). Reached only after a CPU check.
void expert_matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                           std::span<const int16_t> act, std::span<const float> act_scales,
                                           std::span<float> out, size_t k, size_t n, size_t n_start, size_t n_count,
                                           size_t group_size);
void expert_matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                           std::span<const int16_t> act, std::span<const float> act_scales,
                                           std::span<float> out, size_t k, size_t n, size_t n_start, size_t n_count,
                                           size_t group_size);

// The eight whole-matrix forms share one signature: out [N].
using TransposedMatmulFn = void (*)(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> out, size_t k, size_t n, size_t group_size);

void matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> out, size_t k, size_t n, size_t group_size);
void matmul_int4_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> out, size_t k, size_t n, size_t group_size);
void matmul_int4_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> out, size_t k, size_t n, size_t group_size);
void matmul_int4_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> out, size_t k,
                                                   size_t n, size_t group_size);

void matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> out, size_t k, size_t n, size_t group_size);
void matmul_int8_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> out, size_t k, size_t n, size_t group_size);
void matmul_int8_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> out, size_t k, size_t n, size_t group_size);
void matmul_int8_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> out, size_t k,
                                                   size_t n, size_t group_size);

// Chunk `chunk` of the product: columns [256 chunk, min(N, 256 chunk + 256)) of out
// (out: [N]), exactly as the parallel forms compute that chunk, so a caller may
// spread the chunks of several products over its own tasks with unchanged results.
// Checks as the tiled / parallel forms do; bits 4, 8 or kMxfp4Bits (anything else means 4).
void matmul_transposed_integer_chunk(unsigned bits, bool tiled, std::span<const uint32_t> packed,
                                     std::span<const uint16_t> scales, std::span<const int16_t> act,
                                     std::span<const float> act_scales, std::span<float> out, size_t k, size_t n,
                                     size_t group_size, size_t chunk);

// Chunk `chunk` of one product for several activations in one pass over the
// chunk's weights (the active table's max_batch activations per pass): outs[b] receives
// the chunk's columns exactly as matmul_transposed_integer_chunk computes them
// for acts[b]. acts[b]: [K] i16; act_scales[b]: [K/group_size]; outs[b]: [N].
void matmul_transposed_integer_chunk_batch(unsigned bits, bool tiled, std::span<const uint32_t> packed,
                                           std::span<const uint16_t> scales, std::span<const int16_t* const> acts,
                                           std::span<const float* const> act_scales, std::span<float* const> outs,
                                           size_t k, size_t n, size_t group_size, size_t chunk);

// Chunks of an N-column product.
inline size_t transposed_chunks(size_t n) { return (n + TILE_N - 1) / TILE_N; }

// The table callers pick from: bits 4, 8 or kMxfp4Bits (anything else means
// 4), then the two flags. MXFP4 forms read their scale buffer as E8M0 bytes.
TransposedMatmulFn transposed_matmul_fn(unsigned bits, bool parallel, bool tiled);

}  // namespace zelmor
