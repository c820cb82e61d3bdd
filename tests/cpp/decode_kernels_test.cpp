// The decode step's 8-lane kernels against plain scalar references that
// follow the same rounding order (FMA per lane, fixed reduction tree).
#include <gtest/gtest.h>

#include <algorithm>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/fault.hpp"
#include "common/bf16.hpp"
#include "common/f16.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/kv_cache.hpp"
#include "decode/vector_ops.hpp"

namespace zelmor {
namespace {

// Fixed seeds make every vector the same on each run, so the exact-equality checks below are
// repeatable; scale is the standard deviation.
std::vector<float> randn(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Reinterprets 32 bits as a float through memcpy, which avoids aliasing problems; it lets
// references use constants bit-exactly and lets tests feed NaN payloads and random bit patterns.
float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// A 16-bit cache of `src` and the f32 cache of its widened values.
struct Cache16 {
  std::vector<uint16_t> half;
  std::vector<float> widened;
  // Stores the whole source as one row at offset 0, then reads each element back through KvView,
  // so widened holds exactly the values a kernel sees when it reads half.
  Cache16(const std::vector<float>& src, KvDtype d) : half(src.size()), widened(src.size()) {
    kv_store_row(half.data(), d, 0, src.data(), src.size());
    for (size_t i = 0; i < src.size(); ++i) widened[i] = KvView{half.data(), d}.get(i);
  }
};

// ---- scalar references ----

// The polynomial exponential and Newton-refined reciprocal, one lane.
float ref_fast_silu(float x) {
  // Works on -x and clamps it to [-20, 20] so the exponent stays in range; x = -100 gives t = 20,
  // not 100.
  float t = -x;
  t = std::fmin(t, 20.0f);
  t = std::fmax(t, -20.0f);
  const float y = t * from_bits(0x3FB8AA3B);
  // n is the integer part of y and f its fraction in [0, 1); the polynomial only has to cover that
  // unit interval.
  const float n = std::floor(y);
  const float f = y - n;
  // A Horner chain with one fma per step, so each step rounds once, the same as a fused lane
  // operation; separate multiplies and adds would round differently.
  float p = std::fma(f, from_bits(0x3AAEC3FF), from_bits(0x3C1D955B));
  p = std::fma(f, p, from_bits(0x3D635844));
  p = std::fma(f, p, from_bits(0x3E75FDF0));
  p = std::fma(f, p, from_bits(0x3F317218));
  p = std::fma(f, p, from_bits(0x3F800000));
  // Scales p by shifting n into the float's exponent bits; the cast through int32_t keeps a
  // negative n in two's complement so the addition lowers the exponent.
  const float e = p * from_bits((static_cast<uint32_t>(static_cast<int32_t>(n)) << 23) + 0x3F800000u);
  const float d = e + 1.0f;
  const float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));  // same estimate table as the 8-lane form
  // One Newton step refines the reciprocal estimate r of d; the result x * r2 approximates x / (1
  // + e^-x).
  const float r2 = r * (2.0f - d * r);
  return x * r2;
}

// The exact form used on tail lanes past the last whole group of 8.
float ref_exact_silu(float x) { return (1.0f / (std::exp(-x) + 1.0f)) * x; }

// Fixed reduction tree: lane i pairs with lane i+4, then (0+1)+(2+3); lanes 1..8 give 6, 8, 10,
// 12, then 14 + 22 = 36.
float ref_hsum(const float* lanes) {
  float s[4];
  for (int i = 0; i < 4; ++i) s[i] = lanes[i] + lanes[i + 4];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

float ref_sumsq(const float* x, size_t n) {
  // Whole groups of 8 go into per-lane fma accumulators, which are reduced by the tree; the tail
  // is added serially afterwards, so n = 11 puts 8 values in lanes and adds 3 one by one.
  const size_t n8 = n / 8 * 8;
  float acc[8] = {};
  for (size_t i = 0; i < n8; ++i) acc[i % 8] = std::fma(x[i], x[i], acc[i % 8]);
  float s = ref_hsum(acc);
  for (size_t i = n8; i < n; ++i) s += x[i] * x[i];
  return s;
}

float ref_dot8(const float* a, const float* b, size_t n) {  // whole groups of 8 only
  float acc[8] = {};
  // Elements past the last whole group of 8 are dropped, so callers pass head sizes that are
  // multiples of 8.
  for (size_t i = 0; i < n / 8 * 8; ++i) acc[i % 8] = std::fma(a[i], b[i], acc[i % 8]);
  return ref_hsum(acc);
}

// Two accumulators over chunks of 16, one extra block of 8 into the first.
float ref_dot16(const float* a, const float* b, size_t n) {
  // For n = 40, the loop handles 0..31 and the extra block 32..39 goes into acc0; for n = 31, n8 =
  // 24, the loop handles 0..15, the extra block 16..23, and 24..30 are the serial tail.
  const size_t n8 = n / 8 * 8;
  float acc0[8] = {}, acc1[8] = {};
  size_t i = 0;
  for (; i + 16 <= n8; i += 16)
    for (size_t l = 0; l < 8; ++l) {
      acc0[l] = std::fma(a[i + l], b[i + l], acc0[l]);
      acc1[l] = std::fma(a[i + 8 + l], b[i + 8 + l], acc1[l]);
    }
  if (i < n8)
    for (size_t l = 0; l < 8; ++l) acc0[l] = std::fma(a[i + l], b[i + l], acc0[l]);
  float sum[8];
  // Both accumulators are combined lane by lane before the single tree reduction.
  for (size_t l = 0; l < 8; ++l) sum[l] = acc0[l] + acc1[l];
  float s = ref_hsum(sum);
  for (size_t j = n8; j < n; ++j) s += a[j] * b[j];
  return s;
}

// ---- SiLU ----

TEST(DecodeKernels, FastSiluUsesTheApproximationOnlyForWholeGroups) {
  // The sizes straddle a group: 7 is all tail, 8 is all approximation, and 9 and 33 mix the two
  // paths.
  for (size_t n : {7u, 8u, 9u, 33u}) {
    auto x = randn(n, 1, 6.0f);
    // SiLU(0) must come out exactly 0 on either path.
    x[0] = 0.0f;
    if (n > 5) x[5] = -100.0f;  // exponent clamped: exp(20), not exp(100)
    const auto orig = x;
    fast_silu_avx2(x.data(), n);
    for (size_t i = 0; i < n; ++i) {
      // Each lane must match its own path bit for bit: whole groups use the approximation, tail
      // lanes the exact form.
      const float want = i < n / 8 * 8 ? ref_fast_silu(orig[i]) : ref_exact_silu(orig[i]);
      EXPECT_EQ(x[i], want) << "n=" << n << " i=" << i;
      // The approximation must also stay within a relative 1e-5 of the exact form; the tiny floor
      // keeps the tolerance positive at x = 0.
      EXPECT_NEAR(x[i], ref_exact_silu(orig[i]), 1e-5f * std::fabs(orig[i]) + 1e-30f) << "n=" << n << " i=" << i;
    }
    EXPECT_EQ(x[0], 0.0f);
  }
  // A full group sends -100 through the clamped path: t = 20, so the result is about -100 *
  // exp(-20), not an underflow of exp(100).
  float v[8] = {-100, 0, 0, 0, 0, 0, 0, 0};
  fast_silu_avx2(v, 8);
  EXPECT_EQ(v[0], ref_fast_silu(-100.0f));
  EXPECT_NEAR(v[0], -100.0f * std::exp(-20.0f), 1e-10f);
}

TEST(DecodeKernels, FastSiluMulMatchesReference) {
  for (size_t n : {7u, 8u, 9u, 40u}) {
    // The gate gets a wider scale so its values reach both tails of the sigmoid.
    const auto g = randn(n, 2, 4.0f), u = randn(n, 3);
    std::vector<float> out(n);
    fast_silu_mul_avx2(g.data(), u.data(), out.data(), n);
    for (size_t i = 0; i < n; ++i) {
      const float want = i < n / 8 * 8 ? ref_fast_silu(g[i]) * u[i] : ref_exact_silu(g[i]) * u[i];
      EXPECT_EQ(out[i], want) << "n=" << n << " i=" << i;
    }
  }
}

// ---- norms ----

TEST(DecodeKernels, GatedRmsnormSiluMatchesReferencePerHead) {
  // dv = 8 is one whole group; 12 and 20 leave a tail of 4 lanes in each head.
  for (size_t dv : {8u, 12u, 20u}) {
    const size_t nv = 3;
    auto x = randn(nv * dv, 4), z = randn(nv * dv, 5, 3.0f), w = randn(nv * dv, 6);
    for (size_t j = 0; j < dv; ++j) x[j] *= 40.0f;  // heads are normalised separately
    std::vector<float> out(nv * dv);
    gated_rmsnorm_silu_avx2(x.data(), z.data(), w.data(), 1e-6f, out.data(), nv, dv);
    for (size_t h = 0; h < nv; ++h) {
      // Inverse RMS per head, with eps added inside the square root and the sum of squares in the
      // kernel's order; the scaled first head would skew any shared norm.
      const float inv = 1.0f / std::sqrt(ref_sumsq(&x[h * dv], dv) / static_cast<float>(dv) + 1e-6f);
      for (size_t j = 0; j < dv; ++j) {
        const size_t i = h * dv + j;
        const float normed = (inv * x[i]) * w[i];
        // Grouped lanes multiply by the fast SiLU of the gate and tail lanes by the exact one.
        const float want = j < dv / 8 * 8 ? normed * ref_fast_silu(z[i]) : ref_exact_silu(z[i]) * normed;
        EXPECT_EQ(out[i], want) << "dv=" << dv << " i=" << i;
      }
    }
  }
}

TEST(DecodeKernels, L2NormalizeExpandSharesSourceHeadsInOrder) {
  for (size_t dim : {8u, 11u}) {
    // Offset 5 puts the source off a lane boundary; with ratio 2, destination heads 0 and 1 read
    // source head 0, and heads 2 and 3 read source head 1.
    const size_t src_heads = 2, ratio = 2, offset = 5;
    auto src = randn(offset + src_heads * dim, 7);
    for (size_t j = 0; j < dim; ++j) src[offset + dim + j] = 0.0f;  // source head 1 is all zero
    std::vector<float> dst(src_heads * ratio * dim, -1.0f);
    l2_normalize_expand_avx2(src.data(), offset, dst.data(), dim, 0.5f, src_heads * ratio, ratio);
    for (size_t i = 0; i < src_heads * ratio; ++i) {
      const float* s = &src[offset + (i / ratio) * dim];
      const float ss = ref_sumsq(s, dim);
      // A zero norm gives a factor of 0 instead of infinity, so the head comes out as zeros.
      const float r = ss > 0.0f ? 1.0f / std::sqrt(ss) : 0.0f;
      for (size_t j = 0; j < dim; ++j) {
        // Grouped lanes fold the scale into r before multiplying, and tail lanes apply r first;
        // the two orders round differently.
        const float want = j < dim / 8 * 8 ? (0.5f * r) * s[j] : 0.5f * (r * s[j]);
        EXPECT_EQ(dst[i * dim + j], want) << "dim=" << dim << " head=" << i << " j=" << j;
      }
    }
    // Destination heads 2 and 3, copies of the zero source head, span 2*dim to 4*dim.
    for (size_t j = 2 * dim; j < 4 * dim; ++j) EXPECT_EQ(dst[j], 0.0f);  // zero head -> zeros, no NaN
  }
}

// ---- GQA attention ----

void ref_gqa(const std::vector<float>& q, const std::vector<float>& kc, const std::vector<float>& vc,
             std::vector<float>& out, float sm, size_t nh, size_t nkv, size_t hd, size_t seq, bool gated,
             const float* sinks = nullptr) {
  // group is query heads per KV head: with nh = 4 and nkv = 2, heads 0 and 1 use KV head 0. row is
  // the floats in one cache position.
  const size_t group = nh / nkv, row = nkv * hd;
  // out holds the gates on entry, so they are copied before being overwritten.
  const std::vector<float> gates = out;
  for (size_t h = 0; h < nh; ++h) {
    const size_t kvh = h / group;
    std::vector<float> sc(seq);
    float m = -std::numeric_limits<float>::infinity();
    for (size_t t = 0; t < seq; ++t) {
      sc[t] = sm * ref_dot8(&q[h * hd], &kc[t * row + kvh * hd], hd);
      if (sc[t] > m) m = sc[t];
    }
    // A sink joins the max, so every exp argument stays at or below 0; it adds exp(sink - m) to
    // the denominator but has no value row.
    if (sinks) m = std::max(m, sinks[h]);
    float sum = 0.0f;
    for (size_t t = 0; t < seq; ++t) sum += (sc[t] = std::exp(sc[t] - m));
    if (sinks) sum += std::exp(sinks[h] - m);
    const float inv = 1.0f / sum;
    for (auto& s : sc) s *= inv;
    for (size_t j = 0; j < hd; ++j) {
      float acc = 0.0f;
      for (size_t t = 0; t < seq; ++t) acc = std::fma(sc[t], vc[t * row + kvh * hd + j], acc);
      out[h * hd + j] = acc;
    }
  }
  if (gated)
    for (size_t i = 0; i < nh * hd; ++i) out[i] = (1.0f / (std::exp(-gates[i]) + 1.0f)) * out[i];
}

TEST(DecodeKernels, GqaAttentionMatchesReference) {
  struct Case {
    size_t nh, nkv, hd, seq;
    bool gated, sinks;
  };
  // The cases cover a single position, a lone KV head shared by 3 query heads, nh equal to nkv,
  // and sinks with and without gates.
  for (const Case c : {Case{4, 2, 16, 1, false, false}, Case{4, 2, 16, 7, true, false}, Case{3, 1, 8, 5, false, false},
                       Case{2, 2, 24, 9, true, false}, Case{4, 2, 16, 1, false, true}, Case{4, 2, 16, 7, true, true}}) {
    const auto q = randn(c.nh * c.hd, 8), kc = randn(c.seq * c.nkv * c.hd, 9), vc = randn(c.seq * c.nkv * c.hd, 10);
    // Sinks well above and below the scores: the first head's sink dominates its softmax.
    std::vector<float> sinks = randn(c.nh, 12);
    sinks[0] = 20.0f;
    const float* sp = c.sinks ? sinks.data() : nullptr;
    // out is filled with random values because it carries the gates when gated; want starts as the
    // same copy.
    std::vector<float> out = randn(c.nh * c.hd, 11), want = out, scores(c.nh * c.seq);
    gqa_attention_compute_avx2(q.data(), kc.data(), vc.data(), scores.data(), out.data(), 0.3f, c.nh, c.nkv, c.hd,
                               c.seq, c.gated, sp);
    ref_gqa(q, kc, vc, want, 0.3f, c.nh, c.nkv, c.hd, c.seq, c.gated, sp);
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i], want[i]) << "nh=" << c.nh << " seq=" << c.seq << " sinks=" << c.sinks << " i=" << i;
    if (c.sinks && !c.gated) {
      // A sink carries probability mass but no value, so a dominant one shrinks the head's output towards 0.
      for (size_t j = 0; j < c.hd; ++j) EXPECT_LT(std::fabs(out[j]), 1e-4f) << "j=" << j;
    }
  }
}

