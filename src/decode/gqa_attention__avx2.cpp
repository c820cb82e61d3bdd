// GQA attention: for one new token, scores against every cached key, a
// softmax with the library expf, and the weighted sum of cached values; for a
// block of prompt tokens, the same per query, with the keys taken in tiles
// that every query of the kv group reads while they are in L1. The cache in
// f32, bf16 or f16.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/fault.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/kv_load__avx2.hpp"
#include "kernel/avx2/fast_math__avx2.hpp"

namespace zelmor {

namespace {

// Scores to probabilities in place, in key order (the order both the token
// and the block kernels keep). sink: null, or a logit that joins the softmax
// without a value.
void softmax_row(float* sc, size_t n, const float* sink) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t t = 0; t < n; ++t)
    if (sc[t] > m) m = sc[t];
  if (sink && *sink > m) m = *sink;
  float sum = 0.0f;
  for (size_t t = 0; t < n; ++t) {
    sc[t] = std::exp(sc[t] - m);
    sum += sc[t];
  }
  // The sink takes its share of the probability mass and contributes no value.
  if (sink) sum += std::exp(*sink - m);
  const float inv = 1.0f / sum;
  for (size_t t = 0; t < n; ++t) sc[t] *= inv;
}

// Eight outputs of a head at `o`: the attention sums, or, gated,
// sigmoid(gate) * sum with the gate read from `o` before it is overwritten.
inline void store_head8(float* o, __m256 acc, bool gated) {
  if (!gated) {
    _mm256_storeu_ps(o, acc);
    return;
  }
  alignas(32) float out[8];
  _mm256_store_ps(out, acc);
  for (size_t l = 0; l < 8; ++l) o[l] = (1.0f / (std::exp(-o[l]) + 1.0f)) * out[l];
}

// Gated: positions past the last whole 8 keep no attention output, only the gate factor.
inline void gate_tail(float* oh, size_t d8, size_t head_dim, bool gated) {
  if (gated)
    for (size_t j = d8; j < head_dim; ++j) oh[j] = (1.0f / (std::exp(-oh[j]) + 1.0f)) * oh[j];
}

// Eight accumulators to their eight sums in lane order, each reduced in the
// tree of simd::hsum: (lanes i + i+4), then pairs, then the two pair sums.
inline __m256 hsum8(const __m256 (&a)[8]) {
  __m256 x[4];
  for (size_t i = 0; i < 4; ++i)
    x[i] = _mm256_add_ps(_mm256_permute2f128_ps(a[i], a[i + 4], 0x20), _mm256_permute2f128_ps(a[i], a[i + 4], 0x31));
  return _mm256_hadd_ps(_mm256_hadd_ps(x[0], x[1]), _mm256_hadd_ps(x[2], x[3]));
}

// acc[a * NK + c] = q head a . key c, key c's row at element off + c * row
// of `k`, each one FMA chain over d8 in order; NQ x NK independent chains
// hide the FMA latency.
template <KvDtype D, size_t NQ, size_t NK>
inline void dots(const float* q, size_t q_step, const void* k, size_t off, size_t row, size_t d8,
                 __m256 (&acc)[NQ * NK]) {
  for (auto& r : acc) r = _mm256_setzero_ps();
  for (size_t j = 0; j < d8; j += 8) {
    __m256 kv[NK];
    for (size_t c = 0; c < NK; ++c) kv[c] = simd::kv_load8<D>(k, off + c * row + j);
    for (size_t a = 0; a < NQ; ++a) {
      const __m256 qv = _mm256_loadu_ps(q + a * q_step + j);
      for (size_t c = 0; c < NK; ++c) acc[a * NK + c] = _mm256_fmadd_ps(qv, kv[c], acc[a * NK + c]);
    }
  }
}

