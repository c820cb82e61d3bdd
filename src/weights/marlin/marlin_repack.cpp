// Marlin repack of INT4 / INT8 matrices and of whole experts.
//
// The output is produced one k-tile (16 input columns, one output row of the
// Marlin layout) at a time: the 16 columns' codes of every matrix row are
// unpacked into an [N][16] slab, cut into 16x16 tiles (a byte transpose per
// tile), permuted per 1024-code chunk and packed. For INT8 the tiling and the
// permutation are one gather that writes the output bytes directly, so its
// pack phase costs nothing. The slab buffers (16N bytes each) are allocated
// once per call and stay in cache. A matrix may be read from two row-major
// buffers back to back (gate then up) plus zero rows (down-projection
// padding), so no concatenated copy of an expert is ever made.
#include "weights/marlin/marlin_repack.hpp"

#include <emmintrin.h>  // SSE2 is part of baseline x86-64

#include <atomic>
#include <chrono>
#include <cstring>

#include "common/fault.hpp"
#include "common/log.hpp"
#include "weights/block_transpose.hpp"

namespace zelmor {
namespace {

// Permutation of one 1024-code chunk. For each of 32 groups of 8 tile
// positions, four copies offset by 0/256/512/768 (the four n-tiles of the
// chunk); then each run of `interleave.size()` entries is reordered.
template <size_t R>
constexpr std::array<uint16_t, 1024> make_perm(const std::array<int, R>& interleave) {
  std::array<uint16_t, 1024> p{};
  size_t at = 0;
  for (int i = 0; i < 32; ++i) {
    const int col = i / 4, r = 2 * (i % 4);
    const int base[8] = {16 * r + col,           16 * (r + 1) + col,     16 * (r + 8) + col,
                         16 * (r + 9) + col,     16 * r + col + 8,       16 * (r + 1) + col + 8,
                         16 * (r + 8) + col + 8, 16 * (r + 9) + col + 8};
    for (int off = 0; off < 1024; off += 256) {
      for (int v : base) p[at++] = static_cast<uint16_t>(v + off);
    }
  }
  std::array<uint16_t, 1024> out{};
  for (size_t g = 0; g < 1024; g += R) {
    for (size_t m = 0; m < R; ++m) out[g + m] = p[g + interleave[m]];
  }
  return out;
}

constexpr std::array<uint16_t, 1024> kPermInt4 = make_perm(std::array<int, 8>{0, 2, 4, 6, 1, 3, 5, 7});
constexpr std::array<uint16_t, 1024> kPermInt8 = make_perm(std::array<int, 4>{0, 2, 1, 3});

constexpr std::array<uint8_t, 64> make_scale_perm() {
  std::array<uint8_t, 64> p{};
  for (int j = 0; j < 64; ++j) p[j] = static_cast<uint8_t>(8 * (j % 8) + j / 8);
  return p;
}
constexpr std::array<uint8_t, 64> kScalePerm = make_scale_perm();
constexpr std::array<uint8_t, 32> kScalePermSingle = {0, 1, 8,  9,  16, 17, 24, 25, 2, 3, 10, 11, 18, 19, 26, 27,
                                                      4, 5, 12, 13, 20, 21, 28, 29, 6, 7, 14, 15, 22, 23, 30, 31};

// Rows 0..rows_a-1 from `a`, then rows_b from `b`, then `pad` rows whose
// packed elements and scales are all zero bits.
template <typename E>
struct RowSource {
  const E* a = nullptr;
  const uint16_t* a_scales = nullptr;
  size_t rows_a = 0;
  const E* b = nullptr;
  const uint16_t* b_scales = nullptr;
  size_t rows_b = 0;
  size_t pad = 0;
  size_t k = 0;
  size_t group_size = 0;

