// FP8 block-scaled weights: every code's value, block scales, the refusals
// that name the tensor, and what config.json's quantization_config selects.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "weights/checkpoint_format.hpp"
#include "weights/fp8_source.hpp"

namespace zelmor {
namespace {

// e4m3fn from its fields straight into an f32 bit pattern.
float e4m3_reference(uint8_t c) {
  // The sign goes to bit 31. A 4-bit exponent with bias 7 becomes exp-7+127, and the 3 mantissa
  // bits go to the top of the f32 mantissa at bit 20. Subnormals are man/512, that is 0.man*2^-6.
  // 0x38 has exp 7 and man 0, which gives 1.0.
  const uint32_t sign = (c & 0x80u) << 24, exp = (c >> 3) & 0xF, man = c & 0x7;
  if (exp == 0) return (sign ? -1.0f : 1.0f) * static_cast<float>(man) / 512.0f;
  return std::bit_cast<float>(sign | ((exp - 7 + 127) << 23) | (man << 20));
}

TEST(Fp8Codes, AllE4m3CodesAreExact) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    // Only 0x7F and 0xFF are NaN. Every other code, including exponent 15, is expected to be
    // finite, since this form has no infinity.
    if ((c & 0x7F) == 0x7F) {
      EXPECT_TRUE(std::isnan(fp8_e4m3_value(code))) << c;
      continue;
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(fp8_e4m3_value(code)), std::bit_cast<uint32_t>(e4m3_reference(code))) << c;
  }
  // 0x7E has exp 15 and man 6, so its value is 1.75*2^8 = 448.
  EXPECT_EQ(fp8_e4m3_value(0x7E), 448.0f);
  EXPECT_EQ(fp8_e4m3_value(0xFE), -448.0f);
  EXPECT_EQ(fp8_e4m3_value(0x38), 1.0f);
  EXPECT_EQ(fp8_e4m3_value(0x01), std::ldexp(1.0f, -9));
  EXPECT_EQ(fp8_e4m3_value(0x08), std::ldexp(1.0f, -6));
  EXPECT_EQ(std::bit_cast<uint32_t>(fp8_e4m3_value(0x80)), 0x80000000u);  // -0
}

TEST(Fp8Codes, E5m2IsTheUpperByteOfAHalf) {
  // An e5m2 code equals the half whose upper byte it is: 0x3C becomes 0x3C00 = 1.0, 0x7B becomes
  // 0x7B00 = 1.75*2^15 = 57344, and 0x01 becomes 0x0100 = 256*2^-24 = 2^-16.
  EXPECT_EQ(fp8_e5m2_value(0x3C), 1.0f);
  EXPECT_EQ(fp8_e5m2_value(0x7B), 57344.0f);
  EXPECT_EQ(fp8_e5m2_value(0x01), std::ldexp(1.0f, -16));
  EXPECT_EQ(fp8_e5m2_value(0xC0), -2.0f);
  EXPECT_TRUE(std::isinf(fp8_e5m2_value(0x7C)));
  EXPECT_TRUE(std::isnan(fp8_e5m2_value(0x7D)));
}

TEST(Fp8Blocks, EachValueTakesTheScaleOfItsBlock) {
  // 3x5 in blocks of 2x2: scales 2x3, the last block row and column partial.
  const size_t rows = 3, cols = 5;
  std::vector<uint8_t> codes(rows * cols);
  // 0x30 is 0.5, and the largest code is 0x30+3*14 = 0x5A, so every code is finite.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(0x30 + 3 * i);  // 0.5 and up
  const std::vector<float> scales = {1.0f, 2.0f, 4.0f, 0.5f, 0.25f, 3.0f};
  auto out = dequantize_fp8_blocks("w", Dtype::F8_E4M3, codes, rows, cols, scales, {2, 2});
  ASSERT_TRUE(out.ok()) << out.error();
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      EXPECT_EQ((*out)[r * cols + c], fp8_e4m3_value(codes[r * cols + c]) * scales[(r / 2) * 3 + c / 2]) << r << c;

  // No block size: one scale for the tensor; {1, 0}: one per row.
  auto whole = dequantize_fp8_blocks("w", Dtype::F8_E5M2, codes, rows, cols, std::vector<float>{2.0f}, {});
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ((*whole)[7], fp8_e5m2_value(codes[7]) * 2.0f);
  // With {1, 0} each row gets its own scale: row 2 takes 3.0.
  auto per_row = dequantize_fp8_blocks("w", Dtype::F8_E4M3, codes, rows, cols, std::vector<float>{1, 2, 3}, {1, 0});
  ASSERT_TRUE(per_row.ok()) << per_row.error();
  EXPECT_EQ((*per_row)[2 * cols + 4], fp8_e4m3_value(codes[2 * cols + 4]) * 3.0f);
}

