// MXFP4 experts: dequantization against a plain reference, whole layers
// against matrices dequantized independently in numpy, and malformed layers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "common/bf16.hpp"
#include "safetensors_builder.hpp"
#include "test_support.hpp"
#include "kernel/matmul_transposed.hpp"
#include "kernel_test_support.hpp"
#include "moe/tiled_experts.hpp"
#include "weights/mxfp4.hpp"

namespace zelmor {
namespace {

using testing::ShardBuilder;
using testing::TempDir;

// Reference: the E2M1 table times 2^(s-127) by ldexp, s = 0 is zero, 255 infinity.
float reference_element(uint8_t code, uint8_t scale) {
  // Codes 0–7 are the positive E2M1 values and codes 8–15 repeat them with the sign bit set. Code
  // 8 is stored as +0.0, so the bitwise comparison below requires the dequantizer to give +0 for
  // it, not -0.
  static const float kValues[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, 0, -0.5, -1, -1.5, -2, -3, -4, -6};
  const float v = kValues[code];
  // Multiplying by zero keeps v's sign, so negative codes at scale 0 give -0.0, and the exact
  // comparison checks that sign too.
  if (scale == 0) return 0.0f * v;
  // Nonzero codes become ±infinity, while codes 0 and 8 give 0 × infinity, a NaN; that is why the
  // exhaustive test handles NaN separately.
  if (scale == 255) return v * INFINITY;
  // For scale 1..254 ldexp is exact: code 7 at scale 1 gives 6 × 2^-126, and code 3 at scale 129
  // gives 1.5 × 4 = 6.
  return std::ldexp(v, static_cast<int>(scale) - 127);
}

// Truncates an f32 to bf16 by keeping its top 16 bits. Every reference value has at most two
// significant bits, so the dropped half is zero and truncation loses nothing.
uint16_t bits_of(float f) {
  // memcpy reads the float's bits without a pointer cast, which would break strict aliasing.
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}

TEST(Mxfp4, DequantizeEdgeCases) {
  struct Case {
    uint8_t byte, scale;
    float lo, hi;  // elements 2k and 2k+1
  };
  // The low nibble gives element 2k and the high nibble element 2k+1. For 0x2F at scale 129 the
  // factor is 2^(129-127) = 4, so code 15 gives -6 × 4 = -24 and code 2 gives 1 × 4 = 4. For 0x07
  // at scale 1, code 7 gives 6 × 2^-126, still a normal float.
  const Case cases[] = {
      {0xF1, 127, 0.5f, -6.0f},  // codes 1 and 15 at factor 1
      {0x2F, 127, -6.0f, 1.0f},  // low nibble 15, high nibble 2
      {0x2F, 129, -24.0f, 4.0f},
      {0x77, 0, 0.0f, 0.0f},     // scale 0 zeroes the block
      {0x98, 127, 0.0f, -0.5f},  // code 8 is +0.0
      {0x07, 1, 6.0f * 0x1p-126f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "byte " << int(c.byte) << " scale " << int(c.scale));
    // Sixteen identical bytes form one 32-element block with its single scale, so every pair of
    // outputs must match the same lo and hi.
    std::vector<uint8_t> blocks(16, c.byte), scales{c.scale};
    // Called with one row of one block; the result holds 32 bf16 codes per block.
    auto out = dequantize_mxfp4_to_bf16(blocks, scales, 1, 1);
    ASSERT_EQ(out.size(), 32u);
    for (size_t k = 0; k < 16; ++k) {
      // Float equality treats +0 and -0 as equal, so zero signs are checked only by the exhaustive
      // test below.
      EXPECT_EQ(bf16_to_f32(out[2 * k]), c.lo);
      EXPECT_EQ(bf16_to_f32(out[2 * k + 1]), c.hi);
    }
  }
  // Byte 0x21 holds codes 1 and 2, both nonzero, so scale 255 must give infinities rather than the
  // NaN that 0 × infinity would give.
  std::vector<uint8_t> blocks(16, 0x21), scales{255};
  auto inf = dequantize_mxfp4_to_bf16(blocks, scales, 1, 1);
  EXPECT_TRUE(std::isinf(bf16_to_f32(inf[0])) && std::isinf(bf16_to_f32(inf[1])));
}

TEST(Mxfp4, DequantizeMatchesReferenceForEveryByteAndScale) {
  // 3 rows x 2 blocks per row; every byte value and every scale byte.
  for (int scale0 = 0; scale0 < 256; scale0 += 2) {
    // Each pass has six blocks: 96 packed bytes and 6 scales. Two blocks per row make the row
    // stride matter.
    const size_t rows = 3, bpr = 2;
    std::vector<uint8_t> blocks(rows * bpr * 16), scales(rows * bpr);
    // Adding scale0 shifts the byte pattern on each pass; the uint8_t cast wraps the sum modulo
    // 256.
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i * 7 + scale0);
    // Each pass covers scales scale0..scale0+5. At scale0 = 254 these wrap to 254, 255, 0, 1, 2,
    // 3, so scale 255 is reached although the loop steps by 2.
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<uint8_t>(scale0 + i);
    auto out = dequantize_mxfp4_to_bf16(blocks, scales, rows, bpr);
    ASSERT_EQ(out.size(), rows * bpr * 32);
    for (size_t r = 0; r < rows; ++r)
      for (size_t b = 0; b < bpr; ++b)
        for (size_t k = 0; k < 32; ++k) {
          // Element k of a block lives in byte k/2 of that block's 16 bytes: the low nibble for
          // even k, the high nibble for odd k.
          const uint8_t byte = blocks[(r * bpr + b) * 16 + k / 2];
          const uint8_t code = k % 2 == 0 ? byte & 0xF : byte >> 4;
          const float want = reference_element(code, scales[r * bpr + b]);
          // Output is row-major, with bpr × 32 values per row and the blocks in order within the
          // row.
          const uint16_t got = out[r * bpr * 32 + b * 32 + k];
          // Scale 255 with code 0 or 8 is a NaN; the test requires only that the result is a NaN,
          // not its bits.
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(bf16_to_f32(got)));
          } else {
            // Exact: the reference's f32 bits truncate to the same bf16.
            ASSERT_EQ(got, bits_of(want)) << "row " << r << " block " << b << " elem " << k << " scale "
                                          << int(scales[r * bpr + b]);
          }
        }
  }
}

