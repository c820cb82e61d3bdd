// Grouped INT4/INT8 quantization of an f32 matrix straight into the CPU
// transposed layout. Unlike the expert quantizer, values are multiplied by the
// unrounded f32 multiplier (7 / amax or 127 / amax), not by the reciprocal of
// the bf16-rounded scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmor {

struct QuantizedTransposed {
  std::vector<uint32_t> packed;  // INT4: [K/8][N] u32; INT8: [K][N] i8 in ceil(K*N/4) words
  std::vector<uint16_t> scales;  // [K/group_size][N] bf16
};

// data: [rows][cols] f32 row-major. Preconditions (checked as internal faults):
// cols % group_size == 0, INT4: group_size % 8 == 0, INT8: group_size % 2 == 0.
QuantizedTransposed quantize_weight_f32_transposed(const float* data, size_t rows, size_t cols, size_t group_size,
                                                   unsigned num_bits);

}  // namespace zelmor