TEST(DecodeKernels, GqaAttentionFewerQueryThanKvHeadsIsAFault) {
  // One query head against two KV heads leaves no whole group, and the kernel must raise Fault.
  std::vector<float> buf(64);
  EXPECT_THROW(gqa_attention_compute_avx2(buf.data(), buf.data(), buf.data(), buf.data(), buf.data(), 1.0f, 1, 2, 8,
                                          1, false),
               Fault);
}

// A prompt block in tiles against the scalar reference and the token kernel at
// every position: causal, sliding windows, sinks, gates, odd and paired head
// groups, heads of 1-10 lane groups, 16-bit caches, tokens split over runs.
TEST(DecodeKernels, GqaBlockAttentionEqualsTheTokenKernelAtEveryPosition) {
  struct Case {
    const char* name;
    size_t nh, nkv, hd, p0, n, window, run;
    bool gated, sinks;
    KvDtype dtype;
  };
  const Case cases[] = {
      {"prompt_start", 8, 2, 128, 0, 40, 0, 40, false, false, KvDtype::F32},
      {"odd_group_window_sinks_gated", 3, 1, 24, 5, 37, 9, 6, true, true, KvDtype::F32},
      {"ten_lane_groups_bf16_gated", 4, 2, 80, 70, 13, 0, 5, true, false, KvDtype::Bf16},
      {"pairs_window_f16_sinks", 6, 3, 16, 33, 20, 20, 16, false, true, KvDtype::F16},
      {"one_token", 2, 1, 8, 0, 1, 0, 1, false, false, KvDtype::F32},
      {"window_of_one", 4, 4, 8, 3, 9, 1, 4, true, false, KvDtype::F32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prompt tokens sit at positions p0 to p0+n-1, so the cache needs len = p0 + n rows.
    const size_t row = c.nkv * c.hd, q_len = c.nh * c.hd, len = c.p0 + c.n;
    const auto q = randn(c.n * q_len, 30), gates = randn(c.n * q_len, 33);
    auto sinks = randn(c.nh, 34);
    sinks[0] = 12.0f;
    std::vector<float> kf = randn(len * row, 31), vf = randn(len * row, 32);
    const void* kc = kf.data();
    const void* vc = vf.data();
    std::optional<Cache16> k16, v16;
    if (c.dtype != KvDtype::F32) {
      k16.emplace(kf, c.dtype), v16.emplace(vf, c.dtype);
      // For 16-bit caches, the f32 copies are replaced by the widened values, so the reference
      // reads what the kernel reads.
      kf = k16->widened, vf = v16->widened;
      kc = k16->half.data(), vc = v16->half.data();
    }
    const KvView kview{kc, c.dtype}, vview{vc, c.dtype};
    const float* sp = c.sinks ? sinks.data() : nullptr;
    // got starts as the gates because the block writes each token's output over its gate row.
    std::vector<float> got = gates;
    const GqaBlock b{q.data(), q_len, kview, vview, got.data(), q_len, 0.25f, c.nh, c.nkv, c.hd, c.p0, c.n, c.window,
                     c.gated, sp};
    // Each KV head and each run of tokens is a separate call; n = 37 with run = 6 gives [0,6),
    // [6,12) up to [36,37).
    for (size_t kvh = 0; kvh < c.nkv; ++kvh)
      for (size_t t0 = 0; t0 < c.n; t0 += c.run) {
        const size_t t1 = std::min(c.n, t0 + c.run);
        // NaN scratch: a score or sum read before it is written shows in the outputs.
        std::vector<float> scratch(gqa_block_scratch_floats(b, t0, t1), std::numeric_limits<float>::quiet_NaN());
        // Each call gets freshly poisoned scratch, sized by gqa_block_scratch_floats for that run.
        gqa_attention_block_avx2(b, kvh, t0, t1, scratch.data());
      }
    for (size_t t = 0; t < c.n; ++t) {
      // With window 9 and p0 = 5, token t = 10 is at position 15, so first = 7 and seq = 9; window
      // 0 means no limit and first = 0.
      const size_t pos = c.p0 + t, first = c.window && pos + 1 > c.window ? pos + 1 - c.window : 0;
      const size_t seq = pos + 1 - first;
      const std::vector<float> qt(q.begin() + t * q_len, q.begin() + (t + 1) * q_len);
      std::vector<float> token(gates.begin() + t * q_len, gates.begin() + (t + 1) * q_len), want = token;
      std::vector<float> scores(c.nh * seq);
      // The token kernel sees only the window's rows, starting at first.
      for (size_t kvh = 0; kvh < c.nkv; ++kvh)
        gqa_attention_kv_group_avx2(qt.data(), kview.at(first * row), vview.at(first * row), scores.data(),
                                    token.data(), 0.25f, c.nh, c.nkv, c.hd, seq, c.gated, kvh, sp);
      const std::vector<float> ks(kf.begin() + first * row, kf.begin() + (pos + 1) * row),
          vs(vf.begin() + first * row, vf.begin() + (pos + 1) * row);
      ref_gqa(qt, ks, vs, want, 0.25f, c.nh, c.nkv, c.hd, seq, c.gated, sp);
      const std::vector<float> block(got.begin() + t * q_len, got.begin() + (t + 1) * q_len);
      // The block must match both the token kernel and the scalar reference exactly at every
      // position.
      ASSERT_EQ(block, token) << "t=" << t;
      ASSERT_EQ(block, want) << "t=" << t;
    }
  }
}

// ---- linear attention recurrence ----

TEST(DecodeKernels, RecurrentStepMatchesReference) {
  for (size_t dv : {8u, 16u, 20u}) {
    // Each head's state has dk rows of dv columns.
    const size_t nv = 2, dk = 5;
    auto state = randn(nv * dk * dv, 12), q = randn(nv * dk, 13), k = randn(nv * dk, 14), v = randn(nv * dv, 15);
    const std::vector<float> g = {-0.3f, -1.2f}, beta = {0.4f, 0.9f};
    auto want_state = state;
    std::vector<float> out(nv * dv, 42.0f), want(nv * dv, 42.0f);
    linear_attention_recurrent_avx2(state.data(), q.data(), k.data(), v.data(), g.data(), beta.data(), out.data(), nv,
                                    dk, dv);
    // Only the first d8 columns are updated: for dv = 20 that is 16, and both the state and out
    // keep their last 4 columns as they were.
    const size_t d8 = dv / 8 * 8;
    for (size_t h = 0; h < nv; ++h) {
      float* S = &want_state[h * dk * dv];
      // The state decays by exp(g) before it is read, and kv is the decayed state weighted by k.
      const float decay = std::exp(g[h]);
      std::vector<float> kv(d8, 0.0f), o(d8, 0.0f), delta(d8);
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < d8; ++j) {
          S[i * dv + j] = decay * S[i * dv + j];
          kv[j] = std::fma(k[h * dk + i], S[i * dv + j], kv[j]);
        }
      // The update moves the state towards v by beta times the prediction error.
      for (size_t j = 0; j < d8; ++j) delta[j] = beta[h] * (v[h * dv + j] - kv[j]);
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < d8; ++j) {
          // The output is read from the state after this step's update, in the same pass.
          S[i * dv + j] = std::fma(k[h * dk + i], delta[j], S[i * dv + j]);
          o[j] = std::fma(S[i * dv + j], q[h * dk + i], o[j]);
        }
      for (size_t j = 0; j < d8; ++j) want[h * dv + j] = o[j];
    }
    EXPECT_EQ(state, want_state) << "dv=" << dv;
    EXPECT_EQ(out, want) << "dv=" << dv;  // lanes past the last group of 8 are untouched
  }
}

