/*
 * Decodes FP8 block-scaled checkpoint tensors into f32. The two code decoders turn an 8-bit code
 * into its exact float, and value_table precomputes all 256 of them for one dtype.
 * dequantize_fp8_blocks validates the element count and scales before multiplying each code by its
 * block's scale. load_fp8_matrix ties these to the shards: it reads the 2-D code tensor, finds its
 * scale tensor under "_scale_inv" or else "_scale", and returns the decoded matrix with its shape.
 */
#include "weights/fp8_source.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "common/f16.hpp"

namespace zelmor {

float fp8_e4m3_value(uint8_t code) {
  const bool neg = code & 0x80;
  // Bit layout S.EEEE.MMM; e.g. code 0x38 has exp 7 and man 0, giving 8 * 2^-3 = 1.0.
  const int exp = (code >> 3) & 0xF, man = code & 0x7;
  float v;
  // Only all-ones exponent and mantissa is NaN; exp 15 with any other mantissa is a normal value,
  // up to (8 + 6) * 2^5 = 448.
  if (exp == 0xF && man == 0x7)
    v = std::numeric_limits<float>::quiet_NaN();
  else if (exp == 0)
    v = std::ldexp(static_cast<float>(man), -9);  // subnormal: man/8 * 2^-6
  else
    v = std::ldexp(static_cast<float>(8 + man), exp - 10);  // (1 + man/8) * 2^(exp-7)
  // The sign is applied last, so code 0x80 yields negative zero.
  return neg ? -v : v;
}

// An e5m2 byte is the high byte of an IEEE half with the low mantissa bits zero, so widening that
// half is exact, infinities and NaNs included.
float fp8_e5m2_value(uint8_t code) { return f16_to_f32(static_cast<uint16_t>(code) << 8); }

bool is_fp8_dtype(Dtype d) { return d == Dtype::F8_E4M3 || d == Dtype::F8_E5M2; }

namespace {

std::array<float, 256> value_table(Dtype dtype) {
  std::array<float, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = dtype == Dtype::F8_E4M3 ? fp8_e4m3_value(static_cast<uint8_t>(c)) : fp8_e5m2_value(static_cast<uint8_t>(c));
  return t;
}

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

}  // namespace

Result<std::vector<float>> dequantize_fp8_blocks(std::string_view name, Dtype dtype, std::span<const uint8_t> codes,
                                                 size_t rows, size_t cols, std::span<const float> scales,
                                                 Fp8BlockSize block) {
  if (!is_fp8_dtype(dtype)) return make_error("Failed to read {}: dtype {} is not FP8", name, dtype_name(dtype));
  size_t count = 0;
  // The product is checked for overflow so a huge shape cannot wrap to a count that matches a
  // small buffer.
  if (__builtin_mul_overflow(rows, cols, &count) || codes.size() != count)
    return make_error("Failed to read {}: {} bytes for {}x{}", name, codes.size(), rows, cols);
  // One scale for the whole tensor when the config gives no blocks.
  const size_t br = block.rows ? block.rows : std::max<size_t>(rows, 1);
  // The max with 1 keeps a zero-sized dimension from dividing by zero; such a tensor then needs
  // zero scales.
  const size_t bc = block.cols ? block.cols : std::max<size_t>(cols, 1);
  // E.g. 300x200 with 128x128 blocks needs ceil(300/128) = 3 by ceil(200/128) = 2, six scales.
  const size_t sr = ceil_div(rows, br), sc = ceil_div(cols, bc);
  if (scales.size() != sr * sc)
    return make_error("Failed to read {}: {} scales, expected {}x{} for blocks of {}x{}", name, scales.size(), sr, sc,
                      br, bc);
  // All scales are checked up front, so a non-finite one fails even if no code would use it; the
  // error gives its row and column in the scale grid.
  for (size_t i = 0; i < scales.size(); ++i)
    if (!std::isfinite(scales[i]))
      return make_error("Failed to read {}: scale {} of block ({}, {}) is not finite", name, scales[i], i / sc,
                        i % sc);
  // Building the table once turns each element's decode into a lookup.
  const std::array<float, 256> table = value_table(dtype);
  std::vector<float> out(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    // Row r uses scale row r / br; column c then takes entry c / bc of it, e.g. with 128x128
    // blocks element (130, 5) takes scale (1, 0).
    const float* srow = scales.data() + (r / br) * sc;
    const uint8_t* crow = codes.data() + r * cols;
    float* orow = out.data() + r * cols;
    for (size_t c = 0; c < cols; ++c) {
      const float v = table[crow[c]];
      // In e4m3 only the NaN code fails here, in e5m2 infinities too; the first such code aborts
      // the whole tensor.
      if (!std::isfinite(v))
        return make_error("Failed to read {}: FP8 code 0x{:02X} at ({}, {}) is not a finite number", name, crow[c], r,
                          c);
      orow[c] = v * srow[c / bc];
    }
  }
  return out;
}

namespace {

// The scale tensor of an FP8 weight, widened to f32.
Result<std::vector<float>> load_scales(const std::string& weight, const SafetensorsIndex& index,
                                       const OpenShards& shards) {
  // "_scale_inv" is preferred; "_scale" is tried only when the first is absent from the index.
  std::string name = weight + "_scale_inv";
  if (index.weight_map.find(name) == index.weight_map.end()) name = weight + "_scale";
  if (index.weight_map.find(name) == index.weight_map.end())
    return make_error("FP8 tensor {} has no scale ({}_scale_inv or {}_scale)", weight, weight, weight);
  return load_float_tensor_as_f32(name, index, shards);
}

}  // namespace

Result<DecodedMatrix> load_fp8_matrix(const std::string& name, const SafetensorsIndex& index, const OpenShards& shards,
                                      Fp8BlockSize block) {
  auto shard = shard_for_tensor(name, index, shards);
  if (!shard.ok()) return Error{shard.error()};
  const TensorInfo* info = (*shard)->find(name);
  if (!info) return make_error("Tensor not in shard: {}", name);
  // Only matrices are decoded; the shape gives rows and cols for the size checks in
  // dequantize_fp8_blocks.
  if (info->shape.size() != 2)
    return make_error("Failed to read {}: expected 2 dimensions, got {}", name, info->shape.size());
  // Codes are read as raw bytes; the dtype from the shard header is checked and chooses the
  // decoder later.
  auto codes = load_u8_tensor(name, index, shards);
  if (!codes.ok()) return Error{codes.error()};
  auto scales = load_scales(name, index, shards);
  if (!scales.ok()) return Error{scales.error()};
  DecodedMatrix m;
  m.rows = info->shape[0];
  m.cols = info->shape[1];
  auto values = dequantize_fp8_blocks(name, info->dtype, *codes, m.rows, m.cols, *scales, block);
  if (!values.ok()) return Error{values.error()};
  m.values = std::move(*values);
  return m;
}

}  // namespace zelmor
