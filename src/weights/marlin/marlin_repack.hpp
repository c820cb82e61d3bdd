// Repacking of grouped-quantized matrices into the Marlin layout read by the
// host's GPU prefill kernels.
//
// A matrix of N output rows and K input columns becomes K/16 rows of 16N
// codes: 16x16 tiles stored k-major, permuted within 1024-code chunks, packed
// 8 codes (INT4, zero point 8) or 4 codes (INT8, zero point 128) per word.
// Scales are transposed to [K/group_size][N] and permuted in blocks. Nothing
// on the CPU computes with this layout; it is cached and copied to the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "weights/expert_weights.hpp"
#include "weights/marlin/group_quant.hpp"

namespace zelmor {

struct MarlinWeight {
  std::vector<uint32_t> packed;  // [K/16][2N] u32 (INT4) or [K/16][4N] u32 (INT8)
  std::vector<uint16_t> scales;  // [K/group_size * N] bf16, permuted
  size_t k = 0;
  size_t n = 0;
  size_t group_size = 0;
};

// Code permutation within one 1024-code chunk: chunk entry j takes the tiled
// code at position table[j].
const std::array<uint16_t, 1024>& marlin_perm_int4();
const std::array<uint16_t, 1024>& marlin_perm_int8();

// Scale permutations: block entry j takes block position table[j]. The
// 64-entry one is used when a row has several groups, the 32-entry one when a
// group spans the whole row.
const std::array<uint8_t, 64>& marlin_scale_perm();
const std::array<uint8_t, 32>& marlin_scale_perm_single();

// Fail with "K ({}) must be divisible by 16" / "N ({}) must be divisible by 64
// (Marlin tile constraint)" when the shape does not tile.
MarlinWeight marlin_repack(const QuantizedInt4& q);
MarlinWeight marlin_repack_int8(const QuantizedInt8& q);

// Output rows of the down projection in Marlin form: H + 64 when H equals the
// block's intermediate size and is not a multiple of 256, else H.
size_t marlin_w2_padded_n(size_t hidden_size, size_t intermediate_size);

// Marlin per-expert sizes; num_bits 4 is INT4, anything else INT8.
ExpertByteSizes marlin_expert_byte_sizes(size_t hidden_size, size_t intermediate_size, size_t group_size,
                                         uint32_t num_bits);

}  // namespace zelmor
