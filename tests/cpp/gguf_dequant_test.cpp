// Block dequantization: every decoder table (plain, AVX2, the dispatched one)
// against per-element reference formulas, bit for bit on random bytes, plus
// the length rules, the error texts and the gguf package's own decoding.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/f16.hpp"
#include "gguf/dequant.hpp"
#include "gguf/dequant_blocks.hpp"
#include "gguf/gguf_file.hpp"
#include "numa/worker_pool.hpp"
#include "test_support.hpp"

namespace zelmor {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float half(const uint8_t* p) { return f16_to_f32(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

// ---- Reference formulas: element j of one block ----

float ref_f16(const uint8_t* b, int) { return half(b); }

float ref_bf16(const uint8_t* b, int) {
  const uint32_t u = static_cast<uint32_t>(b[0] | (b[1] << 8)) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

float ref_q4_0(const uint8_t* b, int j) {
  const uint8_t* qs = b + 2;
  const int q = j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4);
  return static_cast<float>(q - 8) * half(b);
}

float ref_q5_0(const uint8_t* b, int j) {
  const uint32_t qh = b[2] | (b[3] << 8) | (b[4] << 16) | (static_cast<uint32_t>(b[5]) << 24);
  const uint8_t* qs = b + 6;
  const int low = j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4);
  const int fifth = (qh >> j) & 1;
  return static_cast<float>((low | (fifth * 16)) - 16) * half(b);
}

float ref_q8_0(const uint8_t* b, int j) { return static_cast<float>(static_cast<int8_t>(b[2 + j])) * half(b); }

void ref_scale_min(const uint8_t* k, int s, int& sc, int& m) {
  if (s < 4) {
    sc = k[s] & 63;
    m = k[s + 4] & 63;
  } else {
    sc = (k[s + 4] & 15) | ((k[s - 4] >> 6) << 4);
    m = (k[s + 4] >> 4) | ((k[s] >> 6) << 4);
  }
}

template <bool kFive>
float ref_qk(const uint8_t* b, int j) {
  const int p = j / 64, hi = (j % 64) / 32, l = j % 32;
  const int s = 2 * p + hi;
  int sc, m;
  ref_scale_min(b + 4, s, sc, m);
  const float dd = half(b) * static_cast<float>(sc);
  const float mm = half(b + 2) * static_cast<float>(m);
  const uint8_t qbyte = b[(kFive ? 48 : 16) + 32 * p + l];
  int q = hi ? (qbyte >> 4) : (qbyte & 15);
  if (kFive) q += 16 * ((b[16 + l] >> s) & 1);
  const float v = dd * static_cast<float>(q) - mm;
  return std::isnan(v) ? std::bit_cast<float>(0x7FC00000u) : v;  // one NaN on every ISA
}

float ref_q6_k(const uint8_t* b, int j) {
  const int h = j / 128, r = j % 128, k = r / 32, l = r % 32;
  const uint8_t* ql = b + 64 * h;
  const uint8_t qh = b[128 + 32 * h + l];
  const int lowbits = k % 2 == 0 ? ql[l] : ql[l + 32];
  const int nib = k < 2 ? (lowbits & 15) : (lowbits >> 4);
  const int q = (nib | (((qh >> (2 * k)) & 3) << 4)) - 32;
  const int8_t sc = static_cast<int8_t>(b[192 + 8 * h + l / 16 + 2 * k]);
  return (static_cast<float>(sc) * half(b + 208)) * static_cast<float>(q);
}

using RefFn = float (*)(const uint8_t*, int);
using DequantFn = Result<std::vector<float>> (*)(ByteView, uint64_t);

struct TypeCase {
  GgmlType type;
  const char* name;
  int block_elems;
  int block_bytes;
  RefFn ref;
  BlockDecoder DequantKernels::*kernel;
  DequantFn fn;
};

const TypeCase kCases[] = {
    {GgmlType::F16, "F16", 1, 2, ref_f16, &DequantKernels::f16, dequant_f16},
    {GgmlType::BF16, "BF16", 1, 2, ref_bf16, &DequantKernels::bf16, dequant_bf16},
    {GgmlType::Q4_0, "Q4_0", 32, 18, ref_q4_0, &DequantKernels::q4_0, dequant_q4_0},
    {GgmlType::Q5_0, "Q5_0", 32, 22, ref_q5_0, &DequantKernels::q5_0, dequant_q5_0},
    {GgmlType::Q8_0, "Q8_0", 32, 34, ref_q8_0, &DequantKernels::q8_0, dequant_q8_0},
    {GgmlType::Q4_K, "Q4_K", 256, 144, ref_qk<false>, &DequantKernels::q4_k, dequant_q4_k},
    {GgmlType::Q5_K, "Q5_K", 256, 176, ref_qk<true>, &DequantKernels::q5_k, dequant_q5_k},
    {GgmlType::Q6_K, "Q6_K", 256, 210, ref_q6_k, &DequantKernels::q6_k, dequant_q6_k},
};

std::vector<float> reference(const TypeCase& c, const uint8_t* data, size_t blocks) {
  std::vector<float> out(blocks * c.block_elems);
  for (size_t b = 0; b < blocks; ++b) {
    for (int j = 0; j < c.block_elems; ++j) out[b * c.block_elems + j] = c.ref(data + b * c.block_bytes, j);
  }
  return out;
}

// Random bytes; half the blocks get a tame scale so values are mostly finite,
// the rest keep whatever the bytes say (Inf, NaN, subnormal scales included).
Bytes random_blocks(const TypeCase& c, size_t blocks, std::mt19937& rng) {
  Bytes data(blocks * c.block_bytes + 1);  // +1: decoded from offset 1, unaligned
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  for (size_t b = 0; b < blocks; b += 2) {
    uint8_t* blk = data.data() + 1 + b * c.block_bytes;
    const int d_at = c.type == GgmlType::Q6_K ? 208 : 0;
    if (c.block_elems > 1) blk[d_at + 1] = static_cast<uint8_t>(0x20 + (blk[d_at + 1] & 0x0F));  // |d| ~ 2^-7
  }
  return data;
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << what << " index " << i << " got " << got[i] << " want " << want[i];
  }
}

TEST(GgufDequant, EveryDecoderTableMatchesReferenceBitForBit) {
  std::mt19937 rng(42);
  for (const TypeCase& c : kCases) {
    for (size_t blocks : {1, 2, 3, 7, 9, 33}) {
      const Bytes data = random_blocks(c, blocks, rng);
      const uint8_t* src = data.data() + 1;
      const std::vector<float> want = reference(c, src, blocks);
      const std::string tag = std::string(c.name) + " blocks=" + std::to_string(blocks);

      std::vector<float> got(want.size());
      (dequant_kernels_scalar().*c.kernel)(src, got.data(), blocks);
      expect_same_bits(got, want, "scalar " + tag);
      if (dequant_kernels_avx2_usable()) {
        std::fill(got.begin(), got.end(), -1.0f);
        (dequant_kernels_avx2().*c.kernel)(src, got.data(), blocks);
        expect_same_bits(got, want, "avx2 " + tag);
      }
      auto r = c.fn(ByteView(src, blocks * c.block_bytes), blocks * c.block_elems);
      ASSERT_TRUE(r.ok()) << r.error();
      expect_same_bits(*r, want, "dequant " + tag);
      auto d = dequantize_raw_data(c.type, ByteView(src, blocks * c.block_bytes), blocks * c.block_elems);
      ASSERT_TRUE(d.ok()) << d.error();
      expect_same_bits(*d, want, "dispatch " + tag);
    }
  }
}

TEST(GgufDequant, ShortInputFailsWithBothByteCounts) {
  for (const TypeCase& c : kCases) {
    const size_t needed = 2 * static_cast<size_t>(c.block_bytes);
    const Bytes data(needed - 1);
    const uint64_t n = 2 * static_cast<uint64_t>(c.block_elems);
    const std::string want = std::string(c.name) + " data too short: " + std::to_string(needed - 1) + " < " +
                             std::to_string(needed);
    auto r = c.fn(ByteView(data), n);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), want);
    auto d = dequantize_raw_data(c.type, ByteView(data), n);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), want);
  }
  auto f = dequant_f32(ByteView(Bytes(7)), 2);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "F32 data too short: 7 < 8");
  // A count whose byte need overflows 64 bits is still just "too short".
  auto big = dequant_f32(ByteView(Bytes(8)), 1ull << 62);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "F32 data too short: 8 < 18446744073709551616");
}

