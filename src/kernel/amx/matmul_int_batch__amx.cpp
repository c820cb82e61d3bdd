// INT4 and INT8 transposed range kernels for a batch of activations on AMX tiles.
//
// Each 16-bit activation code a is split into a signed high byte h and an
// unsigned low byte l (a = 256 h + l); per group, one signed x signed tile
// product sums h against the weights widened to signed bytes and one
// unsigned x signed product sums l, and 256 * H + L (wrapping i32) is the same
// exact group sum the other kernels form. The per-column fold that follows is
// theirs: fused for columns in blocks of 8, unfused for the last (< 8) columns
// of a range, group after group, so every output matches bit for bit.
//
// Narrower batches take the AVX-512 batch kernels (measured faster there:
// the weight unpack and the 16-row tiles do not pay off; see kMinTileBatch).
//
// Per group and pair of 16-column blocks the weights are unpacked once into
// the tile layout (4 consecutive inputs of a column side by side, 16 columns
// a row) in L1, and those tiles serve every 16-row block of token rows.
#include <algorithm>
#include <vector>

#include "kernel/amx/kernel_bodies__amx.hpp"
#include "kernel/amx/tile_ops__amx.hpp"
#include "kernel/range_tail.hpp"

namespace zelmor::ZELMOR_AMX_NS {
namespace {

// Tile registers: sums of h and of l for two 16-column blocks, the token
// rows' high and low bytes, and the two blocks' weights.
enum : int { kSumH0, kSumL0, kSumH1, kSumL1, kActH, kActL, kW0, kW1 };

// How one group meets the tiles: steps of kc inputs (a multiple of 4, at most
// 64), the last step zero-padded, so a group spans gpad = steps * kc bytes.
struct GroupSteps {
  size_t kc, steps, gpad;
};

GroupSteps group_steps(size_t group_size) {
  const size_t kc = std::min<size_t>(kTileBytes, (group_size + 3) / 4 * 4);
  const size_t steps = (group_size + kc - 1) / kc;
  return {kc, steps, steps * kc};
}

// Group g of every activation: hi, lo [row blocks][steps][16 rows][kc], rows
// past the batch and inputs past the group zero, so each tile load reads one
// contiguous KiB: byte j of step s, row r of block t holds input
// g * group_size + s * kc + j of activation 16 t + r.
void split_group(const int16_t* const* acts, size_t batch, size_t g, size_t group_size, const GroupSteps& gs,
                 int8_t* hi, uint8_t* lo) {
  for (size_t b = 0; b < batch; ++b) {
    const size_t base = b / kTileRows * gs.gpad * kTileRows + b % kTileRows * gs.kc;
    for (size_t s = 0; s < gs.steps; ++s) {
      const int16_t* a = acts[b] + g * group_size + s * gs.kc;
      const size_t len = std::min(gs.kc, group_size - s * gs.kc);
      int8_t* h = hi + base + s * kTileRows * gs.kc;
      uint8_t* l = lo + base + s * kTileRows * gs.kc;
      size_t j = 0;
      for (; j + 32 <= len; j += 32) {
        const __m512i v = _mm512_loadu_si512(a + j);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + j), _mm512_cvtepi16_epi8(_mm512_srai_epi16(v, 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + j), _mm512_cvtepi16_epi8(v));
      }
      for (; j < len; ++j) {
        h[j] = static_cast<int8_t>(a[j] >> 8);
        l[j] = static_cast<uint8_t>(a[j] & 0xFF);
      }
    }
  }
}

// One 16-column block of one group in the tile layout: out [steps][kc/4][64]
// bytes, row r of step s = inputs s*kc + 4r .. +3 of the group, 4 bytes per
// column. w: the group's first word row at the block's first column;
// columns past `count` read as nibble 0 (never folded).
void unpack_int4(const uint32_t* w, size_t n, size_t count, const GroupSteps& gs, size_t group_size,
                 int8_t* out) {
  // Bit offsets of nibbles 0-3 (even rows) and 4-7 (odd rows) of the two words of each qword.
  const __m512i even = _mm512_set1_epi64(0x2C2824200C080400LL);
  const __m512i odd = _mm512_set1_epi64(0x3C3834301C181410LL);
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i eight = _mm512_set1_epi8(8);
  for (size_t s = 0; s < gs.steps; ++s) {
    for (size_t r = 0; r < gs.kc / 4; r += 2) {
      int8_t* dst = out + (s * gs.kc / 4 + r) * kTileBytes;
      const size_t k = s * gs.kc + 4 * r;
      if (k >= group_size) {
        std::memset(dst, 0, 2 * kTileBytes);
        continue;
      }
      const uint32_t* src = w + k / 8 * n;
      _mm_prefetch(reinterpret_cast<const char*>(src + group_size / 8 * n), _MM_HINT_T0);
      const __m512i x = simd512::load_epi32(src, count);
      const __m512i lo = _mm512_sub_epi8(_mm512_and_si512(_mm512_multishift_epi64_epi8(even, x), low4), eight);
      const __m512i hi = _mm512_sub_epi8(_mm512_and_si512(_mm512_multishift_epi64_epi8(odd, x), low4), eight);
      _mm512_storeu_si512(dst, lo);
      _mm512_storeu_si512(dst + kTileBytes, hi);
    }
  }
}

// The same for INT8: w is the group's first byte row at the block's first column.
void unpack_int8(const int8_t* w, size_t n, size_t count, const GroupSteps& gs, size_t group_size, int8_t* out) {
  // Byte 4c + i of a row takes byte c of input row i (rows side by side, 16 bytes each).
  alignas(64) static constexpr uint8_t kIdx[64] = {
      0,  16, 32, 48, 1,  17, 33, 49, 2,  18, 34, 50, 3,  19, 35, 51, 4,  20, 36, 52, 5,  21,
      37, 53, 6,  22, 38, 54, 7,  23, 39, 55, 8,  24, 40, 56, 9,  25, 41, 57, 10, 26, 42, 58,
      11, 27, 43, 59, 12, 28, 44, 60, 13, 29, 45, 61, 14, 30, 46, 62, 15, 31, 47, 63};
  const __m512i idx = _mm512_load_si512(kIdx);
  for (size_t s = 0; s < gs.steps; ++s) {
    for (size_t r = 0; r < gs.kc / 4; ++r) {
      const size_t k = s * gs.kc + 4 * r;
      __m128i rows[4];
      for (size_t i = 0; i < 4; ++i) {
        if (k + i < group_size) {
          const int8_t* src = w + (k + i) * n;
          rows[i] = simd512::load_epi8(src, count);
        } else {
          rows[i] = _mm_setzero_si128();
        }
      }
      __m512i v = _mm512_castsi128_si512(rows[0]);
      v = _mm512_inserti32x4(v, rows[1], 1);
      v = _mm512_inserti32x4(v, rows[2], 2);
      v = _mm512_inserti32x4(v, rows[3], 3);
      _mm512_storeu_si512(out + (s * gs.kc / 4 + r) * kTileBytes, _mm512_permutexvar_epi8(idx, v));
    }
  }
}

// One block's weight scales widened to f32 (the first `count` of 16).
__m512 widen_scales(const uint16_t* wscale, size_t count) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(simd512::load_epi16(wscale, count)), 16));
}

