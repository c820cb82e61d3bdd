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


template <KvDtype D>
void kv_group(const float* q, const void* k_cache, const void* v_cache, float* scores, float* gate_and_out,
              float sm_scale, size_t num_heads, size_t num_kv_heads, size_t head_dim, size_t seq_len, bool gated,
              size_t kv_head, const float* sinks) {
  if (num_kv_heads == 0 || num_heads < num_kv_heads) fail("attempt to divide by zero");
  const size_t group = num_heads / num_kv_heads;
  const size_t row = num_kv_heads * head_dim;
  const size_t d8 = head_dim & ~size_t{7};
  const size_t kvh = kv_head;
  for (size_t h = kvh * group; h < (kvh + 1) * group; ++h) {
    const float* qh = q + h * head_dim;
    float* sc = scores + h * seq_len;
    for (size_t t = 0; t < seq_len; ++t) {
      const size_t kt = t * row + kvh * head_dim;
      __m256 acc = _mm256_setzero_ps();
      for (size_t j = 0; j < d8; j += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(qh + j), simd::kv_load8<D>(k_cache, kt + j), acc);
      sc[t] = sm_scale * simd::hsum(acc);
    }
    softmax_row(sc, seq_len, sinks ? &sinks[h] : nullptr);

    float* oh = gate_and_out + h * head_dim;
    for (size_t j = 0; j < d8; j += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (size_t t = 0; t < seq_len; ++t)
        acc = _mm256_fmadd_ps(_mm256_set1_ps(sc[t]), simd::kv_load8<D>(v_cache, t * row + kvh * head_dim + j), acc);
      store_head8(oh + j, acc, gated);
    }
    gate_tail(oh, d8, head_dim, gated);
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

// Eight accumulators to their eight sums in lane order, each reduced in the
// tree of simd::hsum: (lanes i + i+4), then pairs, then the two pair sums.
inline __m256 hsum8(const __m256 (&a)[8]) {
  __m256 x[4];
  for (size_t i = 0; i < 4; ++i)
    x[i] = _mm256_add_ps(_mm256_permute2f128_ps(a[i], a[i + 4], 0x20), _mm256_permute2f128_ps(a[i], a[i + 4], 0x31));
  return _mm256_hadd_ps(_mm256_hadd_ps(x[0], x[1]), _mm256_hadd_ps(x[2], x[3]));
}

// acc[a * NK + c] = q head a . key c (tile rows of d8), each one FMA chain
// over d8 in order (the token kernel's chain); NQ x NK independent chains
// hide the FMA latency.
template <size_t NQ, size_t NK>
inline void dots(const float* q, size_t q_step, const float* k_rows, size_t d8, __m256 (&acc)[NQ * NK]) {
  for (auto& r : acc) r = _mm256_setzero_ps();
  for (size_t j = 0; j < d8; j += 8) {
    __m256 k[NK];
    for (size_t c = 0; c < NK; ++c) k[c] = _mm256_loadu_ps(k_rows + c * d8 + j);
    for (size_t a = 0; a < NQ; ++a) {
      const __m256 qv = _mm256_loadu_ps(q + a * q_step + j);
      for (size_t c = 0; c < NK; ++c) acc[a * NK + c] = _mm256_fmadd_ps(qv, k[c], acc[a * NK + c]);
    }
  }
}

// acc[0 .. 8 NC) += p[i] * v_rows[i], n tile rows (stride d8) in order.
template <size_t NC>
inline void value_sums(const float* p, const float* v_rows, size_t d8, size_t n, float* acc) {
  __m256 r[NC];
  for (size_t c = 0; c < NC; ++c) r[c] = _mm256_loadu_ps(acc + 8 * c);
  for (size_t i = 0; i < n; ++i) {
    const __m256 w = _mm256_set1_ps(p[i]);
    for (size_t c = 0; c < NC; ++c) r[c] = _mm256_fmadd_ps(w, _mm256_loadu_ps(v_rows + i * d8 + 8 * c), r[c]);
  }
  for (size_t c = 0; c < NC; ++c) _mm256_storeu_ps(acc + 8 * c, r[c]);
}

// The same for two heads at once (NC <= 4): each value load serves both.
template <size_t NC>
inline void value_sums2(const float* p0, const float* p1, const float* v_rows, size_t d8, size_t n, float* acc0,
                        float* acc1) {
  __m256 r0[NC], r1[NC];
  for (size_t c = 0; c < NC; ++c) r0[c] = _mm256_loadu_ps(acc0 + 8 * c), r1[c] = _mm256_loadu_ps(acc1 + 8 * c);
  for (size_t i = 0; i < n; ++i) {
    const __m256 w0 = _mm256_set1_ps(p0[i]), w1 = _mm256_set1_ps(p1[i]);
    for (size_t c = 0; c < NC; ++c) {
      const __m256 v = _mm256_loadu_ps(v_rows + i * d8 + 8 * c);
      r0[c] = _mm256_fmadd_ps(w0, v, r0[c]);
      r1[c] = _mm256_fmadd_ps(w1, v, r1[c]);
    }
  }
  for (size_t c = 0; c < NC; ++c) _mm256_storeu_ps(acc0 + 8 * c, r0[c]), _mm256_storeu_ps(acc1 + 8 * c, r1[c]);
}

inline void value_sums2_any(size_t nc, const float* p0, const float* p1, const float* v_rows, size_t d8, size_t n,
                            float* acc0, float* acc1) {
  switch (nc) {
    case 1: return value_sums2<1>(p0, p1, v_rows, d8, n, acc0, acc1);
    case 2: return value_sums2<2>(p0, p1, v_rows, d8, n, acc0, acc1);
    case 3: return value_sums2<3>(p0, p1, v_rows, d8, n, acc0, acc1);
    default: return value_sums2<4>(p0, p1, v_rows, d8, n, acc0, acc1);
  }
}

inline void value_sums_any(size_t nc, const float* p, const float* v_rows, size_t d8, size_t n, float* acc) {
  switch (nc) {
    case 1: return value_sums<1>(p, v_rows, d8, n, acc);
    case 2: return value_sums<2>(p, v_rows, d8, n, acc);
    case 3: return value_sums<3>(p, v_rows, d8, n, acc);
    case 4: return value_sums<4>(p, v_rows, d8, n, acc);
    case 5: return value_sums<5>(p, v_rows, d8, n, acc);
    case 6: return value_sums<6>(p, v_rows, d8, n, acc);
    case 7: return value_sums<7>(p, v_rows, d8, n, acc);
    default: return value_sums<8>(p, v_rows, d8, n, acc);
  }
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

// Scores of token tl's queries against keys [a, e) of the tile: head pairs
// against four keys at a time, an odd last head against eight.
void score_keys(const GroupRun& r, size_t tl, size_t a, size_t e) {
  const size_t hd = r.b.head_dim, d8 = r.d8;
  const __m256 scale = _mm256_set1_ps(r.b.sm_scale);
  auto k_rows = [&](size_t key) { return r.tile + (key - r.kb) * d8; };
  size_t hl = 0;
  for (; hl + 2 <= r.G; hl += 2) {
    float* s0 = r.srow(tl, hl, a);
    float* s1 = r.srow(tl, hl + 1, a);
    size_t key = a;
    for (; key + 4 <= e; key += 4) {
      __m256 acc[8];
      dots<2, 4>(r.q(tl, hl), hd, k_rows(key), d8, acc);
      const __m256 z = _mm256_mul_ps(scale, hsum8(acc));
      _mm_storeu_ps(s0 + (key - a), _mm256_castps256_ps128(z));
      _mm_storeu_ps(s1 + (key - a), _mm256_extractf128_ps(z, 1));
    }
    for (; key < e; ++key) {
      __m256 acc[2];
      dots<2, 1>(r.q(tl, hl), hd, k_rows(key), d8, acc);
      s0[key - a] = r.b.sm_scale * simd::hsum(acc[0]);
      s1[key - a] = r.b.sm_scale * simd::hsum(acc[1]);
    }
  }
  if (hl < r.G) {
    float* s = r.srow(tl, hl, a);
    size_t key = a;
    for (; key + 8 <= e; key += 8) {
      __m256 acc[8];
      dots<1, 8>(r.q(tl, hl), hd, k_rows(key), d8, acc);
      _mm256_storeu_ps(s + (key - a), _mm256_mul_ps(scale, hsum8(acc)));
    }
    for (; key < e; ++key) {
      __m256 acc[1];
      dots<1, 1>(r.q(tl, hl), hd, k_rows(key), d8, acc);
      s[key - a] = r.b.sm_scale * simd::hsum(acc[0]);
    }
  }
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
      if (a < e) score_keys(r, tl, a, e);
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
      const float* v_rows = r.tile + (a - kb) * d8;
      size_t hl = 0;
      for (; hl + 2 <= G; hl += 2)
        for (size_t c0 = 0; c0 < d8; c0 += 32)
          value_sums2_any(std::min<size_t>(4, (d8 - c0) / 8), r.srow(tl, hl, a), r.srow(tl, hl + 1, a), v_rows + c0,
                          d8, e - a, r.arow(tl, hl) + c0, r.arow(tl, hl + 1) + c0);
      if (hl < G)
        for (size_t c0 = 0; c0 < d8; c0 += 64)
          value_sums_any(std::min<size_t>(8, (d8 - c0) / 8), r.srow(tl, hl, a), v_rows + c0, d8, e - a,
                         r.arow(tl, hl) + c0);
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