TEST(GgufDequant, OnlyWholeBlocksAreDecodedAndTheTailStaysZero) {
  // Q4_0, n = 40: one block (18 bytes) decoded, values 32..39 stay 0.
  Bytes q4(18, 0x99);
  q4[0] = 0x00;
  q4[1] = 0x3C;  // d = 1
  auto r = dequant_q4_0(ByteView(q4), 40);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 40u);
  for (int j = 0; j < 32; ++j) EXPECT_EQ((*r)[j], 1.0f) << j;
  for (int j = 32; j < 40; ++j) EXPECT_EQ((*r)[j], 0.0f) << j;

  // Q4_K, n = 255: no whole block, no input needed.
  auto k = dequant_q4_k(ByteView(), 255);
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(*k, std::vector<float>(255, 0.0f));

  // Extra bytes past the needed length are ignored.
  Bytes f32(12);
  const float vals[3] = {1.5f, -2.0f, 99.0f};
  std::memcpy(f32.data(), vals, 12);
  auto f = dequant_f32(ByteView(f32), 2);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, (std::vector<float>{1.5f, -2.0f}));
}

TEST(GgufDequant, DocumentedValues) {
  auto f16 = dequant_f16(ByteView(Bytes{0x00, 0x3C, 0x00, 0x7C, 0x01, 0x00, 0x00, 0xFE}), 4);
  ASSERT_TRUE(f16.ok());
  EXPECT_EQ((*f16)[0], 1.0f);
  EXPECT_TRUE(std::isinf((*f16)[1]) && (*f16)[1] > 0);
  EXPECT_EQ((*f16)[2], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isnan((*f16)[3]));

  auto bf = dequant_bf16(ByteView(Bytes{0x80, 0x3F}), 1);
  ASSERT_TRUE(bf.ok());
  EXPECT_EQ((*bf)[0], 1.0f);

  Bytes q8(34, 0);
  q8[0] = 0x00;
  q8[1] = 0x38;  // d = 0.5
  q8[2] = 0x80;  // -128
  auto r8 = dequant_q8_0(ByteView(q8), 32);
  ASSERT_TRUE(r8.ok());
  EXPECT_EQ((*r8)[0], -64.0f);

  // Q5_0: all bits set gives 15*d everywhere, all clear gives -16*d.
  for (const auto& [fill, want] : {std::pair<uint8_t, float>{0xFF, 15.0f * 0.25f}, {0x00, -16.0f * 0.25f}}) {
    Bytes q5(22, fill);
    q5[0] = 0x00;
    q5[1] = 0x34;  // d = 0.25
    auto r5 = dequant_q5_0(ByteView(q5), 32);
    ASSERT_TRUE(r5.ok());
    for (int j = 0; j < 32; ++j) EXPECT_EQ((*r5)[j], want) << "fill " << int(fill) << " j " << j;
  }
}