  size_t rows() const { return rows_a + rows_b + pad; }
  // Elements per row: words for INT4, bytes for INT8.
  size_t row_elems() const { return sizeof(E) == 4 ? k / 8 : k; }
  size_t groups() const { return k / group_size; }
  const E* row(size_t n) const {
    if (n < rows_a) return a + n * row_elems();
    n -= rows_a;
    return n < rows_b ? b + n * row_elems() : nullptr;
  }
  const uint16_t* scale_row(size_t n) const {
    if (n < rows_a) return a_scales + n * groups();
    n -= rows_a;
    return n < rows_b ? b_scales + n * groups() : nullptr;
  }
};

template <typename Q, typename E>
RowSource<E> single_source(const Q& q, const E* packed) {
  RowSource<E> s;
  s.a = packed;
  s.a_scales = q.scales.data();
  s.rows_a = q.rows;
  s.k = q.cols;
  s.group_size = q.group_size;
  return s;
}

template <typename E>
void check_source(const RowSource<E>& s) {
  ZELMOR_ASSERT_MSG(s.k % 16 == 0, "K ({}) must be divisible by {}", s.k, 16);
  ZELMOR_ASSERT_MSG(s.rows() % 64 == 0, "N ({}) must be divisible by 64 (Marlin tile constraint)", s.rows());
  ZELMOR_ASSERT(s.group_size != 0);
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Phase timer: add() charges the time since the previous mark to a bucket.
struct PhaseTimer {
  Clock::time_point mark = Clock::now();
  void add(double& bucket_ms) {
    const auto now = Clock::now();
    bucket_ms += std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
  }
};

// Scales: transposed to [G][N], then permuted in blocks of 64 (several groups
// per row) or 32 (one group per row).
template <typename E>
std::vector<uint16_t> permuted_scales(const RowSource<E>& s) {
  const size_t n = s.rows(), g = s.groups();
  std::vector<uint16_t> t(g * n, 0);  // [G][N] bf16
  for (size_t r = 0; r < n; ++r) {
    const uint16_t* src = s.scale_row(r);
    if (src == nullptr) continue;
    for (size_t j = 0; j < g; ++j) t[j * n + r] = src[j];
  }
  std::vector<uint16_t> out(g * n);
  if (s.group_size < s.k) {
    for (size_t b = 0; b < t.size(); b += 64)
      for (size_t j = 0; j < 64; ++j) out[b + j] = t[b + kScalePerm[j]];
  } else {
    for (size_t b = 0; b < t.size(); b += 32)
      for (size_t j = 0; j < 32; ++j) out[b + j] = t[b + kScalePermSingle[j]];
  }
  return out;
}

// Sampled phase log: the first five calls and every 384th after.
bool should_log(std::atomic<uint64_t>& counter) {
  const uint64_t prev = counter.fetch_add(1, std::memory_order_relaxed);
  return prev < 5 || prev % 384 == 0;
}

std::atomic<uint64_t> g_int4_calls{0};
std::atomic<uint64_t> g_int8_calls{0};

// Rows of a slab in source order: calls f(r, p) with p the row's elements
// (nullptr for padding rows) without a per-row branch on the segments.
template <typename E, typename F>
void for_rows(const RowSource<E>& s, F&& f) {
  const size_t re = s.row_elems();
  for (size_t r = 0; r < s.rows_a; ++r) f(r, s.a + r * re);
  for (size_t r = 0; r < s.rows_b; ++r) f(s.rows_a + r, s.b + r * re);
  for (size_t r = 0; r < s.pad; ++r) f(s.rows_a + s.rows_b + r, static_cast<const E*>(nullptr));
}

MarlinWeight repack_int4(const RowSource<uint32_t>& s) {
  check_source(s);
  const auto t_start = Clock::now();
  const size_t n = s.rows(), k = s.k, ktiles = k / 16;
  const size_t row_codes = 16 * n;  // codes per Marlin row

  MarlinWeight out;
  out.k = k;
  out.n = n;
  out.group_size = s.group_size;
  out.packed.assign(ktiles * 2 * n, 0);  // [K/16][2N] u32

  std::vector<uint8_t> c(row_codes);     // [N][16] codes of one k-tile, row-major
  std::vector<uint8_t> t(row_codes);     // [N/16][16][16] tiles, k-major inside
  std::vector<uint8_t> perm(row_codes);  // [N/64][1024] permuted chunks
  const __m128i lo_nib = _mm_set1_epi8(0x0F);
  double unpack_ms = 0, transpose_ms = 0, tile_ms = 0, pack_ms = 0;
  PhaseTimer timer;
  for (size_t kt = 0; kt < ktiles; ++kt) {
    // codes: c[n][dk] = nibble of row n, column 16kt+dk (2 words per row)
    for_rows(s, [&](size_t r, const uint32_t* p) {
      const __m128i w = p ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * kt)) : _mm_setzero_si128();
      const __m128i lo = _mm_and_si128(w, lo_nib);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(w, 4), lo_nib);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&c[16 * r]), _mm_unpacklo_epi8(lo, hi));
    });
    timer.add(unpack_ms);
    // tiles: t[256nt + 16dk + dn] = c[16nt + dn][dk]
    for (size_t nt = 0; nt < n / 16; ++nt) transpose16x16(&c[256 * nt], 16, &t[256 * nt], 16);
    timer.add(transpose_ms);
    for (size_t ch = 0; ch < row_codes; ch += 1024) {
      const uint8_t* src = t.data() + ch;
      uint8_t* dst = perm.data() + ch;
      for (size_t j = 0; j < 1024; ++j) dst[j] = src[kPermInt4[j]];
    }
    timer.add(tile_ms);
    // 8 codes per word, code i in bits 4i..4i+3: join byte pairs, narrow
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.packed.data() + kt * 2 * n);
    for (size_t b = 0; b < row_codes; b += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&perm[b]));
      __m128i y = _mm_or_si128(x, _mm_srli_epi16(x, 4));
      y = _mm_and_si128(y, _mm_set1_epi16(0xFF));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + b / 2), _mm_packus_epi16(y, y));
    }
    timer.add(pack_ms);
  }
  double scales_ms = 0;
  out.scales = permuted_scales(s);
  timer.add(scales_ms);

  if (should_log(g_int4_calls)) {
    ZLOG(WeightsMarlin, debug,
         "marlin_repack [{}×{}] total={:.1f}ms: unpack={:.1f} transpose={:.1f} tile={:.1f} pack={:.1f} "
         "scales={:.1f}ms",
         n, k, ms_since(t_start), unpack_ms, transpose_ms, tile_ms, pack_ms, scales_ms);
  }
  return out;
}

