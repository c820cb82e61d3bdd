// Integer matmul over the row-major grouped layout (the engine's per-projection
// path). One output row at a time, eight i32 lanes per group folded into eight
// f32 lanes, reduced at the end in a fixed order.
//   INT4 packed: [N][K/8] u32, input 8j+i of a row in bits 4i..4i+3, stored as q + 8
//   INT8 packed: [N][K] i8
//   scales:      [N][K/group_size] bf16
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelmor {

// A borrowed view of one row-major quantized matrix: the fields of a
// `QuantWeight` (its INT4 or INT8 variant), without owning them.
struct QuantWeightView {
  enum class Variant : uint8_t { Int4, Int8 };
  Variant variant = Variant::Int4;
  std::span<const uint32_t> packed_int4;  // [rows][cols/8] when Int4
  std::span<const int8_t> packed_int8;    // [rows][cols] when Int8
  std::span<const uint16_t> scales;       // [rows][cols/group_size]
  size_t rows = 0;
  size_t cols = 0;
  size_t group_size = 0;
};

// `rows` rows starting at the first row of `packed` / `scales`; out: [rows].
void expert_matmul_int4_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                std::span<const int16_t> act, std::span<const float> act_scales,
                                std::span<float> out, size_t k, size_t rows, size_t group_size);
void expert_matmul_int8_integer(std::span<const int8_t> packed, std::span<const uint16_t> scales,
                                std::span<const int16_t> act, std::span<const float> act_scales,
                                std::span<float> out, size_t k, size_t rows, size_t group_size);

// Whole matrix on the calling thread; act: [cols], act_scales: [cols/group_size], out: [rows].
void matmul_integer(const QuantWeightView& w, std::span<const int16_t> act, std::span<const float> act_scales,
                    std::span<float> out);
// Same, in chunks of 32 rows on the pool once rows * cols exceeds 8,000,000.
void matmul_integer_parallel(const QuantWeightView& w, std::span<const int16_t> act,
                             std::span<const float> act_scales, std::span<float> out);

}  // namespace zelmor