TEST(GgufDequant, KQuantScaleSelection) {
  // Q4_K sub-block 5 (elements 160..191): scale from k[9]&15 with the top bits
  // of k[1], minimum from k[9]>>4 with the top bits of k[5].
  Bytes q4k(144, 0);
  q4k[1] = 0x3C;  // d = 1
  q4k[3] = 0x3C;  // dmin = 1
  uint8_t* k = q4k.data() + 4;
  k[9] = 0x73;          // sc low 3, m low 7
  k[1] = 0x80;          // sc high bits 2 -> sc = 3 | 32 = 35
  k[5] = 0x40;          // m high bits 1 -> m = 7 | 16 = 23
  for (int l = 0; l < 32; ++l) q4k[16 + 64 + l] = 0x20;  // pair 2: high nibble 2 for sub-block 5
  auto r = dequant_q4_k(ByteView(q4k), 256);
  ASSERT_TRUE(r.ok());
  for (int j = 160; j < 192; ++j) EXPECT_EQ((*r)[j], 35.0f * 2.0f - 23.0f) << j;

  // Q6_K: each run of 16 outputs has its own signed scale.
  Bytes q6(210, 0);
  for (int s = 0; s < 16; ++s) q6[192 + s] = static_cast<uint8_t>(static_cast<int8_t>(s % 2 ? -(s + 1) : s + 1));
  q6[209] = 0x3C;  // d = 1; every q = -32
  auto r6 = dequant_q6_k(ByteView(q6), 256);
  ASSERT_TRUE(r6.ok());
  auto scale_at = [](int j) {
    const int h = j / 128, r = j % 128;
    const int s = 8 * h + (r % 32) / 16 + 2 * (r / 32);
    return static_cast<float>(s % 2 ? -(s + 1) : s + 1);
  };
  for (int j : {0, 15, 16, 31, 32, 47, 128, 143, 255}) EXPECT_EQ((*r6)[j], scale_at(j) * -32.0f) << j;
  EXPECT_EQ((*r6)[0], 1.0f * -32.0f);    // scales[0]
  EXPECT_EQ((*r6)[16], -2.0f * -32.0f);  // scales[1]
  EXPECT_EQ((*r6)[32], 3.0f * -32.0f);   // scales[2]
  EXPECT_EQ((*r6)[128], 9.0f * -32.0f);  // scales[8]
}