// One row of two blocks needs 32 bytes and 2 scales. Being one byte or one scale short must throw
// Fault.
TEST(Mxfp4, DequantizeRejectsShortInput) {
  std::vector<uint8_t> blocks(31), scales(2);
  EXPECT_THROW((void)dequantize_mxfp4_to_bf16(blocks, scales, 1, 2), Fault);
  std::vector<uint8_t> blocks_ok(32), scales_short(1);
  EXPECT_THROW((void)dequantize_mxfp4_to_bf16(blocks_ok, scales_short, 1, 2), Fault);
}

// A two-layer MXFP4 model over three shards plus the numpy reference of every
// expert's gate, up and down matrices.
class Mxfp4Model : public ::testing::Test {
 protected:
  // Both sizes are multiples of 32: a gate or up row holds 2 blocks and a down row holds 3.
  static constexpr size_t kHidden = 64, kInter = 96, kExperts = 3;

  // Runs once for the suite. The Python fixture writes the model (three layers, layer 0 dense,
  // seed 7, three shards) and a separate file of every expert's dequantized bf16 matrices. A
  // nonzero exit fails the setup.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    ASSERT_EQ(testing::run_fixture_script(
                  "safetensors_files.py",
                  {"model", dir_->str("m"), "--format", "mxfp4", "--hidden", std::to_string(kHidden), "--inter",
                   std::to_string(kInter), "--experts", std::to_string(kExperts), "--layers", "3", "--dense", "1",
                   "--shards", "3", "--seed", "7", "--expected", dir_->str("expected.safetensors")}),
              0);
  }
  // Deleting the directory after all tests removes both generated outputs.
  static void TearDownTestSuite() { dir_.reset(); }

  // Each test rereads the index and maps each distinct shard once. Many tensors name the same
  // shard, hence the count check before opening.
  void SetUp() override {
    auto index = read_safetensors_index(dir_->str("m") + "/model.safetensors.index.json");
    ASSERT_TRUE(index.ok()) << index.error();
    index_ = std::move(*index);
    for (const auto& [name, shard] : index_.weight_map) {
      if (shards_.count(shard)) continue;
      auto st = MmapSafetensors::open(dir_->str("m") + "/" + shard);
      ASSERT_TRUE(st.ok()) << st.error().message();
      shards_.emplace(shard, std::move(*st));
    }
    auto expected = MmapSafetensors::open(dir_->str("expected.safetensors"));
    ASSERT_TRUE(expected.ok());
    expected_ = std::make_unique<MmapSafetensors>(std::move(*expected));
    // The config repeats the fixture's arguments; the loaders check the tensors against these
    // sizes.
    config_.hidden_size = kHidden;
    config_.moe_intermediate_size = kInter;
    config_.n_routed_experts = kExperts;
    config_.num_hidden_layers = 3;
    config_.first_k_dense_replace = 1;
  }

  // Looks up model.layers.{layer}.mlp.experts.{e}.{proj} in the reference file. A missing tensor
  // records a failure and yields an empty span, so the caller's size assertion stops the test.
  std::span<const uint16_t> expected(size_t layer, size_t e, const char* proj) const {
    auto v = expected_->tensor_as_slice<uint16_t>(fmt::format("model.layers.{}.mlp.experts.{}.{}", layer, e, proj));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::span<const uint16_t>();
  }

  // Static and inline, so the directory outlives each test and is shared by all of them.
  static inline std::unique_ptr<TempDir> dir_;
  SafetensorsIndex index_;
  OpenShards shards_;
  std::unique_ptr<MmapSafetensors> expected_;
  ModelConfig config_;
};