// One token row of one 16-column block: the group sum 256 * hsum + lsum folded
// into out[0, count), fused for the first `fused` columns, unfused after them.
// ws: the block's scales widened (widen_scales), wscale the same as bf16.
inline void fold_row(const int32_t* hsum, const int32_t* lsum, size_t count, size_t fused, float act_scale,
                     __m512 ws, const uint16_t* wscale, float* out) {
  const __m512i acc = _mm512_add_epi32(_mm512_slli_epi32(_mm512_load_si512(hsum), 8), _mm512_load_si512(lsum));
  const __m512 s = _mm512_mul_ps(_mm512_set1_ps(act_scale), ws);
  if (fused == 16) {
    _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc), s, _mm512_loadu_ps(out)));
    return;
  }
  if (fused > 0) {
    simd512::store_ps(out, fused, _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc), s, simd512::load_ps(out, fused)));
  }
  alignas(64) int32_t sums[16];
  _mm512_store_si512(sums, acc);
  for (size_t j = fused; j < count; ++j) out[j] = range_tail::fold_unfused(out[j], wscale[j], act_scale, sums[j]);
}

template <bool kInt8>
void tile_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n, size_t n_start,
                size_t n_count, size_t group_size) {
  for (size_t b = 0; b < batch; ++b) std::fill_n(outs[b], n_count, 0.0f);
  const size_t groups = k / group_size;
  if (groups == 0 || n_count == 0) return;
  const GroupSteps gs = group_steps(group_size);
  const size_t blocks = (batch + kTileRows - 1) / kTileRows;
  const size_t act_block = kTileRows * gs.gpad;  // bytes of one group's 16 rows
  std::vector<int8_t> hi(blocks * act_block);      // one group, see split_group
  std::vector<uint8_t> lo(blocks * act_block);     // the same, low bytes
  const size_t block_bytes = gs.gpad / 4 * kTileBytes;
  std::vector<int8_t> wt(2 * block_bytes);  // [2 blocks][steps][kc/4][64] weight tiles of one group

  TileConfig cfg;
  for (int t : {kSumH0, kSumL0, kSumH1, kSumL1}) cfg.set(t, kTileRows, kTileBytes);
  cfg.set(kActH, kTileRows, gs.kc);
  cfg.set(kActL, kTileRows, gs.kc);
  cfg.set(kW0, gs.kc / 4, kTileBytes);
  cfg.set(kW1, gs.kc / 4, kTileBytes);
  Tiles tiles(cfg);
  // Sums of two blocks of rows: one being folded while the tiles fill the other.
  alignas(64) int32_t sums[2][4][kTileRows][16];
  const size_t full = n_count / 8 * 8;
  auto fused_of = [&](size_t c, size_t count) { return std::min(count, full > c ? full - c : 0); };
  // The block whose sums wait in sums[buf], folded after the next block's
  // products are issued, so the fold runs beside the tile unit, not after it.
  struct Pending {
    size_t g, c0, cnt0, cnt1, tb;
    int buf;
  };
  Pending pending{};
  bool has_pending = false;
  auto fold = [&](const Pending& p) {
    const uint16_t* ws = scales + p.g * n + n_start + p.c0;
    const size_t m_end = std::min(batch, (p.tb + 1) * kTileRows);
    const auto& sb = sums[p.buf];
    const size_t fused0 = fused_of(p.c0, p.cnt0), fused1 = fused_of(p.c0 + 16, p.cnt1);
    const __m512 ws0 = widen_scales(ws, p.cnt0);
    const __m512 ws1 = p.cnt1 ? widen_scales(ws + 16, p.cnt1) : _mm512_setzero_ps();
    for (size_t m = p.tb * kTileRows; m < m_end; ++m) {
      const size_t r = m - p.tb * kTileRows;
      const float as = act_scales[m][p.g];
      fold_row(sb[0][r], sb[1][r], p.cnt0, fused0, as, ws0, ws, outs[m] + p.c0);
      if (p.cnt1) fold_row(sb[2][r], sb[3][r], p.cnt1, fused1, as, ws1, ws + 16, outs[m] + p.c0 + 16);
    }
  };

  int buf = 0;
  for (size_t g = 0; g < groups; ++g) {
    split_group(acts, batch, g, group_size, gs, hi.data(), lo.data());
    for (size_t c0 = 0; c0 < n_count; c0 += 32) {
      const size_t cnt0 = std::min<size_t>(16, n_count - c0);
      const size_t cnt1 = c0 + 16 < n_count ? std::min<size_t>(16, n_count - c0 - 16) : 0;
      for (size_t blk = 0; blk < (cnt1 ? 2u : 1u); ++blk) {
        const size_t col = n_start + c0 + 16 * blk;
        const size_t cnt = blk ? cnt1 : cnt0;
        if constexpr (kInt8) {
          const int8_t* w = reinterpret_cast<const int8_t*>(packed) + g * group_size * n + col;
          unpack_int8(w, n, cnt, gs, group_size, wt.data() + blk * block_bytes);
        } else {
          unpack_int4(packed + g * group_size / 8 * n + col, n, cnt, gs, group_size, wt.data() + blk * block_bytes);
        }
      }
      for (size_t tb = 0; tb < blocks; ++tb) {
        const int8_t* ah = hi.data() + tb * act_block;
        const uint8_t* al = lo.data() + tb * act_block;
        tiles.zero<kSumH0>();
        tiles.zero<kSumL0>();
        if (cnt1) {
          tiles.zero<kSumH1>();
          tiles.zero<kSumL1>();
        }
        for (size_t s = 0; s < gs.steps; ++s) {
          tiles.load<kActH>(ah + s * kTileRows * gs.kc, gs.kc);
          tiles.load<kActL>(al + s * kTileRows * gs.kc, gs.kc);
          tiles.load<kW0>(wt.data() + s * gs.kc / 4 * kTileBytes, kTileBytes);
          tiles.dpbssd<kSumH0, kActH, kW0>();
          tiles.dpbusd<kSumL0, kActL, kW0>();
          if (cnt1) {
            tiles.load<kW1>(wt.data() + block_bytes + s * gs.kc / 4 * kTileBytes, kTileBytes);
            tiles.dpbssd<kSumH1, kActH, kW1>();
            tiles.dpbusd<kSumL1, kActL, kW1>();
          }
        }
        if (has_pending) fold(pending);
        auto& sb = sums[buf];
        tiles.store<kSumH0>(sb[0], kTileBytes);
        tiles.store<kSumL0>(sb[1], kTileBytes);
        if (cnt1) {
          tiles.store<kSumH1>(sb[2], kTileBytes);
          tiles.store<kSumL1>(sb[3], kTileBytes);
        }
        pending = {g, c0, cnt0, cnt1, tb, buf};
        has_pending = true;
        buf ^= 1;
      }
    }
  }
  if (has_pending) fold(pending);
}

