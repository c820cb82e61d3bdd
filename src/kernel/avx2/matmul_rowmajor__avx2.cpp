// Row-major integer kernels: 16 inputs per step are decoded to i16 in input
// order and multiplied with the 16 activations by one vpmaddwd, so lane i of
// the eight holds inputs 2i and 2i+1 of every 16-input step.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "common/fault.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/matmul_rowmajor.hpp"

namespace zelmor {
namespace {

// Places the bf16 bit pattern as the upper half of an f32 with the low mantissa bits zero, so
// widening is exact: 0x3F80 becomes 0x3F800000, which is 1.0f.
inline float widen_bf16(uint16_t b) {
  uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))
inline float reduce_lanes(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 h = _mm_hadd_ps(s, s);  // (s0+s1, s2+s3, ..)
  // movehdup copies lane 1 of h, which is s2+s3, down to lane 0, so the scalar add gives the
  // pairing shown above.
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

// 16 INT4 inputs (two words) as i16 in input order, offset removed.
inline __m256i decode_int4x16(const uint32_t* w) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
  const __m128i m = _mm_set1_epi8(0x0F);
  // The masked bytes are the even inputs of each byte and the 16-bit shift gives the odd ones; the
  // mask drops the bits shifted in from the neighbouring byte.
  const __m128i lo = _mm_and_si128(x, m);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), m);
  // Interleaving puts byte j's low nibble at position 2j and its high nibble at 2j+1. Subtracting
  // 8 maps codes 0..15 to -8..7, so byte 0x3A gives 2 and then -5.
  const __m128i bytes = _mm_sub_epi8(_mm_unpacklo_epi8(lo, hi), _mm_set1_epi8(8));
  return _mm256_cvtepi8_epi16(bytes);
}

inline __m256i decode_int8x16(const int8_t* w) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}

template <typename Decode>
void rows_kernel(size_t rows, size_t k, size_t group_size, size_t row_stride, const uint16_t* scales,
                 const int16_t* act, const float* act_scales, float* out, Decode decode) {
  // Inputs past groups * group_size are never read.
  const size_t groups = k / group_size;
  for (size_t r = 0; r < rows; ++r) {
    __m256 lanes = _mm256_setzero_ps();
    for (size_t g = 0; g < groups; ++g) {
      // scales is row-major, with groups entries per row.
      const float f = act_scales[g] * widen_bf16(scales[r * groups + g]);
      __m256i acc = _mm256_setzero_si256();
      for (size_t i = g * group_size; i < (g + 1) * group_size; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + i));
        // decode gets the row's start in packed elements and the input index i, a multiple of 16;
        // the lambda converts i to storage units.
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(decode(r * row_stride, i), a));
      }
      // Each group's exact i32 sums are scaled once per lane, and the eight lanes are only summed
      // at the end.
      lanes = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(acc), lanes);
    }
    out[r] = reduce_lanes(lanes);
  }
}

void check_rows(size_t packed_elems, size_t need_elems, size_t scales_len, size_t act_len, size_t act_scales_len,
                size_t out_len, size_t k, size_t rows, size_t group_size) {
  // group_size divides k below. Multiples of 16 keep each 16-wide inner step inside one group.
  require_group_size_nonzero(group_size);
  if (group_size % 16 != 0) fail("Integer kernel requires group_size divisible by 16");
  const size_t groups = k / group_size;
  require_at_least(out_len, rows, "out");
  // With no whole group only out is written, so the other buffers need no minimum length.
  if (groups == 0) return;
  require_at_least(packed_elems, need_elems, "packed");
  require_at_least(scales_len, rows * groups, "scales");
  require_at_least(act_len, groups * group_size, "activation");
  require_at_least(act_scales_len, groups, "activation scales");
}

}  // namespace

void expert_matmul_int4_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                std::span<const int16_t> act, std::span<const float> act_scales,
                                std::span<float> out, size_t k, size_t rows, size_t group_size) {
  check_rows(packed.size(), rows * (k / 8), scales.size(), act.size(), act_scales.size(), out.size(), k, rows,
             group_size);
  // This is the groups == 0 case: every row is zero.
  if (k < group_size) {
    std::fill_n(out.data(), rows, 0.0f);
    return;
  }
  const uint32_t* p = packed.data();
  // Rows are k/8 words apart, and i/8 is even, so two words hold inputs i..i+15. For k = 64 and i
  // = 48 it reads words 6 and 7 of the row.
  rows_kernel(rows, k, group_size, k / 8, scales.data(), act.data(), act_scales.data(), out.data(),
              [p](size_t row_off, size_t i) { return decode_int4x16(p + row_off + i / 8); });
}

void expert_matmul_int8_integer(std::span<const int8_t> packed, std::span<const uint16_t> scales,
                                std::span<const int16_t> act, std::span<const float> act_scales,
                                std::span<float> out, size_t k, size_t rows, size_t group_size) {
  check_rows(packed.size(), rows * k, scales.size(), act.size(), act_scales.size(), out.size(), k, rows, group_size);
  if (k < group_size) {
    std::fill_n(out.data(), rows, 0.0f);
    return;
  }
  const int8_t* p = packed.data();
  // One byte per input, so the row offset and i index the bytes directly.
  rows_kernel(rows, k, group_size, k, scales.data(), act.data(), act_scales.data(), out.data(),
              [p](size_t row_off, size_t i) { return decode_int8x16(p + row_off + i); });
}

}  // namespace zelmor
