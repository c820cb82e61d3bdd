// Attention caches in bf16 / f16: the scalar row rounding against the F16C
// conversion, and the attention kernels over 16-bit caches against the same
// kernels over f32 caches holding the widened values (bit-identical).
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "common/f16.hpp"
#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/kv_cache.hpp"

namespace zelmor {
namespace {

__attribute__((target("f16c"))) uint16_t f16c_round(float x) {
  return static_cast<uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set1_ps(x), _MM_FROUND_TO_NEAREST_INT), 0));
}

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(KvCache, F16RoundingMatchesF16c) {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 65519.99f, 65520.0f, -65520.0f, 1e9f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           0x1p-14f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1.0000001p-25f, 0x1.ffcp-15f, 0x1.ffep-15f,
                           std::numeric_limits<float>::quiet_NaN(), from_bits(0xFF800001u), from_bits(0x7FA12345u)};
  std::mt19937 rng(5);
  for (int i = 0; i < 1 << 20; ++i) xs.push_back(from_bits(static_cast<uint32_t>(rng())));
  // Around the subnormal range densely: every rounding case of the shifted significand.
  for (uint32_t b = 0x33000000u; b < 0x38900000u; b += 0x101u) xs.push_back(from_bits(b));
  for (float x : xs) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    ASSERT_EQ(f32_to_f16(x), f16c_round(x)) << std::hex << "bits=0x" << bits;
  }
}

TEST(KvCache, RowsRoundOnceAndReadBackWidened) {
  const std::vector<float> row = {1.0f, 1.00390625f, -3.14159f, 1e-6f, 70000.0f, 0.1f};
  for (KvDtype d : {KvDtype::F32, KvDtype::Bf16, KvDtype::F16}) {
    std::vector<uint32_t> cache(2 * row.size(), 0xDEADBEEFu);  // big enough for any element type
    kv_store_row(cache.data(), d, row.size(), row.data(), row.size());
    const KvView v{cache.data(), d};
    for (size_t i = 0; i < row.size(); ++i) {
      const float want = d == KvDtype::F32    ? row[i]
                         : d == KvDtype::Bf16 ? bf16_to_f32(f32_to_bf16(row[i]))
                                              : f16_to_f32(f32_to_f16(row[i]));
      EXPECT_EQ(v.at(row.size()).get(i), want) << kv_dtype_name(d) << " i=" << i;
    }
    EXPECT_EQ(cache[0], 0xDEADBEEFu) << kv_dtype_name(d);  // the row before is untouched
  }
  EXPECT_EQ(parse_kv_dtype("bf16"), KvDtype::Bf16);
  EXPECT_THROW(parse_kv_dtype("f8"), HostError);
}

std::vector<float> randn(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A 16-bit cache of `src` and the f32 cache of its widened values.
struct Cache16 {
  std::vector<uint16_t> half;
  std::vector<float> widened;
  Cache16(const std::vector<float>& src, KvDtype d) : half(src.size()), widened(src.size()) {
    kv_store_row(half.data(), d, 0, src.data(), src.size());
    for (size_t i = 0; i < src.size(); ++i) widened[i] = KvView{half.data(), d}.get(i);
  }
};

TEST(KvCache, AttentionOverHalfCachesEqualsAttentionOverWidenedValues) {
  for (KvDtype d : {KvDtype::Bf16, KvDtype::F16}) {
    // GQA: grouped heads, gated or not, with sinks, from a window start past row 0.
    const size_t nh = 4, nkv = 2, hd = 24, seq = 9, row = nkv * hd, first = 2;
    const auto q = randn(nh * hd, 1), sinks = randn(nh, 4);
    const Cache16 k(randn(seq * row, 2), d), v(randn(seq * row, 3), d);
    for (bool gated : {false, true}) {
      const auto gates = randn(nh * hd, 5);
      std::vector<float> got = gates, want = gates, scores(nh * seq);
      for (size_t kvh = 0; kvh < nkv; ++kvh) {
        gqa_attention_kv_group_avx2(q.data(), KvView{k.half.data(), d}.at(first * row),
                                    KvView{v.half.data(), d}.at(first * row), scores.data(), got.data(), 0.2f, nh,
                                    nkv, hd, seq - first, gated, kvh, sinks.data());
        gqa_attention_kv_group_avx2(q.data(), kv_view(k.widened.data() + first * row),
                                    kv_view(v.widened.data() + first * row), scores.data(), want.data(), 0.2f, nh, nkv,
                                    hd, seq - first, gated, kvh, sinks.data());
      }
      EXPECT_EQ(got, want) << kv_dtype_name(d) << " gated=" << gated;
    }
    // MLA: the score dot product at any length (16-bit tails included) and the latent sum.
    const size_t rank = 40;
    const auto a = randn(rank, 6), w = randn(seq, 7);
    const Cache16 ckv(randn(seq * rank, 8), d);
    for (size_t n : {0u, 3u, 8u, 16u, 21u, 40u})
      EXPECT_EQ(mla_attn_dot_avx2(a.data(), KvView{ckv.half.data(), d}.at(rank), n),
                mla_attn_dot_avx2(a.data(), ckv.widened.data() + rank, n))
          << kv_dtype_name(d) << " n=" << n;
    std::vector<float> got(rank), want(rank);
    mla_weighted_sum_avx2(w.data(), KvView{ckv.half.data(), d}, got.data(), seq, rank);
    mla_weighted_sum_avx2(w.data(), ckv.widened.data(), want.data(), seq, rank);
    EXPECT_EQ(got, want) << kv_dtype_name(d);
  }
}

}  // namespace
}  // namespace zelmor