TEST_F(Mxfp4Model, LayerQuantizesTheDequantizedExpertsInt4AndInt8) {
  for (uint32_t bits : {4u, 8u}) {
    for (size_t layer : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "bits " << bits << " layer " << layer);
      // Layers 1 and 2 are the MoE layers; 32 is the group size used for requantization.
      auto experts = load_mxfp4_layer_experts(layer, "model", index_, shards_, config_, 32, bits);
      ASSERT_TRUE(experts.ok()) << experts.error();
      ASSERT_EQ(experts->size(), kExperts);
      for (size_t e = 0; e < kExperts; ++e) {
        const ExpertWeights& w = (*experts)[e];
        // Each entry pairs a loaded projection with its reference name and its rows × cols: gate
        // and up are kInter × kHidden, down is kHidden × kInter.
        const std::pair<const QuantWeight*, std::pair<const char*, std::pair<size_t, size_t>>> projs[] = {
            {&w.gate, {"gate", {kInter, kHidden}}}, {&w.up, {"up", {kInter, kHidden}}},
            {&w.down, {"down", {kHidden, kInter}}}};
        for (const auto& [q, what] : projs) {
          const auto& [proj, dims] = what;
          SCOPED_TRACE(::testing::Message() << "expert " << e << " " << proj);
          auto ref = expected(layer, e, proj);
          ASSERT_EQ(ref.size(), dims.first * dims.second);
          if (bits == 4) {
            // The loaded result must be bit-identical to quantizing the numpy reference at the
            // same group size, so the loader's dequantization has to match numpy's exactly.
            auto want = quantize_int4(ref, dims.first, dims.second, 32);
            ASSERT_TRUE(q->is_int4());
            EXPECT_EQ(q->as_int4().packed, want.packed);
            EXPECT_EQ(q->as_int4().scales, want.scales);
            // Rows and cols are checked on the INT4 path only.
            EXPECT_EQ(q->as_int4().rows, dims.first);
            EXPECT_EQ(q->as_int4().cols, dims.second);
          } else {
            auto want = quantize_int8(ref, dims.first, dims.second, 32);
            ASSERT_TRUE(q->is_int8());
            EXPECT_EQ(q->as_int8().packed, want.packed);
            EXPECT_EQ(q->as_int8().scales, want.scales);
          }
        }
      }
    }
  }
}