// ---- MLA ----

TEST(DecodeKernels, MlaDotMatchesReferenceForAnyLength) {
  for (size_t n : {0u, 3u, 8u, 15u, 16u, 24u, 31u, 64u, 72u}) {
    // Buffers of n + 1 keep pointers valid even at n = 0.
    const auto a = randn(n + 1, 16), b = randn(n + 1, 17);
    // The lengths cover empty input, a tail only, one block of 8, chunks of 16 with an extra 8,
    // and tails after both.
    EXPECT_EQ(mla_attn_dot_avx2(a.data(), b.data(), n), ref_dot16(a.data(), b.data(), n)) << "n=" << n;
  }
}

TEST(DecodeKernels, MlaWeightedSumAbsorbAndProjectMatchReference) {
  // Each query head holds nope values and then rope values, stride apart; only the first nope
  // enter the absorb.
  const size_t nh = 3, rank = 24, nope = 5, rope = 4, vhd = 7, seq = 6, stride = nope + rope;
  const auto w = randn(seq, 18), ckv = randn(seq * rank, 19);
  std::vector<float> out(rank), want(rank, 0.0f);
  // The weighted sum accumulates in token order, one fma per element.
  mla_weighted_sum_avx2(w.data(), ckv.data(), out.data(), seq, rank);
  for (size_t t = 0; t < seq; ++t)
    for (size_t j = 0; j < rank; ++j) want[j] = std::fma(w[t], ckv[t * rank + j], want[j]);
  EXPECT_EQ(out, want);

  const auto q = randn(nh * stride, 20), wkc = randn(nh * nope * rank, 21);
  std::vector<float> q_abs(nh * rank), want_abs(nh * rank, 0.0f);
  mla_absorb_wkc_avx2(q.data(), wkc.data(), q_abs.data(), nh, nope, rank, stride);
  for (size_t h = 0; h < nh; ++h)
    for (size_t i = 0; i < nope; ++i)
      for (size_t r = 0; r < rank; ++r)
        want_abs[h * rank + r] = std::fma(q[h * stride + i], wkc[(h * nope + i) * rank + r], want_abs[h * rank + r]);
  EXPECT_EQ(q_abs, want_abs);

  const auto wvc = randn(nh * vhd * rank, 22), ctx = randn(nh * rank, 23);
  std::vector<float> vo(nh * vhd), want_vo(nh * vhd);
  mla_project_wvc_avx2(wvc.data(), ctx.data(), vo.data(), nh, vhd, rank);
  for (size_t h = 0; h < nh; ++h)
    for (size_t j = 0; j < vhd; ++j) want_vo[h * vhd + j] = ref_dot16(&wvc[(h * vhd + j) * rank], &ctx[h * rank], rank);
  EXPECT_EQ(vo, want_vo);
}