TEST(GgufDequant, UndecodedTypesFailByName) {
  const Bytes data(4096);
  for (GgmlType t : {GgmlType::Q4_1, GgmlType::Q5_1, GgmlType::Q8_1, GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q8_K}) {
    auto r = dequantize_raw_data(t, ByteView(data), 256);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Dequantization not implemented for " + std::string(ggml_type_name(t)));
  }
}

// The gguf package's own decoding of the same bytes, written beside the file.
TEST(GgufDequant, MatchesTheGgufPackageOnItsOwnFiles) {
  testing::TempDir dir;
  ASSERT_EQ(testing::run_fixture_script("gguf_files.py", {"dequant", dir.str()}), 0);
  auto file = GgufFile::open(dir.str("dequant.gguf"));
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_EQ(file->tensors().size(), 12u);
  // Read-only after open: tensors decode on the pool at once, as the cache builder does.
  const auto& names = file->tensor_names();
  std::vector<std::vector<float>> parallel(names.size());
  pool::for_each_index(names.size(), [&](size_t i) {
    auto r = file->dequantize_tensor(file->tensors().at(names[i]));
    if (r.ok()) parallel[i] = std::move(*r);
  });
  for (size_t i = 0; i < names.size(); ++i) {
    const auto seq = file->dequantize_tensor(file->tensors().at(names[i]));
    ASSERT_TRUE(seq.ok());
    ASSERT_EQ(parallel[i].size(), seq->size()) << names[i];
    ASSERT_EQ(std::memcmp(parallel[i].data(), seq->data(), seq->size() * 4), 0) << names[i];
  }
  for (const std::string& name : file->tensor_names()) {
    const GgufTensorInfo& info = file->tensors().at(name);
    auto got = file->dequantize_tensor(info);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error();
    const std::string raw = testing::read_file(dir.path() / (name + ".f32"));
    ASSERT_EQ(raw.size(), got->size() * 4) << name;
    for (size_t i = 0; i < got->size(); ++i) {
      float want;
      std::memcpy(&want, raw.data() + 4 * i, 4);
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan((*got)[i])) << name << " index " << i;
      } else {
        ASSERT_EQ(bits_of((*got)[i]), bits_of(want)) << name << " index " << i << " got " << (*got)[i] << " want " << want;
      }
    }
  }
}

}  // namespace
}  // namespace zelmor

