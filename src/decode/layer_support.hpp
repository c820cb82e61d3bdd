// Small helpers shared by the attention layer steps: host addresses, checked
// scratch slices, and "quantize once, project" on the graph's INT16 buffer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/fault.hpp"
#include "common/host_address.hpp"
#include "decode/decode_store.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/matmul_transposed.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor::layer {

using zelmor::host_ptr;

// The first n values of a scratch buffer; too small means finalize was skipped.
inline std::span<float> slice(std::vector<float>& v, size_t n, const char* what) {
  ZELMOR_ASSERT_MSG(v.size() >= n, "scratch buffer {} too small: {} < {}", what, v.size(), n);
  return std::span<float>(v).first(n);
}

// The per-layer host address of a cache or state list; 0 is not an address.
inline uint64_t layer_addr(const std::vector<uint64_t>& list, size_t layer, const char* what) {
  ZELMOR_ASSERT_MSG(layer < list.size(), "{} list has {} entries, layer {}", what, list.size(), layer);
  ZELMOR_ASSERT_MSG(list[layer] != 0, "{} address of layer {} is not set", what, layer);
  return list[layer];
}

// Quantizes input into the graph's INT16 buffer.
inline void quantize(DecodeGraph& g, std::span<const float> input) {
  ZELMOR_ASSERT(g.group_size != 0);
  require_at_least(g.act_int16.size(), input.size(), "graph activation buffer");
  quantize_activation_int16_f32(input, g.group_size, std::span<int16_t>(g.act_int16).first(input.size()),
                                std::span<float>(g.act_scales).first(input.size() / g.group_size));
}

// Runs weight `wid` on the quantized activation (its K must be `k`) into out
// (its N must be out.size()).
inline void project(const DecodeStore& s, DecodeGraph& g, size_t wid, size_t k, std::span<float> out) {
  const TransposedWeight& w = weight_at(s, wid);
  ZELMOR_ASSERT_MSG(w.cols == k && w.rows == out.size(), "weight {} is [{}x{}], the layer needs [{}x{}]", wid, w.rows,
                    w.cols, out.size(), k);
  dispatch_matmul_free(w, g.act_int16, g.act_scales, out, g.parallel);
}

struct Projection {
  size_t wid;
  std::span<float> out;  // the weight's N outputs
};

// Several weights on the same quantized activation (K = k) with one
// fork-join: one pool task per 256-column chunk of every weight. Each chunk is
// computed as the parallel kernels compute it, so the outputs equal `project`.
inline void project_many(const DecodeStore& s, DecodeGraph& g, std::initializer_list<Projection> ps, size_t k) {
  if (!g.parallel) {
    for (const Projection& p : ps) project(s, g, p.wid, k, p.out);
    return;
  }
  constexpr size_t kMax = 4;
  ZELMOR_ASSERT(ps.size() <= kMax);
  const TransposedWeight* ws[kMax];
  std::span<float> outs[kMax];
  size_t first[kMax + 1] = {0};
  size_t n = 0;
  for (const Projection& p : ps) {
    const TransposedWeight& w = weight_at(s, p.wid);
    ZELMOR_ASSERT_MSG(w.cols == k && w.rows == p.out.size(), "weight {} is [{}x{}], the layer needs [{}x{}]", p.wid,
                      w.rows, w.cols, p.out.size(), k);
    if (w.num_bits != 4 && w.num_bits != 8) fail("internal error: entered unreachable code");
    ZELMOR_ASSERT(w.group_size != 0);
    ws[n] = &w;
    outs[n] = p.out;
    first[n + 1] = first[n] + transposed_chunks(w.rows);
    ++n;
  }
  pool::for_each_index(first[n], [&](size_t i) {
    size_t j = 0;
    while (i >= first[j + 1]) ++j;
    const TransposedWeight& w = *ws[j];
    matmul_transposed_integer_chunk(w.num_bits, w.tiled, w.packed.span(), w.scales.span(),
                                    std::span<const int16_t>(g.act_int16).first(w.cols),
                                    std::span<const float>(g.act_scales).first(w.cols / w.group_size), outs[j],
                                    w.cols, w.rows, w.group_size, i - first[j]);
  });
}

// In-place rotation of the first 2*half values of v by one table row.
inline void rotate_half(float* v, const float* c, const float* s, size_t half) {
  for (size_t i = 0; i < half; ++i) {
    const float x1 = v[i], x2 = v[i + half];
    v[i] = x1 * c[i] - x2 * s[i];
    v[i + half] = x1 * s[i] + x2 * c[i];
  }
}

// Per-head RMS norm with the head's own weights (nh*hd values) or one shared vector.
inline void head_norm(float* v, size_t heads, size_t hd, const std::vector<float>& w, float eps) {
  const bool per_head = w.size() == heads * hd;
  ZELMOR_ASSERT_MSG(per_head || w.size() >= hd, "head norm has {} values, head_dim is {}", w.size(), hd);
  for (size_t h = 0; h < heads; ++h) {
    float* x = v + h * hd;
    const float* wh = per_head ? w.data() + h * hd : w.data();
    float sumsq = 0.0f;
    for (size_t j = 0; j < hd; ++j) sumsq += x[j] * x[j];
    const float inv = 1.0f / std::sqrt(sumsq / static_cast<float>(hd) + eps);
    for (size_t j = 0; j < hd; ++j) x[j] = (wh[j] * inv) * x[j];
  }
}

// A GQA layer's q/k norms on one token's query (nh heads) and key (nkv heads);
// a whole-projection norm is one head as wide as all of them.
inline void qk_norms(const GqaAttention& a, float* q, float* k, float eps) {
  const size_t nh = a.num_heads, nkv = a.num_kv_heads, hd = a.head_dim;
  if (a.q_norm) head_norm(q, a.qk_norm_whole ? 1 : nh, a.qk_norm_whole ? nh * hd : hd, *a.q_norm, eps);
  if (a.k_norm) head_norm(k, a.qk_norm_whole ? 1 : nkv, a.qk_norm_whole ? nkv * hd : hd, *a.k_norm, eps);
}

inline void add_bias(std::span<float> out, const std::optional<std::vector<float>>& bias) {
  if (!bias) return;
  ZELMOR_ASSERT_MSG(bias->size() == out.size(), "bias has {} values for {} outputs", bias->size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] += (*bias)[i];
}

// RMS norm with the weight applied as (inv * w) * x; squares summed in order.
inline void latent_norm(float* x, size_t n, const float* w, float eps) {
  float sumsq = 0.0f;
  for (size_t i = 0; i < n; ++i) sumsq += x[i] * x[i];
  const float inv = 1.0f / std::sqrt(sumsq / static_cast<float>(n) + eps);
  for (size_t i = 0; i < n; ++i) x[i] = (inv * w[i]) * x[i];
}

// Interleaved pairs (v0 v1)(v2 v3)... -> evens then odds, then rotate; dim <= 256.
inline void rope_interleaved(float* v, size_t dim, const float* c, const float* s) {
  const size_t half = dim / 2;
  float tmp[256];
  for (size_t i = 0; i < half; ++i) {
    tmp[i] = v[2 * i];
    tmp[half + i] = v[2 * i + 1];
  }
  std::memcpy(v, tmp, dim * sizeof(float));
  rotate_half(v, c, s, half);
}

}  // namespace zelmor::layer