TEST(Fp8Blocks, RefusalsNameTheTensor) {
  // A 2x2 tensor of 0x38 (1.0). Each case replaces only element 2, which is row 1, column 0, and
  // so every message names (1, 0).
  std::vector<uint8_t> codes(4, 0x38);
  const std::vector<float> one = {1.0f};
  struct Case {
    const char* what;
    Dtype dtype;
    uint8_t code;
    std::vector<float> scales;
    const char* message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"e4m3 NaN", Dtype::F8_E4M3, 0x7F, one, "Failed to read L.w: FP8 code 0x7F at (1, 0) is not a finite number"},
      {"e4m3 negative NaN", Dtype::F8_E4M3, 0xFF, one, "FP8 code 0xFF at (1, 0)"},
      {"e5m2 infinity", Dtype::F8_E5M2, 0x7C, one, "FP8 code 0x7C at (1, 0)"},
      {"scale count", Dtype::F8_E4M3, 0x38, {1.0f, 2.0f}, "Failed to read L.w: 2 scales, expected 1x1"},
      {"infinite scale", Dtype::F8_E4M3, 0x38, {inf}, "Failed to read L.w: scale inf of block (0, 0) is not finite"},
      {"not fp8", Dtype::BF16, 0x38, one, "dtype BF16 is not FP8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> x = codes;
    x[2] = c.code;
    // The tensor name "L.w" must appear in each message, so a refusal can be traced to its tensor.
    auto out = dequantize_fp8_blocks("L.w", c.dtype, x, 2, 2, c.scales, {});
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().find(c.message), std::string::npos) << out.error();
  }
}

TEST(CheckpointFormat, ReadsQuantizationConfig) {
  using nlohmann::json;
  // The block size is read from weight_block_size as [rows, cols].
  auto fp8 = checkpoint_format_from_json(json::parse(
      R"({"model_type": "deepseek_v3", "quantization_config": {"quant_method": "fp8", "fmt": "e4m3",
          "weight_block_size": [128, 64]}})"));
  ASSERT_TRUE(fp8.ok()) << fp8.error();
  EXPECT_TRUE(fp8->fp8);
  EXPECT_EQ(fp8->fp8_block, (Fp8BlockSize{128, 64}));
  EXPECT_FALSE(fp8->fused_interleaved);

  // A quantization_config nested under text_config is also found. For this gpt_oss config the
  // result is expected to be interleaved as well as FP8, with the default block size.
  auto wrapped = checkpoint_format_from_json(
      json::parse(R"({"model_type": "gpt_oss", "text_config": {"quantization_config": {"quant_method": "fp8"}}})"));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error();
  EXPECT_TRUE(wrapped->fp8 && wrapped->fused_interleaved);
  EXPECT_EQ(wrapped->fp8_block, Fp8BlockSize{});

  // compressed-tensors with the float-quantized format and the channel strategy selects FP8 with
  // {1, 0}, one scale per row, as in the per_row case above.
  auto channel = checkpoint_format_from_json(json::parse(
      R"({"quantization_config": {"quant_method": "compressed-tensors", "format": "float-quantized",
          "config_groups": {"group_0": {"weights": {"num_bits": 8, "type": "float", "strategy": "channel"}}}}})"));
  ASSERT_TRUE(channel.ok()) << channel.error();
  EXPECT_TRUE(channel->fp8);
  EXPECT_EQ(channel->fp8_block, (Fp8BlockSize{1, 0}));

  // The JSON is left open after "strategy" so that each tail supplies group_size and symmetric and
  // closes the braces.
  const std::string pack = R"({"quantization_config": {"quant_method": "compressed-tensors", "format": "pack-quantized",
      "config_groups": {"group_0": {"weights": {"num_bits": 4, "type": "int", "strategy": "group", )";
  auto int4 = checkpoint_format_from_json(json::parse(pack + R"("group_size": 32, "symmetric": true}}}}})"));
  ASSERT_TRUE(int4.ok()) << int4.error();
  EXPECT_TRUE(int4->pack_quantized);
  EXPECT_EQ(int4->pack_group_size, 32u);

  struct Refused {
    std::string tail;
    const char* message;
  };
  // Zero points are refused, and so is group 128 where group 32 is accepted. Each message names
  // the config group.
  const Refused refused[] = {
      {R"("group_size": 32, "symmetric": false}}}}})", "group_0: asymmetric INT4 weights (zero points)"},
      {R"("group_size": 128, "symmetric": true}}}}})", "group_0: INT4 weights grouped group by 128"},
  };
  for (const auto& r : refused) {
    auto out = checkpoint_format_from_json(json::parse(pack + r.tail));
    ASSERT_FALSE(out.ok()) << r.tail;
    EXPECT_NE(out.error().find(r.message), std::string::npos) << out.error();
  }
  // A block size with one entry instead of two is refused with the exact text below.
  auto bad_block = checkpoint_format_from_json(
      json::parse(R"({"quantization_config": {"quant_method": "fp8", "weight_block_size": [128]}})"));
  ASSERT_FALSE(bad_block.ok());
  EXPECT_EQ(bad_block.error(), "quantization_config weight_block_size must be [rows, cols], got [128]");

  // Other methods (MXFP4, the plugin's own) are not this reader's business.
  auto other = checkpoint_format_from_json(json::parse(R"({"quantization_config": {"quant_method": "mxfp4"}})"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->fp8 || other->pack_quantized);
}

}  // namespace
}  // namespace zelmor