// Fewest activations the tiles take: below, the AVX-512 batch kernels are
// faster (2048x1536 cold: INT4 at 8 activations 100 GMAC per CPU-second on
// tiles against 83, at 6 60 against 78; INT8 at 8 35 against 40).
template <bool kInt8>
inline constexpr size_t kMinTileBatch = kInt8 ? kMaxBatchColumns + 1 : kMaxBatchColumns;

// The table entry: the AVX-512 body (`narrow`) below kMinTileBatch activations, tiles from there.
template <bool kInt8>
void range_batch(KernelTable::BatchRangeFn narrow, const uint32_t* packed, const uint16_t* scales,
                 const int16_t* const* acts, const float* const* act_scales, float* const* outs, size_t batch,
                 size_t k, size_t n, size_t n_start, size_t n_count, size_t group_size) {
  if (batch < kMinTileBatch<kInt8>) {
    narrow(packed, scales, acts, act_scales, outs, batch, k, n, n_start, n_count, group_size);
  } else {
    tile_batch<kInt8>(packed, scales, acts, act_scales, outs, batch, k, n, n_start, n_count, group_size);
  }
}

}  // namespace

void int4_range_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                      const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n,
                      size_t n_start, size_t n_count, size_t group_size) {
  range_batch<false>(ZELMOR_AVX512_NS::int4_range_batch, packed, scales, acts, act_scales, outs, batch, k, n,
                     n_start, n_count, group_size);
}

void int8_range_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                      const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n,
                      size_t n_start, size_t n_count, size_t group_size) {
  range_batch<true>(ZELMOR_AVX512_NS::int8_range_batch, packed, scales, acts, act_scales, outs, batch, k, n,
                    n_start, n_count, group_size);
}

}  // namespace zelmor::ZELMOR_AMX_NS
