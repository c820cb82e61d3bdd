// Grouped symmetric quantization of bf16 weight matrices to INT4 / INT8.
//
// A matrix has N output rows and K input columns, row-major. Each group of
// `group_size` consecutive columns of one row shares a bf16 scale; an entry q
// stands for q * scale. The result is the row-major grouped layout, the input
// of the CPU transposition and of the Marlin repack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelmor {

// INT4 in the row-major grouped layout. Column 8j+i of row n sits in bits
// 4i..4i+3 of word n*(cols/8)+j, stored as q+8 (nibble 8 is zero).
struct QuantizedInt4 {
  std::vector<uint32_t> packed;  // [rows][cols/8] u32
  std::vector<uint16_t> scales;  // [rows][cols/group_size] bf16
  size_t rows = 0;
  size_t cols = 0;
  size_t group_size = 0;
};

// INT8 in the row-major grouped layout: one signed byte per entry.
struct QuantizedInt8 {
  std::vector<int8_t> packed;    // [rows][cols] i8
  std::vector<uint16_t> scales;  // [rows][cols/group_size] bf16
  size_t rows = 0;
  size_t cols = 0;
  size_t group_size = 0;
};

// `data` is [rows][cols] bf16. Fails (Fault) when the length is not
// rows*cols, group_size is zero or does not divide cols, or cols % 8 != 0.
QuantizedInt4 quantize_int4(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size);

// Same arguments; no multiple-of-8 requirement on cols.
QuantizedInt8 quantize_int8(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size);

// The same from f32 values (sources decoded to f32, such as FP8 blocks). On
// bf16-valued input the result equals that of the bf16 quantizers.
QuantizedInt4 quantize_int4_f32(std::span<const float> data, size_t rows, size_t cols, size_t group_size);
QuantizedInt8 quantize_int8_f32(std::span<const float> data, size_t rows, size_t cols, size_t group_size);

}  // namespace zelmor
