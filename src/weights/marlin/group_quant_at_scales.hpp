// Group quantization at scales a source format already fixed (GGUF blocks),
// into the same layouts as weights/marlin/group_quant.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "weights/marlin/group_quant.hpp"

namespace zelmor {

// f32 values [rows][cols] at given bf16 scales [rows][cols/group_size]:
// codes round(v / scale), clamped. Values that are whole multiples of their
// group's scale (a GGUF Q4_0 / Q8_0 block d*q at scale d) keep their codes.
QuantizedInt4 quantize_int4_at_scales(std::span<const float> data, std::span<const uint16_t> scales, size_t rows,
                                      size_t cols, size_t group_size);
QuantizedInt8 quantize_int8_at_scales(std::span<const float> data, std::span<const uint16_t> scales, size_t rows,
                                      size_t cols, size_t group_size);

}  // namespace zelmor