// Scores of the nq query heads at q (hd apart) against n keys (key i's row
// at element off + i * row of `k`), scaled, into out(h)[i]: head pairs against
// four keys at a time, an odd last head against eight.
template <KvDtype D, typename Out>
void score_keys(const float* q, size_t nq, size_t hd, size_t d8, const void* k, size_t off, size_t row, size_t n,
                float sm_scale, Out out) {
  const __m256 scale = _mm256_set1_ps(sm_scale);
  size_t h = 0;
  for (; h + 2 <= nq; h += 2) {
    float* s0 = out(h);
    float* s1 = out(h + 1);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      __m256 acc[8];
      dots<D, 2, 4>(q + h * hd, hd, k, off + i * row, row, d8, acc);
      const __m256 z = _mm256_mul_ps(scale, hsum8(acc));
      _mm_storeu_ps(s0 + i, _mm256_castps256_ps128(z));
      _mm_storeu_ps(s1 + i, _mm256_extractf128_ps(z, 1));
    }
    for (; i < n; ++i) {
      __m256 acc[2];
      dots<D, 2, 1>(q + h * hd, hd, k, off + i * row, row, d8, acc);
      s0[i] = sm_scale * simd::hsum(acc[0]);
      s1[i] = sm_scale * simd::hsum(acc[1]);
    }
  }
  if (h < nq) {
    float* s = out(h);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      __m256 acc[8];
      dots<D, 1, 8>(q + h * hd, hd, k, off + i * row, row, d8, acc);
      _mm256_storeu_ps(s + i, _mm256_mul_ps(scale, hsum8(acc)));
    }
    for (; i < n; ++i) {
      __m256 acc[1];
      dots<D, 1, 1>(q + h * hd, hd, k, off + i * row, row, d8, acc);
      s[i] = sm_scale * simd::hsum(acc[0]);
    }
  }
}

// acc[0 .. 8 NC) += p[i] * value row i (at element off + i * row of `v`),
// n rows in order.
template <KvDtype D, size_t NC>
inline void value_sums(const float* p, const void* v, size_t off, size_t row, size_t n, float* acc) {
  __m256 r[NC];
  for (size_t c = 0; c < NC; ++c) r[c] = _mm256_loadu_ps(acc + 8 * c);
  for (size_t i = 0; i < n; ++i) {
    const __m256 w = _mm256_set1_ps(p[i]);
    for (size_t c = 0; c < NC; ++c) r[c] = _mm256_fmadd_ps(w, simd::kv_load8<D>(v, off + i * row + 8 * c), r[c]);
  }
  for (size_t c = 0; c < NC; ++c) _mm256_storeu_ps(acc + 8 * c, r[c]);
}

// The same for two heads at once (NC <= 4): each value load serves both.
template <KvDtype D, size_t NC>
inline void value_sums2(const float* p0, const float* p1, const void* v, size_t off, size_t row, size_t n, float* acc0,
                        float* acc1) {
  __m256 r0[NC], r1[NC];
  for (size_t c = 0; c < NC; ++c) r0[c] = _mm256_loadu_ps(acc0 + 8 * c), r1[c] = _mm256_loadu_ps(acc1 + 8 * c);
  for (size_t i = 0; i < n; ++i) {
    const __m256 w0 = _mm256_set1_ps(p0[i]), w1 = _mm256_set1_ps(p1[i]);
    for (size_t c = 0; c < NC; ++c) {
      const __m256 x = simd::kv_load8<D>(v, off + i * row + 8 * c);
      r0[c] = _mm256_fmadd_ps(w0, x, r0[c]);
      r1[c] = _mm256_fmadd_ps(w1, x, r1[c]);
    }
  }
  for (size_t c = 0; c < NC; ++c) _mm256_storeu_ps(acc0 + 8 * c, r0[c]), _mm256_storeu_ps(acc1 + 8 * c, r1[c]);
}