// Blocks kept: the MXFP4 kernels over each expert's w13 (gate rows, then up
// rows) and w2, plain and tiled, give the dot products of the dequantized
// matrices, each block's exact sum added with one rounding.
TEST_F(Mxfp4Model, LayerKeptNativeComputesTheDequantizedExperts) {
  // Loads layer 2 kept in MXFP4 form, at group size 32.
  auto experts = load_mxfp4_layer_native(2, "model", index_, shards_, config_, 32);
  ASSERT_TRUE(experts.ok()) << experts.error();
  ASSERT_EQ(experts->size(), kExperts);
  testing::Rng rng(11);
  for (size_t e = 0; e < kExperts; ++e) {
    // Moved out of the vector so the repack below can change it in place.
    UnifiedExpertWeights x = std::move((*experts)[e]);
    EXPECT_EQ(x.w13_bits, kMxfp4Bits);
    EXPECT_EQ(x.w2_bits, kMxfp4Bits);
    const ExpertByteSizes sizes = cpu_expert_byte_sizes(kHidden, kInter, 32, kMxfp4Bits);
    // Packed words count as 4 bytes and scales as 2 bytes; the total must equal the size the CPU
    // expert layout predicts.
    EXPECT_EQ(x.w13_packed.size() * 4 + x.w13_scales.size() * 2 + x.w2_packed.size() * 4 + x.w2_scales.size() * 2,
              sizes.total());
    // Three 64 × 96 matrices hold 18432 weights. At 4.25 bits each that is 78336 bits, or 9792
    // bytes.
    EXPECT_EQ(sizes.total() * 8, 3 * kHidden * kInter * 17 / 4);  // 4.25 bits per weight
    auto gate = expected(2, e, "gate"), up = expected(2, e, "up"), down = expected(2, e, "down");
    // Reference: rows of w, activation codes standing for themselves.
    auto reference = [](std::vector<std::span<const uint16_t>> rows, size_t k, const std::vector<int16_t>& act) {
      std::vector<float> out;
      for (auto w : rows) {
        float r = 0.0f;
        for (size_t b = 0; b < k / 32; ++b) {
          // A double holds a block's 32 products and their sum without rounding, since the block's
          // values share one scale.
          double block = 0;
          for (size_t i = 32 * b; i < 32 * b + 32; ++i) block += double(act[i]) * bf16_to_f32(w[i]);
          // The total is rounded to float once per block. Results are compared bit for bit, so the
          // kernels must add the blocks in this same order.
          r = static_cast<float>(double(r) + block);
        }
        out.push_back(r);
      }
      return out;
    };
    std::vector<std::span<const uint16_t>> w13_rows, w2_rows;
    // w13 stacks gate rows 0..95 and then up rows 96..191, matching the 2 × kInter outputs of one
    // kernel call.
    for (size_t j = 0; j < kInter; ++j) w13_rows.push_back(gate.subspan(j * kHidden, kHidden));
    for (size_t j = 0; j < kInter; ++j) w13_rows.push_back(up.subspan(j * kHidden, kHidden));
    // w2 is down: kHidden rows of kInter values each.
    for (size_t h = 0; h < kHidden; ++h) w2_rows.push_back(down.subspan(h * kInter, kInter));
    // The per-block activation scales passed below are all 1.0, so each code counts as its own
    // value.
    const std::vector<int16_t> a13 = rng.codes(kHidden), a2 = rng.codes(kInter);
    const std::vector<float> want13 = reference(w13_rows, kHidden, a13), want2 = reference(w2_rows, kInter, a2);
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "expert " << e << (tiled ? " tiled" : " plain"));
      // Repacking changes x in place, so the plain pass must run first; the false-then-true loop
      // order relies on this.
      if (tiled) repack_expert_to_tiled(x);
      std::vector<float> got13(2 * kInter), got2(kHidden);
      // Inner length kHidden, 2 × kInter outputs and group size 32. The vector of 1.0 has one
      // entry per 32-element block of the input.
      transposed_matmul_fn(kMxfp4Bits, false, tiled)(x.w13_packed, x.w13_scales, a13, std::vector<float>(kHidden / 32, 1.0f),
                                                     got13, kHidden, 2 * kInter, 32);
      // The down pass has inner length kInter over kHidden outputs.
      transposed_matmul_fn(kMxfp4Bits, true, tiled)(x.w2_packed, x.w2_scales, a2, std::vector<float>(kInter / 32, 1.0f),
                                                    got2, kInter, kHidden, 32);
      // same_bits demands identical float bits, not closeness.
      EXPECT_TRUE(testing::same_bits(want13, got13)) << "w13";
      EXPECT_TRUE(testing::same_bits(want2, got2)) << "w2";
    }
  }
}