namespace zelmor {
namespace {

// Blocks whose scales are NaN or infinite: every decoder table must give the
// same bits, whichever NaN the arithmetic happens to propagate.
TEST(GgufDequant, NonFiniteScalesDecodeIdenticallyOnEveryIsa) {
  if (!dequant_kernels_avx2_usable()) GTEST_FAIL() << "this machine has no AVX2 + F16C";
  const uint16_t specials[] = {0x7E00, 0xFE00, 0x7C01, 0xFC01, 0x7C00, 0xFC00, 0x3C00, 0x0000, 0x8000};
  std::mt19937 rng(7);
  for (const TypeCase& c : kCases) {
    if (c.block_elems == 1) continue;
    for (int round = 0; round < 16; ++round)
    for (uint16_t d : specials) {
      for (uint16_t dmin : specials) {
        Bytes block(c.block_bytes);
        for (auto& x : block) x = static_cast<uint8_t>(rng());
        const size_t d_at = c.type == GgmlType::Q6_K ? 208 : 0;
        std::memcpy(block.data() + d_at, &d, 2);
        if (c.type == GgmlType::Q4_K || c.type == GgmlType::Q5_K) std::memcpy(block.data() + 2, &dmin, 2);
        if (round == 0 && (c.type == GgmlType::Q4_K || c.type == GgmlType::Q5_K)) block[4] = 0, block[8] = 0;
        std::vector<float> scalar(c.block_elems), avx2(c.block_elems);
        (dequant_kernels_scalar().*c.kernel)(block.data(), scalar.data(), 1);
        (dequant_kernels_avx2().*c.kernel)(block.data(), avx2.data(), 1);
        expect_same_bits(avx2, scalar, fmt::format("{} d={:04x} dmin={:04x}", c.name, d, dmin));
      }
    }
  }
}

// first_nonfinite_block looks at exactly the fields that make the file's own
// dequantization NaN: a NaN pattern written at every byte position of a zero
// block is found iff the decoder then writes a NaN.
TEST(GgufDequant, NonFiniteScalesAreFoundWhereTheDecoderMakesNaN) {
  for (GgmlType t : {GgmlType::F32, GgmlType::F16, GgmlType::BF16, GgmlType::Q4_0, GgmlType::Q5_0, GgmlType::Q8_0,
                     GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K}) {
    ASSERT_TRUE(dequant_supported(t));
    const size_t bytes = ggml_block_bytes(t), elems = ggml_block_elems(t);
    for (size_t p = 0; p + 1 < bytes; ++p) {
      std::vector<uint8_t> two(2 * bytes, 0);  // block 0 clean, block 1 hit
      two[bytes + p] = 0xC0;  // 0x7FC0: NaN as f16, bf16 and in the top half of an f32
      two[bytes + p + 1] = 0x7F;
      auto values = dequantize_raw_data(t, two, 2 * elems);
      ASSERT_TRUE(values.ok()) << values.error();
      const bool nan = std::any_of(values->begin(), values->end(), [](float v) { return std::isnan(v); });
      const auto found = first_nonfinite_block(t, two);
      EXPECT_EQ(found.has_value(), nan) << ggml_type_name(t) << " byte " << p;
      if (found) EXPECT_EQ(*found, 1u) << ggml_type_name(t) << " byte " << p;
    }
  }
}

}  // namespace
}  // namespace zelmor