// acc(h)[0 .. d8) += probs(h)[i] * value row i for the nq heads, n rows in
// order: head pairs 32 lanes at a time, an odd last head 64.
template <KvDtype D, typename Probs, typename Acc>
void value_rows(size_t nq, size_t d8, const void* v, size_t off, size_t row, size_t n, Probs probs, Acc acc) {
  size_t h = 0;
  for (; h + 2 <= nq; h += 2)
    for (size_t c0 = 0; c0 < d8; c0 += 32) {
      const float *p0 = probs(h), *p1 = probs(h + 1);
      float *a0 = acc(h) + c0, *a1 = acc(h + 1) + c0;
      switch (std::min<size_t>(4, (d8 - c0) / 8)) {
        case 1: value_sums2<D, 1>(p0, p1, v, off + c0, row, n, a0, a1); break;
        case 2: value_sums2<D, 2>(p0, p1, v, off + c0, row, n, a0, a1); break;
        case 3: value_sums2<D, 3>(p0, p1, v, off + c0, row, n, a0, a1); break;
        default: value_sums2<D, 4>(p0, p1, v, off + c0, row, n, a0, a1);
      }
    }
  if (h < nq)
    for (size_t c0 = 0; c0 < d8; c0 += 64) {
      const float* p = probs(h);
      float* a = acc(h) + c0;
      switch (std::min<size_t>(8, (d8 - c0) / 8)) {
        case 1: value_sums<D, 1>(p, v, off + c0, row, n, a); break;
        case 2: value_sums<D, 2>(p, v, off + c0, row, n, a); break;
        case 3: value_sums<D, 3>(p, v, off + c0, row, n, a); break;
        case 4: value_sums<D, 4>(p, v, off + c0, row, n, a); break;
        case 5: value_sums<D, 5>(p, v, off + c0, row, n, a); break;
        case 6: value_sums<D, 6>(p, v, off + c0, row, n, a); break;
        case 7: value_sums<D, 7>(p, v, off + c0, row, n, a); break;
        default: value_sums<D, 8>(p, v, off + c0, row, n, a);
      }
    }
}

// One token's query heads of kv head kvh against seq_len cache rows: the
// same score, softmax and value-sum orders as every block query, with the
// keys read straight from the cache.
template <KvDtype D>
void kv_group(const float* q, const void* k_cache, const void* v_cache, float* scores, float* gate_and_out,
              float sm_scale, size_t num_heads, size_t num_kv_heads, size_t head_dim, size_t seq_len, bool gated,
              size_t kvh, const float* sinks) {
  if (num_kv_heads == 0 || num_heads < num_kv_heads) fail("attempt to divide by zero");
  const size_t G = num_heads / num_kv_heads, hd = head_dim, row = num_kv_heads * hd, d8 = hd & ~size_t{7};
  const size_t h0 = kvh * G;
  auto srow = [&](size_t hl) { return scores + (h0 + hl) * seq_len; };
  score_keys<D>(q + h0 * hd, G, hd, d8, k_cache, kvh * hd, row, seq_len, sm_scale, srow);
  for (size_t hl = 0; hl < G; ++hl) softmax_row(srow(hl), seq_len, sinks ? &sinks[h0 + hl] : nullptr);
  // Two heads' sums at a time, in slices of 64 lanes held on the stack.
  constexpr size_t kSlice = 64;
  alignas(32) float acc[2][kSlice];
  for (size_t hl = 0; hl < G; hl += 2) {
    const size_t nq = std::min<size_t>(2, G - hl);
    for (size_t c0 = 0; c0 < d8; c0 += kSlice) {
      const size_t w = std::min(kSlice, d8 - c0);
      std::fill(&acc[0][0], &acc[0][0] + 2 * kSlice, 0.0f);
      value_rows<D>(
          nq, w, v_cache, kvh * hd + c0, row, seq_len, [&](size_t i) { return srow(hl + i); },
          [&](size_t i) { return acc[i]; });
      for (size_t i = 0; i < nq; ++i)
        for (size_t j = 0; j < w; j += 8)
          store_head8(gate_and_out + (h0 + hl + i) * hd + c0 + j, _mm256_load_ps(acc[i] + j), gated);
    }
    for (size_t i = 0; i < nq; ++i) gate_tail(gate_and_out + (h0 + hl + i) * hd, d8, hd, gated);
  }
}