TEST_F(Mxfp4Model, MissingLayerTensorsAndShards) {
  // Layer 0 is dense in the fixture, so the first tensor looked up, gate_up_proj_blocks, is
  // absent.
  auto missing = load_mxfp4_layer_experts(0, "model", index_, shards_, config_, 32, 4);  // dense layer
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Tensor not found: model.layers.0.mlp.experts.gate_up_proj_blocks");
  // With an empty shard map the index still names the shard, but that shard is not open. Only the
  // prefix is checked because the shard's full name comes from the fixture.
  OpenShards none;
  auto unloaded = load_mxfp4_layer_experts(1, "model", index_, none, config_, 32, 4);
  ASSERT_FALSE(unloaded.ok());
  EXPECT_EQ(unloaded.error().rfind("Shard not loaded: model-0000", 0), 0u) << unloaded.error();
}

TEST_F(Mxfp4Model, ConfigClaimingMoreThanTheTensorsHoldFails) {
  // Each config asks for more than layer 1's tensors hold.
  const std::pair<const char*, ModelConfig> cases[] = {
      {"more experts", [&] { auto c = config_; c.n_routed_experts = kExperts + 1; return c; }()},
      {"wider hidden", [&] { auto c = config_; c.hidden_size = kHidden * 2; return c; }()},
      {"overflowing sizes", [&] { auto c = config_; c.hidden_size = size_t{1} << 62; c.moe_intermediate_size = size_t{1} << 62; return c; }()},
  };
  for (const auto& [name, cfg] : cases) {
    SCOPED_TRACE(name);
    auto r = load_mxfp4_layer_experts(1, "model", index_, shards_, cfg, 32, 4);
    ASSERT_FALSE(r.ok());
    // Only the overflow case has hidden_size above 128. The product of 2^62 and 2^62 does not fit
    // in 64 bits, and the test expects the "are too large" message there. The other two cases
    // report the tensor's real U8 shape.
    const bool huge = cfg.hidden_size > kHidden * 2;
    EXPECT_NE(r.error().find(huge ? "are too large" : "model.layers.1.mlp.experts.gate_up_proj_blocks is U8 ["),
              std::string::npos)
        << r.error();
  }
  // 48 is 1.5 blocks of 32. The required multiple is 32 even though the group size passed is 16.
  auto odd = config_;
  odd.hidden_size = 48;
  auto r = load_mxfp4_layer_experts(1, "model", index_, shards_, odd, 16, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "MXFP4 layer 1: hidden_size 48 and intermediate_size 96 must be multiples of 32");
}