// ---- attention caches in bf16 / f16: the scalar row rounding against F16C, and attention over
// 16-bit caches against the same kernels over f32 caches holding the widened values ----

__attribute__((target("f16c"))) uint16_t f16c_round(float x) {
  // Hardware conversion with round-to-nearest is the ground truth, which needs F16C on the host.
  return static_cast<uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set1_ps(x), _MM_FROUND_TO_NEAREST_INT), 0));
}

TEST(KvCache, F16RoundingMatchesF16c) {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 65519.99f, 65520.0f, -65520.0f, 1e9f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           0x1p-14f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1.0000001p-25f, 0x1.ffcp-15f, 0x1.ffep-15f,
                           std::numeric_limits<float>::quiet_NaN(), from_bits(0xFF800001u), from_bits(0x7FA12345u)};
  std::mt19937 rng(5);
  // A million random bit patterns also reach NaNs, infinities and subnormals.
  for (int i = 0; i < 1 << 20; ++i) xs.push_back(from_bits(static_cast<uint32_t>(rng())));
  // Around the subnormal range densely: every rounding case of the shifted significand.
  for (uint32_t b = 0x33000000u; b < 0x38900000u; b += 0x101u) xs.push_back(from_bits(b));
  for (float x : xs) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    // ASSERT stops at the first mismatch and prints the input bits in hex.
    ASSERT_EQ(f32_to_f16(x), f16c_round(x)) << std::hex << "bits=0x" << bits;
  }
}

