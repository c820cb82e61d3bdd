// The decode router (8-lane dot product against its scalar reference, top-k
// ties, scoring, correction, normalisation), the sampler and the timing
// settings of the decode graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "decode/decode_step.hpp"
#include "decode/decode_store.hpp"
#include "decode/router.hpp"
#include "decode/sampling.hpp"

namespace zelmor {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Normal values with mean 0 and standard deviation 1 from a seeded mt19937, so they repeat for a
// given seed.
std::vector<float> randn(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Scalar form of the router dot: per-lane FMA into two accumulators, the
// fixed reduction tree of the kernel.
float ref_router_dot(const float* a, const float* b, size_t n) {
  // Full blocks of 16 feed both accumulator sets; one remaining block of 8 feeds acc0; fewer than
  // 8 leftovers are dropped. For n = 40: elements 0..31 go in blocks, 32..39 go to acc0.
  float acc0[8] = {}, acc1[8] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int l = 0; l < 8; ++l) {
      acc0[l] = std::fma(a[i + l], b[i + l], acc0[l]);
      acc1[l] = std::fma(a[i + 8 + l], b[i + 8 + l], acc1[l]);
    }
  if (i + 8 <= n)
    for (int l = 0; l < 8; ++l) acc0[l] = std::fma(a[i + l], b[i + l], acc0[l]);
  // The lanes are reduced in a fixed tree, (l, l+4), then (0, 2) and (1, 3), then the final pair.
  // Float addition is not associative, so the exact comparison needs this same order.
  float s[8];
  for (int l = 0; l < 8; ++l) s[l] = acc0[l] + acc1[l];
  float q[4];
  for (int l = 0; l < 4; ++l) q[l] = s[l] + s[l + 4];
  const float r0 = q[0] + q[2], r1 = q[1] + q[3];
  return r0 + r1;
}

class RouterDot : public ::testing::TestWithParam<size_t> {};

TEST_P(RouterDot, MatchesScalarReferenceBitForBit) {
  const size_t n = GetParam();
  // The seeds depend on n, so every size uses its own data.
  const auto a = randn(n, 1 + static_cast<uint32_t>(n)), b = randn(n, 100 + static_cast<uint32_t>(n));
  const float got = router_dot_avx2(a.data(), b.data(), n);
  EXPECT_EQ(got, ref_router_dot(a.data(), b.data(), n)) << "n=" << n;
}

// Tails shorter than 8 take no part, so 7 gives 0 and 15 equals 8.
INSTANTIATE_TEST_SUITE_P(Sizes, RouterDot, ::testing::Values(0, 7, 8, 15, 16, 24, 40, 63, 64, 136, 2048),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

TEST(RouterDot, PartialGroupIsIgnored) {
  const auto a = randn(15, 3), b = randn(15, 4);
  // The 7 trailing elements of 15 add nothing, so the result equals that of the first 8.
  EXPECT_EQ(router_dot_avx2(a.data(), b.data(), 15), router_dot_avx2(a.data(), b.data(), 8));
  EXPECT_EQ(router_dot_avx2(a.data(), b.data(), 7), 0.0f);
}

// want lists the expected indices in output order.
struct TopkCase {
  const char* name;
  std::vector<float> values;
  size_t k;
  std::vector<int32_t> want;
};

class TopkIndices : public ::testing::TestWithParam<TopkCase> {};

TEST_P(TopkIndices, HeapOrderAndTies) {
  const TopkCase& c = GetParam();
  // out is prefilled with −1 so that any slot left unwritten shows up.
  std::vector<int32_t> out(c.k, -1);
  topk_indices(c.values, c.k, out);
  EXPECT_EQ(out, c.want);
}

// Ties: in {1, 3, 3, 2} with k 2, index 2 comes out before index 1. With k = n the order is by
// descending value, and equal 0.5s keep indices 0 then 3. −inf ranks as an ordinary lowest value.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopkIndices,
    ::testing::Values(TopkCase{"equal_values_keep_heap_order", {1, 3, 3, 2}, 2, {2, 1}},
                      TopkCase{"later_equal_never_displaces", {4, 1, 4}, 1, {0}},
                      TopkCase{"all_equal", {5, 5, 5}, 1, {0}},
                      TopkCase{"k_equals_n_sorted_descending", {0.5f, -1, 2, 0.5f}, 4, {2, 0, 3, 1}},
                      TopkCase{"k_zero", {1, 2}, 0, {}},
                      TopkCase{"negative_and_infinite", {-3, -std::numeric_limits<float>::infinity(), -1, -2}, 2,
                               {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// k above n, an output shorter than k, and a NaN value are each an internal Fault, not a
// HostError.
TEST(TopkIndices, PreconditionsAreInternalFaults) {
  std::vector<int32_t> out(4);
  std::vector<float> v{1, 2, 3};
  EXPECT_THROW(topk_indices(v, 4, out), Fault);
  std::vector<int32_t> short_out(1);
  EXPECT_THROW(topk_indices(v, 2, short_out), Fault);
  std::vector<float> nan{1, kNaN, 3};
  EXPECT_THROW(topk_indices(nan, 1, out), Fault);
}

// A router whose logits equal the chosen values: expert e's gate is
// logit[e] at input 0, zeros elsewhere; the hidden vector is (1, 0, ...).
struct RouterFixture {
  RouteWeight r;
  std::vector<float> hidden;
  std::vector<float> logits, scores, choice, weights;
  std::vector<int32_t> ids;

  // d = 16 gives the router dot exactly one full block, and with hidden (1, 0, …) each logit is
  // exactly the chosen value. The outputs are prefilled with −1.
  RouterFixture(const std::vector<float>& logit, size_t topk) {
    const size_t n = logit.size(), d = 16;
    r.num_experts = n;
    r.hidden_dim = d;
    r.data.assign(n * d, 0.0f);
    for (size_t e = 0; e < n; ++e) r.data[e * d] = logit[e];
    hidden.assign(d, 0.0f);
    hidden[0] = 1.0f;
    logits.assign(n, 0.0f);
    scores.assign(n, 0.0f);
    choice.assign(n, 0.0f);
    ids.assign(topk, -1);
    weights.assign(topk, -1.0f);
  }
  // The number of experts chosen is ids.size(); the group limit defaults to none.
  void route(uint8_t scoring, bool norm, GroupLimit group = {}) {
    route_hidden(r, hidden.data(), RouterSettings{ids.size(), scoring, norm, group},
                 RouterBuffers{logits, scores, choice, ids, weights});
  }
};

// Weights are compared with EXPECT_EQ, so the expected sigmoid must be computed in float in the
// same form.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

TEST(Router, ScoringCorrectionAndNormalisation) {
  {  // the correction ranks expert 3 first; its weight stays the uncorrected score
    // A correction of 5 lifts expert 3 above expert 0, which has the largest logit. Expert 1 drops
    // out, and expert 3 still gets sigmoid(−1).
    RouterFixture f({2.0f, 1.0f, 0.5f, -1.0f}, 2);
    f.r.e_score_corr = std::vector<float>{0, 0, 0, 5.0f};
    f.route(0, false);
    EXPECT_EQ(f.ids, (std::vector<int32_t>{3, 0}));
    EXPECT_EQ(f.weights[0], sigmoid(-1.0f));
    EXPECT_EQ(f.weights[1], sigmoid(2.0f));
  }
  {  // bias is added to the logits before scoring
    RouterFixture f({0.0f, 1.0f, 0.0f}, 1);
    f.r.bias = std::vector<float>{3.0f, 0.0f, 0.0f};
    f.route(0, false);
    EXPECT_EQ(f.ids[0], 0);
    EXPECT_EQ(f.weights[0], sigmoid(3.0f));
  }
  {  // softmax scores sum to 1 over all experts; normalised top-k sums to 1
    // Softmax over logits 1, 2, 3, 0: the top two are experts 2 and 1, with weight ratio e^(3−2) =
    // e.
    RouterFixture f({1.0f, 2.0f, 3.0f, 0.0f}, 2);
    f.route(1, true);
    EXPECT_EQ(f.ids, (std::vector<int32_t>{2, 1}));
    EXPECT_NEAR(f.weights[0] + f.weights[1], 1.0f, 1e-6f);
    EXPECT_NEAR(f.weights[0] / f.weights[1], std::exp(1.0f), 1e-5f);
  }
  {  // all selected weights 0 (sigmoid of -inf): no division
    RouterFixture f({-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}, 2);
    f.route(0, true);
    EXPECT_EQ(f.weights, (std::vector<float>{0.0f, 0.0f}));
  }
  {  // top-k then softmax: weights sum to 1 whatever norm_topk_prob says
    for (bool norm : {false, true}) {
      // The top two logits are expert 1 (2.0) and expert 3 (1.5).
      RouterFixture f({0.1f, 2.0f, -1.0f, 1.5f}, 2);
      f.route(2, norm);
      EXPECT_EQ(f.ids, (std::vector<int32_t>{1, 3}));
      EXPECT_NEAR(f.weights[0] + f.weights[1], 1.0f, 1e-6f);
    }
  }
}

TEST(Router, GroupLimitKeepsTheBestGroups) {
  // Two groups of two; group 0 holds the single best expert, group 1 the best pair.
  RouterFixture f({3.0f, -3.0f, 2.0f, 2.0f}, 2);
  f.route(0, false, GroupLimit{2, 1, GroupScore::TopTwoSum});
  EXPECT_EQ(f.ids, (std::vector<int32_t>{3, 2}));  // equal scores: heap order
  RouterFixture g({3.0f, -3.0f, 2.0f, 2.0f}, 2);
  g.route(0, false, GroupLimit{2, 1, GroupScore::Max});
  EXPECT_EQ(g.ids, (std::vector<int32_t>{0, 1}));
  // n_group 1 is the plain router
  RouterFixture h({3.0f, -3.0f, 2.0f, 2.0f}, 2);
  h.route(0, false, GroupLimit{1, 1, GroupScore::TopTwoSum});
  // Without the group limit, experts 2 and 3 tie for second place and expert 2 is kept.
  EXPECT_EQ(h.ids, (std::vector<int32_t>{0, 2}));
}

TEST(Router, UnknownScoringIsValueErrorAndBadSizesAreFaults) {
  // Scoring code 3 is a Value error, choosing 3 of 2 experts is a Fault, and a bias shorter than
  // the expert count is a Fault.
  RouterFixture f({1.0f, 2.0f}, 1);
  try {
    f.route(3, false);
    FAIL() << "no error";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), HostErrorKind::Value);
    EXPECT_STREQ(e.what(), "Unknown scoring_func: 3");
  }
  RouterFixture big({1.0f, 2.0f}, 3);
  EXPECT_THROW(big.route(0, false), Fault);
  RouterFixture short_bias({1.0f, 2.0f}, 1);
  short_bias.r.bias = std::vector<float>{1.0f};
  EXPECT_THROW(short_bias.route(0, false), Fault);
}

// ---- sampler ----

TEST(Sampler, XorshiftFromDeadbeef) {
  // xorshift_next updates x in place, so the second expectation continues from the first. The
  // expected values are fixed outputs.
  uint64_t x = 0xDEADBEEF;
  EXPECT_EQ(xorshift_next(x), 0x37C59CA7BF06BE52ull);
  EXPECT_EQ(xorshift_next(x), 0x167A05AB294167AEull);
  EXPECT_NE(seed_from_clock(), 0u);
}

// With temperature 0 the result is the first index of the maximum (1 for the ties), a leading NaN
// is passed over, and the state does not move.
TEST(Sampler, GreedyAndDegenerateFilters) {
  uint64_t st = 0xDEADBEEF;
  std::vector<float> ties{1, 5, 5};
  EXPECT_EQ(sample_from_logits(ties, 0, st, 0.0f, 1.0f), 1u);
  EXPECT_EQ(st, 0xDEADBEEFull);  // greedy draws nothing
  std::vector<float> nan_first{kNaN, 1, 2};
  EXPECT_EQ(sample_from_logits(nan_first, 0, st, 0.0f, 1.0f), 2u);
  // These draws advance st, so each cut is repeated 50 times to show it holds for every draw.
  for (int i = 0; i < 50; ++i) {
    std::vector<float> l{0.3f, 0.2f, 0.31f, 0.1f};
    EXPECT_EQ(sample_from_logits(l, 1, st, 1.7f, 1.0f), 2u);  // top-k 1
    std::vector<float> m{0.3f, 0.2f, 0.31f, 0.1f};
    EXPECT_EQ(sample_from_logits(m, 0, st, 0.8f, 0.0f), 2u);  // top-p 0 keeps the first
  }
  std::vector<float> empty;
  // An empty logit list, or a NaN while sampling at temperature 1, raises a Fault.
  EXPECT_THROW(sample_from_logits(empty, 0, st, 0.0f, 1.0f), Fault);
  std::vector<float> bad{1, kNaN};
  EXPECT_THROW(sample_from_logits(bad, 0, st, 1.0f, 1.0f), Fault);
}

TEST(Sampler, SeedMinPAndRepeatPenalty) {
  // A given seed starts the generator there; 0 (a fixed point) becomes 0xDEADBEEF.
  EXPECT_EQ(initial_rng_state(42), 42u);
  EXPECT_EQ(initial_rng_state(0), 0xDEADBEEFull);
  EXPECT_NE(initial_rng_state(std::nullopt), 0u);
  // min_p: with probabilities ~(0.64, 0.24, 0.09, 0.03), min_p 0.3 keeps the first two only.
  const std::vector<float> base{2.0f, 1.0f, 0.0f, -1.0f};
  uint64_t st = 7;
  bool saw[4] = {};
  // Index 1 (about 0.24) survives although it is below 0.3, so the cut is relative to the top
  // probability: 0.3 × 0.64 ≈ 0.19 keeps 0.64 and 0.24 and drops 0.09 and 0.03.
  for (int i = 0; i < 400; ++i) {
    std::vector<float> l = base;
    saw[sample_from_logits(l, 0, st, 1.0f, 1.0f, 0.3f)] = true;
  }
  EXPECT_TRUE(saw[0] && saw[1]);
  EXPECT_FALSE(saw[2] || saw[3]);
  for (int i = 0; i < 50; ++i) {  // min_p 1 keeps only the most likely token
    std::vector<float> l = base;
    EXPECT_EQ(sample_from_logits(l, 0, st, 1.0f, 1.0f, 1.0f), 0u);
  }
  // The penalty divides positive logits, multiplies negative ones, once per id, ignores ids past the vocabulary.
  std::vector<float> l{2.0f, -1.0f, 3.0f};
  const std::vector<uint64_t> recent{0, 1, 0, 99};
  // 2 becomes 1 and −1 becomes −2. Id 0, listed twice, is penalised once; id 99 is past the
  // vocabulary; id 2 is not listed, so 3 stays.
  apply_repeat_penalty(l, recent, 2.0f);
  EXPECT_EQ(l, (std::vector<float>{1.0f, -2.0f, 3.0f}));
  // Two generators from the same seed give the same sequence of draws.
  uint64_t a = initial_rng_state(5), b = initial_rng_state(5);
  for (int i = 0; i < 20; ++i) {
    std::vector<float> x = base, y = base;
    EXPECT_EQ(sample_from_logits(x, 0, a, 1.0f, 0.9f), sample_from_logits(y, 0, b, 1.0f, 0.9f));
  }
}

TEST(Sampler, SettingsOutOfRangeAreValueErrors) {
  const float inf = std::numeric_limits<float>::infinity();
  // Each case breaks one setting: a negative, NaN or infinite temperature; a NaN or negative
  // top_p; min_p outside 0..1; a penalty of 0 or infinity. The error message must name that
  // setting.
  struct Case { float t, top_p, min_p, penalty; const char* what; } bad[] = {
      {-0.5f, 1, 0, 1, "temperature"}, {kNaN, 1, 0, 1, "temperature"}, {inf, 1, 0, 1, "temperature"},
      {1, kNaN, 0, 1, "top_p"},        {1, -1, 0, 1, "top_p"},        {1, 1, 1.5f, 1, "min_p"},
      {1, 1, -0.1f, 1, "min_p"},       {1, 1, 0, 0, "repeat_penalty"}, {1, 1, 0, inf, "repeat_penalty"},
  };
  for (const auto& c : bad) {
    try {
      check_sampling_settings(c.t, c.top_p, c.min_p, c.penalty);
      ADD_FAILURE() << c.what;
    } catch (const HostError& e) {
      EXPECT_EQ(e.kind(), HostErrorKind::Value);
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(check_sampling_settings(0.0f, 2.0f, 0.0f, 1.0f));  // top_p above 1: no nucleus cut
}

// The draw follows the documented arithmetic: u from the next generator
// value, the first candidate whose running probability exceeds it.
TEST(Sampler, DrawMatchesTheDistribution) {
  const std::vector<float> base{1.0f, 0.0f, 2.0f, -1.0f};
  for (float top_p : {1.0f, 2.0f, 0.8f}) {
    uint64_t st = 0xDEADBEEF, mirror = 0xDEADBEEF;
    for (int i = 0; i < 64; ++i) {
      std::vector<float> l = base;
      // top_k 3 and temperature 0.5, so the logits are scaled by 2.
      const size_t got = sample_from_logits(l, 3, st, 0.5f, top_p);
      // candidates by logit: 2, 0, 1 (index 3 cut by top-k 3)
      const size_t order[3] = {2, 0, 1};
      float p[3], s = 0.0f;
      // Relative to the top logit 2 (scaled to 4), the terms are exp(0), exp(−2) and exp(−4),
      // which normalise to about (0.867, 0.117, 0.016).
      for (int j = 0; j < 3; ++j) s += (p[j] = std::exp(base[order[j]] * 2.0f - base[2] * 2.0f));
      for (float& v : p) v = (1.0f / s) * v;
      size_t kept = 3;
      // With top_p 0.8 the first candidate alone reaches it, so kept is 1 and every draw must be
      // index 2. With top_p 1 or 2 nothing is cut.
      if (top_p < 1.0f) {
        float c = 0.0f, t = 0.0f;
        for (size_t j = 0; j < 3; ++j)
          if (top_p <= (c += p[j])) {
            kept = j + 1;
            break;
          }
        for (size_t j = 0; j < kept; ++j) t += p[j];
        if (kept < 3)
          for (size_t j = 0; j < kept; ++j) p[j] = (1.0f / t) * p[j];
      }
      // u is the next value of the mirrored generator times 2^-64, which keeps the mirror in step
      // with st. If the running sum never exceeds u, the last kept candidate is chosen.
      const float u = static_cast<float>(static_cast<double>(xorshift_next(mirror)) * 0x1p-64);
      size_t want = order[kept - 1];
      float a = 0.0f;
      for (size_t j = 0; j < kept; ++j)
        if ((a += p[j]) > u) {
          want = order[j];
          break;
        }
      ASSERT_EQ(got, want) << "draw " << i << " top_p " << top_p;
    }
  }
}

// ---- timing settings ----

struct EnvCase {
  // timing and interval are the raw setting strings, with nullptr meaning unset; on and every are
  // the expected parse.
  const char* name;
  const char* timing;
  const char* interval;
  bool on;
  size_t every;
};

class TimingEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(TimingEnvTest, Parses) {
  const EnvCase& c = GetParam();
  const TimingEnv env = parse_timing_env(c.timing, c.interval);
  EXPECT_EQ(env.on, c.on);
  EXPECT_EQ(env.interval, c.every);
}

// Only exactly "1" turns timing on. The interval accepts a positive decimal, a leading '+'
// included. Zero, empty, negative, non-numeric or overflowing text falls back to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimingEnvTest,
    ::testing::Values(EnvCase{"unset", nullptr, nullptr, false, 20}, EnvCase{"one_plus5", "1", "+5", true, 5},
                      EnvCase{"true_is_off", "true", "7", false, 7}, EnvCase{"leading_zero_off", "01", "abc", false, 20},
                      EnvCase{"two_off", "2", "-5", false, 20}, EnvCase{"zero_interval", "1", "0", true, 20},
                      EnvCase{"empty_interval", "1", "", true, 20},
                      EnvCase{"overflow", "1", "99999999999999999999999", true, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Over 4 steps, 0.4 s is 100 ms per token and 10 tok/s. Norm's 0.1 s gives 25 ms, 25% of the
// total. Overhead is the total minus the listed timers: 0.4 − 0.3 gives 25 ms.
TEST(TimingReport, LinesWithoutAndWithMla) {
  DecodeTiming t;
  t.steps = 4;
  t.seconds[static_cast<size_t>(Timer::Total)] = 0.4;
  t.seconds[static_cast<size_t>(Timer::Norm)] = 0.1;
  t.seconds[static_cast<size_t>(Timer::LmHead)] = 0.2;
  auto lines = timing_report_lines(t);
  ASSERT_EQ(lines.size(), 1u + 15u + 1u);
  EXPECT_EQ(lines[0], "=== CPU DECODE TIMING (4 steps, avg 100.0 ms/tok, 10.00 tok/s) ===");
  EXPECT_EQ(lines[1], "  norm:           25.0 ms (25.0%)");
  EXPECT_EQ(lines[11], "  moe_route:       0.0 ms ( 0.0%)");
  EXPECT_EQ(lines[15], "  lm_head:        50.0 ms (50.0%)");
  EXPECT_EQ(lines[16], "  overhead:       25.0 ms (25.0%)");
  // A nonzero MLA time adds four more timer lines (19 in all). Overhead becomes 0.4 − 0.34, which
  // is 15 ms.
  t.seconds[static_cast<size_t>(Timer::MlaProj)] = 0.04;
  lines = timing_report_lines(t);
  ASSERT_EQ(lines.size(), 1u + 19u + 1u);
  EXPECT_EQ(lines[11], "  mla_proj:       10.0 ms (10.0%)");
  EXPECT_EQ(lines[20], "  overhead:       15.0 ms (15.0%)");
}

}  // namespace
}  // namespace zelmor