TEST(Mxfp4Layer, GateUpRowsInterleave) {
  // H = I = 32: one block per row. Every element of gate-up row r is 1.0 at
  // its own factor 2^(r-8), so each quantized row's scale names the source
  // row: gate row j must come from row 2j, up row j from row 2j+1.
  TempDir dir;
  // With H = I = 32, each row is one block of 16 bytes with one scale.
  const size_t H = 32, I = 32;
  // Byte 0x22 holds code 2 in both nibbles, which is 1.0 in the reference table.
  std::string gu_blocks(2 * I * 16, '\x22'), gu_scales(2 * I, '\0');
  // Scale 119 + r gives the factor 2^(119 + r - 127) = 2^(r - 8). r runs to 63, so the scales
  // reach 182.
  for (size_t r = 0; r < 2 * I; ++r) gu_scales[r] = static_cast<char>(119 + r);
  const std::string base = "m.layers.4.mlp.experts";
  // Blocks have shape [experts, rows, blocks per row, 16] and scales [experts, rows, blocks per
  // row], with one expert here. The down scales are 0x7f = 127, a factor of 1.
  ShardBuilder()
      .add(base + ".gate_up_proj_blocks", "U8", {1, 2 * I, 1, 16}, gu_blocks)
      .add(base + ".gate_up_proj_scales", "U8", {1, 2 * I, 1}, gu_scales)
      .add(base + ".down_proj_blocks", "U8", {1, H, 1, 16}, std::string(H * 16, '\x22'))
      .add(base + ".down_proj_scales", "U8", {1, H, 1}, std::string(H, '\x7f'))
      .write(dir.path() / "s.safetensors");
  auto st = MmapSafetensors::open(dir.str("s.safetensors"));
  ASSERT_TRUE(st.ok());
  OpenShards shards;
  shards.emplace("s.safetensors", std::move(*st));
  // The index is built by hand and names the one shard for all four tensors.
  SafetensorsIndex index;
  for (const char* t : {".gate_up_proj_blocks", ".gate_up_proj_scales", ".down_proj_blocks", ".down_proj_scales"})
    index.weight_map[base + t] = "s.safetensors";
  ModelConfig config;
  config.hidden_size = H;
  config.moe_intermediate_size = I;
  config.n_routed_experts = 1;

  // Loads as INT4 at group size 32.
  auto experts = load_mxfp4_layer_experts(4, "m", index, shards, config, 32, 4);
  ASSERT_TRUE(experts.ok()) << experts.error();
  const auto& gate = (*experts)[0].gate.as_int4();
  const auto& up = (*experts)[0].up.as_int4();
  const auto& down = (*experts)[0].down.as_int4();
  ASSERT_EQ(gate.scales.size(), I);
  for (size_t j = 0; j < I; ++j) {
    // The expected INT4 scale is the row's value divided by 7. For j = 4, gate row 4 must carry
    // 2^0 / 7 from gate-up row 8, and up row 4 must carry 2^1 / 7 from row 9.
    EXPECT_EQ(gate.scales[j], f32_to_bf16(std::ldexp(1.0f, static_cast<int>(2 * j) - 8) / 7.0f)) << j;
    EXPECT_EQ(up.scales[j], f32_to_bf16(std::ldexp(1.0f, static_cast<int>(2 * j + 1) - 8) / 7.0f)) << j;
  }
  // Down rows are all 1.0 at scale 127, so every scale is 1/7.
  for (uint16_t sc : down.scales) EXPECT_EQ(sc, f32_to_bf16(1.0f / 7.0f));
}