TEST(KvCache, RowsRoundOnceAndReadBackWidened) {
  const std::vector<float> row = {1.0f, 1.00390625f, -3.14159f, 1e-6f, 70000.0f, 0.1f};
  for (KvDtype d : {KvDtype::F32, KvDtype::Bf16, KvDtype::F16}) {
    // uint32_t elements give at least 4 bytes each, so an F32 row fits; the marker fill shows any
    // write outside the second row.
    std::vector<uint32_t> cache(2 * row.size(), 0xDEADBEEFu);  // big enough for any element type
    kv_store_row(cache.data(), d, row.size(), row.data(), row.size());
    const KvView v{cache.data(), d};
    for (size_t i = 0; i < row.size(); ++i) {
      const float want = d == KvDtype::F32    ? row[i]
                         : d == KvDtype::Bf16 ? bf16_to_f32(f32_to_bf16(row[i]))
                                              : f16_to_f32(f32_to_f16(row[i]));
      // at(row.size()) steps whole rows in elements of the cache's own type.
      EXPECT_EQ(v.at(row.size()).get(i), want) << kv_dtype_name(d) << " i=" << i;
    }
    EXPECT_EQ(cache[0], 0xDEADBEEFu) << kv_dtype_name(d);  // the row before is untouched
  }
  EXPECT_EQ(parse_kv_dtype("bf16"), KvDtype::Bf16);
  // An unknown type name raises HostError.
  EXPECT_THROW(parse_kv_dtype("f8"), HostError);
}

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
        // The same scores buffer serves every call, and each KV group writes only its own heads'
        // outputs.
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
    // Lengths that are not multiples of 8 check the 16-bit tail reads.
    for (size_t n : {0u, 3u, 8u, 16u, 21u, 40u})
      EXPECT_EQ(mla_attn_dot_avx2(a.data(), KvView{ckv.half.data(), d}.at(rank), n),
                mla_attn_dot_avx2(a.data(), ckv.widened.data() + rank, n))
          << kv_dtype_name(d) << " n=" << n;
    std::vector<float> got(rank), want(rank);
    // The KvView overload must equal the plain float overload over the widened values.
    mla_weighted_sum_avx2(w.data(), KvView{ckv.half.data(), d}, got.data(), seq, rank);
    mla_weighted_sum_avx2(w.data(), ckv.widened.data(), want.data(), seq, rank);
    EXPECT_EQ(got, want) << kv_dtype_name(d);
  }
}

}  // namespace
}  // namespace zelmor