// ---- a block of prompt tokens ----

// Keys per tile: 32 rows of a 128-wide head in f32 are 16 KiB, so a tile
// stays in L1 while every query of the group reads it. The tile is copied out
// of the cache (widened to f32, exact) first: cache rows lie a whole
// [nkv][hd] row apart, a stride that maps a tile onto few L1 sets.
constexpr size_t kKeyTile = 32;

size_t first_key(const GqaBlock& b, size_t pos) {
  return b.sliding_window && pos + 1 > b.sliding_window ? pos + 1 - b.sliding_window : 0;
}

// One call's view: tokens [t0, t0 + T), kv head kvh, keys [lo, hi).
struct GroupRun {
  const GqaBlock& b;
  size_t kvh, t0, T, G, row, d8, lo, hi;
  float* scores;  // [T][G][hi - lo]
  float* acc;     // [T][G][d8]
  float* tile;    // [kKeyTile][d8]: keys or values of the current tile from key kb
  size_t kb;
  size_t pos(size_t tl) const { return b.p0 + t0 + tl; }
  const float* q(size_t tl, size_t hl) const {
    return b.q + (t0 + tl) * b.q_stride + (kvh * G + hl) * b.head_dim;
  }
  // Token tl's scores for head hl from key `key` on.
  float* srow(size_t tl, size_t hl, size_t key) const { return scores + (tl * G + hl) * (hi - lo) + (key - lo); }
  float* arow(size_t tl, size_t hl) const { return acc + (tl * G + hl) * d8; }
};

// Rows [kb, ke) of kv head kvh of `cache` into the tile, widened to f32.
template <KvDtype D>
void load_tile(GroupRun& r, const void* cache, size_t kb, size_t ke) {
  r.kb = kb;
  for (size_t key = kb; key < ke; ++key)
    for (size_t j = 0; j < r.d8; j += 8)
      _mm256_storeu_ps(r.tile + (key - kb) * r.d8 + j,
                       simd::kv_load8<D>(cache, key * r.row + r.kvh * r.b.head_dim + j));
}

// The keys of tile [kb, ke) token tl sees: [a, e), empty when a >= e.
inline std::pair<size_t, size_t> seen(const GroupRun& r, size_t tl, size_t kb, size_t ke) {
  const size_t pos = r.pos(tl);
  return {std::max(kb, first_key(r.b, pos)), std::min(ke, pos + 1)};
}

template <KvDtype D>
void block_group(const GqaBlock& b, size_t kvh, size_t t0, size_t t1, float* scratch) {
  const size_t G = b.num_heads / b.num_kv_heads, T = t1 - t0, hd = b.head_dim;
  const size_t lo = first_key(b, b.p0 + t0), hi = b.p0 + t1;
  const size_t d8 = hd & ~size_t{7};
  // Tile and sums first, on a 64-byte boundary: their rows are whole lines
  // when d8 is a multiple of 16, and no load splits a line.
  float* tile = scratch + (-reinterpret_cast<uintptr_t>(scratch) / sizeof(float) & 15);
  float* acc = tile + kKeyTile * d8;
  GroupRun r{b, kvh, t0, T, G, b.num_kv_heads * hd, d8, lo, hi, acc + T * G * d8, acc, tile, lo};
  for (size_t kb = lo; kb < hi; kb += kKeyTile) {
    const size_t ke = std::min(hi, kb + kKeyTile);
    load_tile<D>(r, b.k_cache.data, kb, ke);
    for (size_t tl = 0; tl < T; ++tl) {
      const auto [a, e] = seen(r, tl, kb, ke);
      if (a < e)
        score_keys<KvDtype::F32>(r.q(tl, 0), G, hd, d8, r.tile, (a - kb) * d8, d8, e - a, b.sm_scale,
                                 [&](size_t hl) { return r.srow(tl, hl, a); });
    }
  }
  for (size_t tl = 0; tl < T; ++tl) {
    const size_t first = first_key(b, r.pos(tl));
    for (size_t hl = 0; hl < G; ++hl)
      softmax_row(r.srow(tl, hl, first), r.pos(tl) + 1 - first, b.sinks ? &b.sinks[kvh * G + hl] : nullptr);
  }
  // Each sum starts at zero and takes the keys in order, tile after tile.
  std::fill(r.acc, r.acc + T * G * d8, 0.0f);
  for (size_t kb = lo; kb < hi; kb += kKeyTile) {
    const size_t ke = std::min(hi, kb + kKeyTile);
    load_tile<D>(r, b.v_cache.data, kb, ke);
    for (size_t tl = 0; tl < T; ++tl) {
      const auto [a, e] = seen(r, tl, kb, ke);
      if (a >= e) continue;
      value_rows<KvDtype::F32>(
          G, d8, r.tile, (a - kb) * d8, d8, e - a, [&](size_t hl) { return r.srow(tl, hl, a); },
          [&](size_t hl) { return r.arow(tl, hl); });
    }
  }
  for (size_t tl = 0; tl < T; ++tl)
    for (size_t hl = 0; hl < G; ++hl) {
      float* oh = b.gate_and_out + (t0 + tl) * b.out_stride + (kvh * G + hl) * hd;
      for (size_t j = 0; j < d8; j += 8) store_head8(oh + j, _mm256_loadu_ps(r.arow(tl, hl) + j), b.gated);
      gate_tail(oh, d8, hd, b.gated);
    }
}

}  // namespace

