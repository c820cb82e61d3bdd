// Repack of the transposed layout into tiles of TILE_N columns, so that each
// 256-column range of a product reads one contiguous region. The last tile is
// zero-padded (zero words, bytes and scales contribute nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelmor {

// src: [K/8][N] u32 -> [T][K/8][256] u32, T = ceil(N / 256).
std::vector<uint32_t> repack_tiled_int4_packed(std::span<const uint32_t> src, size_t k, size_t n);

// src: [G][N] bf16 -> [T][G][256] bf16.
std::vector<uint16_t> repack_tiled_scales(std::span<const uint16_t> src, size_t groups, size_t n);

// src: [K][N] i8 in ceil(K*N/4) u32 words -> [T][K][256] i8 in T*K*64 words.
std::vector<uint32_t> repack_tiled_int8_packed(std::span<const uint32_t> src, size_t k, size_t n);

// src: [G][N] bytes (MXFP4 E8M0 scales) -> [T][G][256] bytes.
std::vector<uint8_t> repack_tiled_scale_bytes(std::span<const uint8_t> src, size_t groups, size_t n);

// The same into caller-provided memory of the sizes below (every element written).
size_t tiled_int4_words(size_t k, size_t n);
size_t tiled_scale_count(size_t groups, size_t n);
size_t tiled_int8_words(size_t k, size_t n);
void repack_tiled_int4_packed_into(std::span<const uint32_t> src, size_t k, size_t n, uint32_t* dst);
void repack_tiled_scales_into(std::span<const uint16_t> src, size_t groups, size_t n, uint16_t* dst);
void repack_tiled_int8_packed_into(std::span<const uint32_t> src, size_t k, size_t n, uint32_t* dst);
void repack_tiled_scale_bytes_into(std::span<const uint8_t> src, size_t groups, size_t n, uint8_t* dst);

}  // namespace zelmor
