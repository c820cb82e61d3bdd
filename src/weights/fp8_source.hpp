// FP8 block-scaled weights, as FP8 checkpoints store them:
//   "{name}"            F8_E4M3 or F8_E5M2 [rows][cols]
//   "{name}_scale_inv"  (or "{name}_scale") F32/BF16/F16
//                       [ceil(rows/block_rows)][ceil(cols/block_cols)]
// each value being code * the scale of its block (the "_inv" names the
// inverse of the quantizer's scale: it multiplies). Block sizes come from
// config.json's quantization_config.weight_block_size; without one the scale
// is a single value for the whole tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault.hpp"
#include "weights/safetensors_io/dtype.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

namespace zelmor {

// f32 value of an 8-bit code: e4m3fn (bias 7, no infinities, S.1111.111 is
// NaN) and e5m2 (bias 15, the upper byte of an IEEE half). Exact.
float fp8_e4m3_value(uint8_t code);
float fp8_e5m2_value(uint8_t code);

// The weight_block_size of an FP8 checkpoint; {0, 0}: one scale per tensor.
struct Fp8BlockSize {
  size_t rows = 0;
  size_t cols = 0;
  bool operator==(const Fp8BlockSize&) const = default;
};

bool is_fp8_dtype(Dtype d);

// The codes of `name` ([rows][cols], dtype F8_E4M3 or F8_E5M2) times their
// block scales, [rows][cols] f32. `scales` holds the f32 scales row-major.
// Errors name the tensor: a NaN (or infinite) code, a non-finite scale, a
// scale count that does not fit the blocks.
Result<std::vector<float>> dequantize_fp8_blocks(std::string_view name, Dtype dtype, std::span<const uint8_t> codes,
                                                 size_t rows, size_t cols, std::span<const float> scales,
                                                 Fp8BlockSize block);

// The 2-D FP8 tensor `name` with its scale tensor, read from the shards and
// decoded to f32 ([rows][cols], rows and cols from its shape).
struct DecodedMatrix {
  std::vector<float> values;
  size_t rows = 0;
  size_t cols = 0;
};
Result<DecodedMatrix> load_fp8_matrix(const std::string& name, const SafetensorsIndex& index, const OpenShards& shards,
                                      Fp8BlockSize block);

}  // namespace zelmor