MarlinWeight repack_int8(const RowSource<int8_t>& s) {
  check_source(s);
  const auto t_start = Clock::now();
  const size_t n = s.rows(), k = s.k, ktiles = k / 16;
  const size_t row_codes = 16 * n;

  MarlinWeight out;
  out.k = k;
  out.n = n;
  out.group_size = s.group_size;
  out.packed.assign(ktiles * 4 * n, 0);  // [K/16][4N] u32

  // Where chunk entry j reads in the [N][16] code slab, relative to the
  // chunk's first row: tile and permutation in one gather.
  std::array<uint16_t, 1024> src_of{};
  for (size_t j = 0; j < 1024; ++j) {
    const size_t p = kPermInt8[j], ntl = p / 256, dk = (p % 256) / 16, dn = p % 16;
    src_of[j] = static_cast<uint16_t>((16 * ntl + dn) * 16 + dk);
  }

  std::vector<uint8_t> c(row_codes);  // [N][16] codes of one k-tile, row-major
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  double convert_ms = 0, tile_ms = 0, pack_ms = 0;
  PhaseTimer timer;
  for (size_t kt = 0; kt < ktiles; ++kt) {
    // codes: c[n][dk] = byte of row n, column 16kt+dk, plus 128
    for_rows(s, [&](size_t r, const int8_t* p) {
      const __m128i v = p ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * kt)) : _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&c[16 * r]), _mm_xor_si128(v, flip));
    });
    timer.add(convert_ms);
    // 4 codes per word, code i in bits 8i..8i+7: little-endian bytes, so the
    // gather writes straight into the output row
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.packed.data() + kt * 4 * n);
    for (size_t ch = 0; ch < n / 64; ++ch) {
      const uint8_t* src = c.data() + 1024 * ch;
      uint8_t* d = dst + 1024 * ch;
      for (size_t j = 0; j < 1024; ++j) d[j] = src[src_of[j]];
    }
    timer.add(tile_ms);
  }
  double scales_ms = 0;
  out.scales = permuted_scales(s);
  timer.add(scales_ms);

  if (should_log(g_int8_calls)) {
    ZLOG(WeightsMarlin, debug,
         "marlin_repack_int8 [{}×{}] total={:.1f}ms: convert={:.1f} tile+perm={:.1f} pack={:.1f} scales={:.1f}ms", n,
         k, ms_since(t_start), convert_ms, tile_ms, pack_ms, scales_ms);
  }
  return out;
}

template <typename Q>
void check_payload(const Q& q, size_t values_per_elem) {
  ZELMOR_ASSERT(q.group_size != 0);
  ZELMOR_ASSERT(q.packed.size() == q.rows * (q.cols / values_per_elem));
  ZELMOR_ASSERT(q.scales.size() == q.rows * (q.cols / q.group_size));
}

}  // namespace

const std::array<uint16_t, 1024>& marlin_perm_int4() { return kPermInt4; }
const std::array<uint16_t, 1024>& marlin_perm_int8() { return kPermInt8; }
const std::array<uint8_t, 64>& marlin_scale_perm() { return kScalePerm; }
const std::array<uint8_t, 32>& marlin_scale_perm_single() { return kScalePermSingle; }

MarlinWeight marlin_repack(const QuantizedInt4& q) {
  auto s = single_source(q, q.packed.data());
  check_source(s);
  check_payload(q, 8);
  return repack_int4(s);
}