void gqa_attention_kv_group_avx2(const float* q, KvView k_cache, KvView v_cache, float* scores, float* gate_and_out,
                                 float sm_scale, size_t num_heads, size_t num_kv_heads, size_t head_dim,
                                 size_t seq_len, bool gated, size_t kv_head, const float* sinks) {
  ZELMOR_ASSERT(k_cache.dtype == v_cache.dtype);
  simd::with_kv_dtype(k_cache.dtype, [&]<KvDtype D>() {
    kv_group<D>(q, k_cache.data, v_cache.data, scores, gate_and_out, sm_scale, num_heads, num_kv_heads, head_dim,
                seq_len, gated, kv_head, sinks);
  });
}

void gqa_attention_compute_avx2(const float* q, const float* k_cache, const float* v_cache, float* scores,
                                float* gate_and_out, float sm_scale, size_t num_heads, size_t num_kv_heads,
                                size_t head_dim, size_t seq_len, bool gated, const float* sinks) {
  if (num_kv_heads == 0 || num_heads < num_kv_heads) fail("attempt to divide by zero");
  for (size_t kvh = 0; kvh < num_kv_heads; ++kvh)
    gqa_attention_kv_group_avx2(q, kv_view(k_cache), kv_view(v_cache), scores, gate_and_out, sm_scale, num_heads,
                                num_kv_heads, head_dim, seq_len, gated, kvh, sinks);
}

size_t gqa_block_scratch_floats(const GqaBlock& b, size_t t0, size_t t1) {
  if (b.num_kv_heads == 0 || b.num_heads < b.num_kv_heads) fail("attempt to divide by zero");
  const size_t G = b.num_heads / b.num_kv_heads, T = t1 - t0;
  const size_t d8 = b.head_dim & ~size_t{7};
  return T * G * (b.p0 + t1 - first_key(b, b.p0 + t0) + d8) + kKeyTile * d8 + 16;
}

void gqa_attention_block_avx2(const GqaBlock& b, size_t kv_head, size_t t0, size_t t1, float* scratch) {
  if (b.num_kv_heads == 0 || b.num_heads < b.num_kv_heads) fail("attempt to divide by zero");
  ZELMOR_ASSERT(b.k_cache.dtype == b.v_cache.dtype);
  ZELMOR_ASSERT(kv_head < b.num_kv_heads && t0 < t1 && t1 <= b.n);
  simd::with_kv_dtype(b.k_cache.dtype, [&]<KvDtype D>() { block_group<D>(b, kv_head, t0, t1, scratch); });
}

}  // namespace zelmor