// Tensors of the right byte count in the wrong shape or type, and a NaN
// scale, are refused naming the tensor, on every path (INT4, INT8, native).
TEST(Mxfp4Layer, ExactShapesTypesAndFiniteScales) {
  const size_t H = 64, I = 32, E = 2;
  const std::string base = "m.layers.1.mlp.experts";
  struct Tensor {
    std::string dtype;
    std::vector<size_t> shape;
    std::string bytes;
  };
  // Byte 0x21 holds codes 1 and 2 and scale 0x7f is a factor of 1, so the valid layer is finite.
  // Each call builds a fresh map for one case to alter.
  auto good = [&] {
    return std::map<std::string, Tensor>{
        {".gate_up_proj_blocks", {"U8", {E, 2 * I, H / 32, 16}, std::string(E * 2 * I * H / 2, '\x21')}},
        {".gate_up_proj_scales", {"U8", {E, 2 * I, H / 32}, std::string(E * 2 * I * H / 32, '\x7f')}},
        {".down_proj_blocks", {"U8", {E, H, I / 32, 16}, std::string(E * H * I / 2, '\x21')}},
        {".down_proj_scales", {"U8", {E, H, I / 32}, std::string(E * H * I / 32, '\x7f')}}};
  };
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Tensor>&)> change;
    std::string error;  // empty: loads
  };
  // In the NaN case, the offset H × I / 32 + 5 = 69 is used. Expert 1's down scales start at 64
  // (64 rows × 1 block), so 69 is its row 5, block 0.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"scales transposed", [&](auto& t) { t[".gate_up_proj_scales"].shape = {E, H / 32, 2 * I}; },
       "MXFP4 tensor m.layers.1.mlp.experts.gate_up_proj_scales is U8 [2, 2, 64], expected U8 [2, 64, 2]"},
      {"blocks as float32",
       [&](auto& t) {
         // F32 with a last dimension of 4 keeps the byte count (4 × 4 = 16 bytes per block), so
         // only the dtype and shape check catches it.
         t[".down_proj_blocks"].dtype = "F32";
         t[".down_proj_blocks"].shape = {E, H, I / 32, 4};
       },
       "MXFP4 tensor m.layers.1.mlp.experts.down_proj_blocks is F32 [2, 64, 1, 4], expected U8 [2, 64, 1, 16]"},
      {"down blocks in the gate_up shape",
       [&](auto& t) {
         // The copy has shape [2, 64, 2, 16]. Its rows match down's because 2 × I = H, so only the
         // blocks-per-row dimension differs.
         t[".down_proj_blocks"] = t[".gate_up_proj_blocks"];
         t[".down_proj_scales"] = t[".gate_up_proj_scales"];
       },
       "MXFP4 tensor m.layers.1.mlp.experts.down_proj_blocks is U8 [2, 64, 2, 16], expected U8 [2, 64, 1, 16]"},
      {"NaN scale",
       [&](auto& t) { t[".down_proj_scales"].bytes[H * I / 32 + 5] = '\xff'; },
       "MXFP4 tensor m.layers.1.mlp.experts.down_proj_scales has a NaN scale (0xFF) in expert 1, row 5, block 0"},
  };
  // Each case rebuilds the shard in a fresh directory from a fresh copy of the valid tensors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto tensors = good();
    c.change(tensors);
    ShardBuilder shard;
    SafetensorsIndex index;
    for (const auto& [suffix, t] : tensors) {
      shard.add(base + suffix, t.dtype, t.shape, t.bytes);
      index.weight_map[base + suffix] = "s.safetensors";
    }
    shard.write(dir.path() / "s.safetensors");
    auto st = MmapSafetensors::open(dir.str("s.safetensors"));
    ASSERT_TRUE(st.ok());
    OpenShards shards;
    shards.emplace("s.safetensors", std::move(*st));
    ModelConfig config;
    config.hidden_size = H;
    config.moe_intermediate_size = I;
    config.n_routed_experts = E;
    // All three loading paths run on the same files. Each must return exactly the case's error, or
    // succeed when that error is empty.
    std::vector<std::string> errors;
    for (uint32_t bits : {4u, 8u}) {
      auto r = load_mxfp4_layer_experts(1, "m", index, shards, config, 32, bits);
      errors.push_back(r.ok() ? "" : r.error());
    }
    auto native = load_mxfp4_layer_native(1, "m", index, shards, config, 32);
    errors.push_back(native.ok() ? "" : native.error());
    for (const std::string& e : errors) EXPECT_EQ(e, c.error);
  }
}

}  // namespace
}  // namespace zelmor