MarlinWeight marlin_repack_int8(const QuantizedInt8& q) {
  auto s = single_source(q, q.packed.data());
  check_source(s);
  check_payload(q, 1);
  return repack_int8(s);
}

size_t marlin_w2_padded_n(size_t hidden_size, size_t intermediate_size) {
  return (hidden_size == intermediate_size && hidden_size % 256 != 0) ? hidden_size + 64 : hidden_size;
}

ExpertByteSizes marlin_expert_byte_sizes(size_t hidden_size, size_t intermediate_size, size_t group_size,
                                         uint32_t num_bits) {
  ZELMOR_ASSERT(group_size != 0);
  const size_t h = hidden_size, i = intermediate_size, e = num_bits == 4 ? 8 : 4;
  const size_t hp = marlin_w2_padded_n(h, i);
  ExpertByteSizes s;
  s.w13_packed = 2 * i * (h / e) * 4;
  s.w13_scales = 2 * i * (h / group_size) * 2;
  s.w2_packed = hp * (i / e) * 4;
  s.w2_scales = hp * (i / group_size) * 2;
  return s;
}

namespace {

// Gate rows then up rows as one [2I][H] matrix; down [H][I] plus padding rows.
template <typename Q, typename E>
void expert_sources(const Q& gate, const Q& up, const Q& down, const E* gp, const E* upp, const E* dp,
                    size_t values_per_elem, RowSource<E>& w13, RowSource<E>& w2) {
  const size_t hidden = gate.cols, inter = gate.rows;
  // The two halves must share a shape, or rows of one would be read with the
  // other's stride.
  check_payload(gate, values_per_elem);
  check_payload(up, values_per_elem);
  check_payload(down, values_per_elem);
  ZELMOR_ASSERT(up.rows == inter && up.cols == hidden && up.group_size == gate.group_size);
  ZELMOR_ASSERT(down.rows == hidden && down.cols == inter);

  w13.a = gp;
  w13.a_scales = gate.scales.data();
  w13.rows_a = inter;
  w13.b = upp;
  w13.b_scales = up.scales.data();
  w13.rows_b = inter;
  w13.k = hidden;
  w13.group_size = gate.group_size;

  w2 = single_source(down, dp);
  w2.pad = marlin_w2_padded_n(hidden, inter) - hidden;
}

UnifiedExpertWeights assemble(MarlinWeight w13, MarlinWeight w2, size_t hidden, size_t inter, size_t group_size,
                              uint8_t bits) {
  UnifiedExpertWeights out;
  out.w13_packed = std::move(w13.packed);
  out.w13_scales = std::move(w13.scales);
  out.w2_packed = std::move(w2.packed);
  out.w2_scales = std::move(w2.scales);
  out.hidden_size = hidden;
  out.intermediate_size = inter;
  out.group_size = group_size;
  out.tiled = false;
  out.w13_bits = bits;
  out.w2_bits = bits;
  return out;
}

}  // namespace

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights_marlin(const ExpertWeights& expert, uint32_t num_bits) {
  if (num_bits == 4) {
    const QuantizedInt4& gate = expert.gate.as_int4();
    const QuantizedInt4& up = expert.up.as_int4();
    const QuantizedInt4& down = expert.down.as_int4();
    RowSource<uint32_t> w13, w2;
    expert_sources(gate, up, down, gate.packed.data(), up.packed.data(), down.packed.data(), 8, w13, w2);
    check_source(w13);
    check_source(w2);
    MarlinWeight m13 = repack_int4(w13);
    MarlinWeight m2 = repack_int4(w2);
    return assemble(std::move(m13), std::move(m2), gate.cols, gate.rows, gate.group_size, 4);
  }
  if (!expert.gate.is_int8()) fail("Expected INT8 gate for Marlin INT8");
  if (!expert.up.is_int8()) fail("Expected INT8 up for Marlin INT8");
  if (!expert.down.is_int8()) fail("Expected INT8 down for Marlin INT8");
  const QuantizedInt8& gate = expert.gate.as_int8();
  const QuantizedInt8& up = expert.up.as_int8();
  const QuantizedInt8& down = expert.down.as_int8();
  RowSource<int8_t> w13, w2;
  expert_sources(gate, up, down, gate.packed.data(), up.packed.data(), down.packed.data(), 1, w13, w2);
  check_source(w13);
  check_source(w2);
  MarlinWeight m13 = repack_int8(w13);
  MarlinWeight m2 = repack_int8(w2);
  return assemble(std::move(m13), std::move(m2), gate.cols, gate.rows, gate.group_size, 8);
}

}  // namespace zelmor
