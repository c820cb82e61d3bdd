// Bit-for-bit agreement of two kernel tables (an ISA's against AVX2's) over a
// table of shapes with odd tails: both range kernels, both quantizers with
// awkward inputs planted, and the fused SiLU path. Shared by the main suite
// (every ISA this CPU has) and the emulated AVX-512 suite.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kernel/isa_kernels.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel_test_support.hpp"

namespace zelmor::testing {

struct RangeShape {
  bool int8;
  size_t k, n, n_start, n_count, gs;
};

inline std::string shape_name(const RangeShape& s) {
  return ::testing::PrintToString(s.int8 ? "int8" : "int4") + " k=" + std::to_string(s.k) +
         " n=" + std::to_string(s.n) + " start=" + std::to_string(s.n_start) + " count=" +
         std::to_string(s.n_count) + " gs=" + std::to_string(s.gs);
}

// Ranges: every 8/16/32-column block boundary, sub-block staging (gs 4096),
// offsets into a wider layout, and full tiles (alone, inside a wider layout,
// and across two staging chunks).
inline std::vector<RangeShape> range_shapes() {
  std::vector<RangeShape> out;
  for (bool int8 : {false, true}) {
    for (size_t cnt : {1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 63, 64, 65, 255, 256}) {
      out.push_back({int8, 128, 256, 0, cnt, 32});
    }
    out.push_back({int8, 192, 300, 3, 257 - 3 - 1, 64});
    out.push_back({int8, 256, 40, 5, 35, 128});
    out.push_back({int8, 8192, 48, 0, 48, 4096});
    out.push_back({int8, 8192, 256, 0, 256, 4096});
    out.push_back({int8, 128, 520, 8, 256, 32});
    out.push_back({int8, 64, 256, 0, 256, 8});
    out.push_back({int8, 16, 64, 0, 64, 32});  // K below the group size: zeros
    out.push_back({int8, 256, 72, 0, 72, 16});
    out.push_back({int8, 192, 50, 1, 45, 96});  // a group of one and a half 64-input steps
  }
  out.push_back({true, 60, 96, 0, 96, 6});
  out.push_back({true, 64, 33, 1, 32, 2});
  return out;
}

inline void expect_ranges_agree(const KernelTable& want, const KernelTable& got) {
  Rng rng(41);
  for (const RangeShape& s : range_shapes()) {
    SCOPED_TRACE(shape_name(s));
    const size_t groups = s.k / s.gs;
    const std::vector<uint32_t> packed = rng.words(s.int8 ? (s.k * s.n + 3) / 4 : s.k / 8 * s.n);
    const std::vector<uint16_t> scales = rng.bf16_scales(std::max<size_t>(groups, 1) * s.n);
    const std::vector<int16_t> act = rng.codes(s.k);
    const std::vector<float> act_scales = rng.act_scales(std::max<size_t>(groups, 1));
    std::vector<float> a(s.n_count, -1.0f), b(s.n_count, -2.0f);
    auto run = [&](const KernelTable& t, std::vector<float>& out) {
      (s.int8 ? t.int8_range : t.int4_range)(packed.data(), scales.data(), act.data(), act_scales.data(),
                                              out.data(), s.k, s.n, s.n_start, s.n_count, s.gs);
    };
    run(want, a);
    run(got, b);
    EXPECT_TRUE(same_bits(a, b));
  }
}

// Batch widths for a table: the register-blocked ones, and for tables taking
// more per call, partial and whole 16-row tiles up to their limit.
inline std::vector<size_t> batch_widths(const KernelTable& t) {
  std::vector<size_t> out = {1, 2, 3, 5, 8};
  for (size_t w : {9, 16, 17, 33, 64}) {
    if (w <= t.max_batch) out.push_back(w);
  }
  return out;
}

// One batch-range call of `got` against `want`'s one-activation range kernel
// per activation: random codes, or every code equal to *code.
inline void expect_batch_range_agrees(const KernelTable& want, const KernelTable& got, const RangeShape& s,
                                      const std::vector<uint32_t>& packed, const std::vector<uint16_t>& scales,
                                      size_t batch, Rng& rng, const int16_t* code = nullptr) {
  const size_t groups = s.k / s.gs;
  std::vector<std::vector<int16_t>> act(batch);
  std::vector<std::vector<float>> act_scales(batch), a(batch), b(batch);
  std::vector<const int16_t*> act_p;
  std::vector<const float*> scale_p;
  std::vector<float*> out_p;
  for (size_t i = 0; i < batch; ++i) {
    act[i] = code ? std::vector<int16_t>(s.k, *code) : rng.codes(s.k);
    act_scales[i] = rng.act_scales(std::max<size_t>(groups, 1));
    a[i].assign(s.n_count, -1.0f);
    b[i].assign(s.n_count, -2.0f);
    (s.int8 ? want.int8_range : want.int4_range)(packed.data(), scales.data(), act[i].data(), act_scales[i].data(),
                                                   a[i].data(), s.k, s.n, s.n_start, s.n_count, s.gs);
    act_p.push_back(act[i].data());
    scale_p.push_back(act_scales[i].data());
    out_p.push_back(b[i].data());
  }
  (s.int8 ? got.int8_range_batch : got.int4_range_batch)(packed.data(), scales.data(), act_p.data(), scale_p.data(),
                                                         out_p.data(), batch, s.k, s.n, s.n_start, s.n_count, s.gs);
  for (size_t i = 0; i < batch; ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << "activation " << i;
}

// The batch range kernels against the one-activation kernels of `want`, each
// activation of a batch on its own, over the same shapes and several widths,
// then the largest-magnitude weights against the extreme codes.
inline void expect_batch_ranges_agree(const KernelTable& want, const KernelTable& got) {
  Rng rng(47);
  for (const RangeShape& s : range_shapes()) {
    const size_t groups = s.k / s.gs;
    const std::vector<uint32_t> packed = rng.words(s.int8 ? (s.k * s.n + 3) / 4 : s.k / 8 * s.n);
    const std::vector<uint16_t> scales = rng.bf16_scales(std::max<size_t>(groups, 1) * s.n);
    for (size_t batch : batch_widths(got)) {
      SCOPED_TRACE(shape_name(s) + " batch=" + std::to_string(batch));
      expect_batch_range_agrees(want, got, s, packed, scales, batch, rng);
    }
  }
  struct Extreme {
    bool int8;
    uint32_t word;
    int16_t code;
  };
  const Extreme extremes[] = {{false, 0x00000000u, -32768}, {false, 0xFFFFFFFFu, -32768}, {false, 0x0F0F0F0Fu, 32767},
                              {true, 0x80808080u, -32768},  {true, 0x7F7F7F7Fu, -32768},  {true, 0x807F807Fu, 32767}};
  for (const Extreme& e : extremes) {
    for (size_t gs : {16, 32, 64, 128, 1024}) {
      const RangeShape s{e.int8, 1024, 40, 0, 37, gs};
      const std::vector<uint32_t> packed(e.int8 ? s.k * s.n / 4 : s.k / 8 * s.n, e.word);
      const std::vector<uint16_t> scales = rng.bf16_scales(s.k / gs * s.n);
      const size_t batch = std::min<size_t>(got.max_batch, 17);
      SCOPED_TRACE(shape_name(s) + " extreme word=" + std::to_string(e.word) + " code=" + std::to_string(e.code));
      expect_batch_range_agrees(want, got, s, packed, scales, batch, rng, &e.code);
    }
  }
}

struct Mxfp4RangeShape {
  size_t k, n, n_start, n_count, gs;
};

// The MXFP4 range and batch-range kernels of `got` against the range kernel of
// `want`: every 8/16-column boundary, offsets into wider layouts, full tiles,
// activation groups of several blocks, and K below one block.
inline void expect_mxfp4_ranges_agree(const KernelTable& want, const KernelTable& got) {
  std::vector<Mxfp4RangeShape> shapes;
  for (size_t cnt : {1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 63, 64, 65, 255, 256}) {
    shapes.push_back({128, 256, 0, cnt, 32});
  }
  shapes.push_back({192, 300, 3, 253, 64});
  shapes.push_back({256, 40, 5, 35, 128});
  shapes.push_back({2880, 256, 0, 256, 32});
  shapes.push_back({128, 520, 8, 256, 32});
  shapes.push_back({96, 33, 1, 32, 96});
  shapes.push_back({0, 64, 0, 64, 32});
  Rng rng(53);
  for (const Mxfp4RangeShape& s : shapes) {
    const std::vector<uint32_t> packed = rng.words(s.k / 8 * s.n);
    const std::vector<uint8_t> scales = rng.e8m0_scales(s.k / 32 * s.n);
    for (size_t batch : {1, 2, 3, 5, 8}) {
      SCOPED_TRACE("mxfp4 k=" + std::to_string(s.k) + " n=" + std::to_string(s.n) + " start=" +
                   std::to_string(s.n_start) + " count=" + std::to_string(s.n_count) + " gs=" + std::to_string(s.gs) +
                   " batch=" + std::to_string(batch));
      std::vector<std::vector<int16_t>> act(batch);
      std::vector<std::vector<float>> act_scales(batch), a(batch), b(batch), c(batch);
      std::vector<const int16_t*> act_p;
      std::vector<const float*> scale_p;
      std::vector<float*> out_p;
      for (size_t i = 0; i < batch; ++i) {
        act[i] = rng.codes(s.k);
        act_scales[i] = rng.act_scales(std::max<size_t>(s.k / s.gs, 1));
        a[i].assign(s.n_count, -1.0f);
        b[i].assign(s.n_count, -2.0f);
        c[i].assign(s.n_count, -3.0f);
        want.mxfp4_range(packed.data(), scales.data(), act[i].data(), act_scales[i].data(), a[i].data(), s.k, s.n,
                         s.n_start, s.n_count, s.gs);
        got.mxfp4_range(packed.data(), scales.data(), act[i].data(), act_scales[i].data(), c[i].data(), s.k, s.n,
                        s.n_start, s.n_count, s.gs);
        act_p.push_back(act[i].data());
        scale_p.push_back(act_scales[i].data());
        out_p.push_back(b[i].data());
      }
      got.mxfp4_range_batch(packed.data(), scales.data(), act_p.data(), scale_p.data(), out_p.data(), batch, s.k, s.n,
                            s.n_start, s.n_count, s.gs);
      for (size_t i = 0; i < batch; ++i) {
        EXPECT_TRUE(same_bits(a[i], c[i])) << "range, activation " << i;
        EXPECT_TRUE(same_bits(a[i], b[i])) << "batch range, activation " << i;
      }
    }
  }
}

// Values that stress the quantizers: a zero group, NaN, infinities, -0.0,
// exact half steps, huge and tiny magnitudes.
inline std::vector<float> awkward_values(Rng& rng, size_t k, size_t gs) {
  std::vector<float> x(k);
  for (auto& v : x) v = rng.uniform(-3.0f, 3.0f);
  const size_t groups = k / gs;
  if (groups > 0) std::fill_n(x.begin(), gs, 0.0f);
  for (size_t g = 1; g < groups; ++g) {
    const size_t i = g * gs;
    switch (g % 5) {
      case 1: x[i + gs / 2] = std::numeric_limits<float>::quiet_NaN(); break;
      case 2: x[i] = -std::numeric_limits<float>::infinity(); break;
      case 3: x[i] = 1.0f; if (gs > 1) x[i + 1] = 0.5f / 32767.0f; break;  // a tie after scaling
      case 4: x[i] = -0.0f; if (gs > 1) x[i + 1] = 1e30f; break;
      default: x[i] = 1e-30f; break;
    }
  }
  return x;
}

inline void expect_quantizers_agree(const KernelTable& want, const KernelTable& got) {
  Rng rng(43);
  for (size_t gs : {1, 7, 8, 9, 15, 16, 17, 32, 33, 64, 128}) {
    const size_t k = gs * 6;
    SCOPED_TRACE("gs=" + std::to_string(gs));
    const std::vector<float> x = awkward_values(rng, k, gs);
    std::vector<uint16_t> xb(k);
    for (size_t i = 0; i < k; ++i) xb[i] = static_cast<uint16_t>(float_bits(x[i]) >> 16);
    std::vector<int16_t> ca(k, 7), cb(k, 9);
    std::vector<float> sa(k / gs, -1.0f), sb(k / gs, -2.0f);
    want.quantize_f32(x.data(), k, gs, ca.data(), sa.data());
    got.quantize_f32(x.data(), k, gs, cb.data(), sb.data());
    EXPECT_EQ(ca, cb) << "f32";
    EXPECT_TRUE(same_bits(sa, sb)) << "f32";
    want.quantize_bf16(xb.data(), k, gs, ca.data(), sa.data());
    got.quantize_bf16(xb.data(), k, gs, cb.data(), sb.data());
    EXPECT_EQ(ca, cb) << "bf16";
    EXPECT_TRUE(same_bits(sa, sb)) << "bf16";
  }
  // Fused SiLU: group sizes of the callers (multiples of 8) and one that is not.
  for (size_t gs : {8, 16, 24, 32, 64, 128, 12}) {
    const size_t n = gs * 5;
    SCOPED_TRACE("silu gs=" + std::to_string(gs));
    std::vector<float> gate(n), up(n);
    for (size_t i = 0; i < n; ++i) {
      gate[i] = rng.uniform(-30.0f, 30.0f);  // both clamps of the exponent
      up[i] = rng.uniform(-4.0f, 4.0f);
    }
    std::fill_n(gate.begin(), gs, 0.0f);
    std::vector<float> ga = gate, gb = gate;
    std::vector<int16_t> ca(n, 7), cb(n, 9);
    std::vector<float> sa(5, -1.0f), sb(5, -2.0f);
    want.silu_quantize(ga.data(), up.data(), ca.data(), sa.data(), 5, gs);
    got.silu_quantize(gb.data(), up.data(), cb.data(), sb.data(), 5, gs);
    EXPECT_TRUE(same_bits(ga, gb));
    EXPECT_EQ(ca, cb);
    EXPECT_TRUE(same_bits(sa, sb));
  }
}

}  // namespace zelmor::testing
