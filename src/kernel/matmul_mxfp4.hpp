// Integer matmul over MXFP4 weights kept in their source format: E2M1 codes
// in the CPU transposed layout with one E8M0 byte per column and block of 32
// inputs (layout in mxfp4_block.hpp; tiled form as for INT4, scale bytes
// tiled like the bf16 scales).
//
// Activation: [K] i16 codes and [K/group_size] f32 scales, group_size a
// multiple of 32. Per block of 32 inputs the products are summed exactly in
// i32, then folded into the f32 result once: fused for columns in blocks of
// 8, unfused for the last (< 8) columns of a 256-column range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/mxfp4_block.hpp"

namespace zelmor {

// out [N]. packed: [K/8][N] u32 (tiled [T][K/8][256]); scales: [K/32][N]
// bytes (tiled [T][K/32][256]). Parallel: 256-column chunks on the pool
// (products of N <= 64 stay on the calling thread).
void matmul_mxfp4_transposed(std::span<const uint32_t> packed, std::span<const uint8_t> scales,
                             std::span<const int16_t> act, std::span<const float> act_scales, std::span<float> out,
                             size_t k, size_t n, size_t group_size, bool parallel, bool tiled);

// Chunk `chunk` of the product: columns [256 chunk, min(N, 256 chunk + 256)) of out [N].
void matmul_mxfp4_transposed_chunk(bool tiled, std::span<const uint32_t> packed, std::span<const uint8_t> scales,
                                   std::span<const int16_t> act, std::span<const float> act_scales,
                                   std::span<float> out, size_t k, size_t n, size_t group_size, size_t chunk);

// The same chunk for several activations in one pass over its weights:
// outs[b] gets what matmul_mxfp4_transposed_chunk computes for acts[b].
// acts[b]: [K] i16; act_scales[b]: [K/group_size]; outs[b]: [N].
void matmul_mxfp4_transposed_chunk_batch(bool tiled, std::span<const uint32_t> packed,
                                         std::span<const uint8_t> scales, std::span<const int16_t* const> acts,
                                         std::span<const float* const> act_scales, std::span<float* const> outs,
                                         size_t k, size_t n, size_t group_size, size_t chunk);

}  // namespace zelmor
