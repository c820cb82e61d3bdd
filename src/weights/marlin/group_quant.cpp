// Group quantizers. Work row by row: one pass over the row's groups for the
// maxima and scales (spreading each group's reciprocal over its columns), one
// pass that quantizes the row, then INT4 codes are packed 8 to a word. All
// scratch is allocated once per call.
#include "weights/marlin/group_quant.hpp"
#include "weights/marlin/group_quant_at_scales.hpp"

#include <emmintrin.h>  // SSE2 is part of baseline x86-64

#include <cmath>

#include "common/bf16.hpp"
#include "common/fault.hpp"

namespace zelmor {
namespace {

// Largest |x| of a bf16 group, NaN ignored. On bf16 magnitudes (sign bit
// cleared) signed 16-bit order is float order, and anything above 0x7F80 is a
// NaN; eight lanes at a time.
inline float group_amax(const uint16_t* x, size_t n) {
  const __m128i abs_mask = _mm_set1_epi16(0x7FFF), inf = _mm_set1_epi16(0x7F80);
  __m128i acc = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)), abs_mask);
    v = _mm_andnot_si128(_mm_cmpgt_epi16(v, inf), v);
    acc = _mm_max_epi16(acc, v);
  }
  acc = _mm_max_epi16(acc, _mm_srli_si128(acc, 8));
  acc = _mm_max_epi16(acc, _mm_srli_si128(acc, 4));
  acc = _mm_max_epi16(acc, _mm_srli_si128(acc, 2));
  uint16_t m = static_cast<uint16_t>(_mm_cvtsi128_si32(acc) & 0xFFFF);
  for (; i < n; ++i) {
    uint16_t v = x[i] & 0x7FFF;
    v = v > 0x7F80 ? 0 : v;
    m = v > m ? v : m;
  }
  return bf16_to_f32(m);
}

// A group's bf16 scale from its largest magnitude, stored at `scale`, and the
// reciprocal of the stored value as the multiplier of its n columns.
inline void store_group_scale(float amax, float qmax, uint16_t* scale, float* mult, size_t n) {
  const uint16_t sb = f32_to_bf16(amax == 0.0f ? 1.0f : amax / qmax);
  *scale = sb;
  const float s = bf16_to_f32(sb);
  const float r = s == 0.0f ? 0.0f : 1.0f / s;
  for (size_t i = 0; i < n; ++i) mult[i] = r;
}

// Scales of one row into `scales_row` and each column's multiplier into `mult`
// ([cols] f32). The multiplier is the reciprocal of the stored (rounded) scale.
inline void row_scales(const uint16_t* row, size_t cols, size_t group_size, float qmax, uint16_t* scales_row,
                       float* mult) {
  for (size_t g = 0; g < cols / group_size; ++g)
    store_group_scale(group_amax(row + g * group_size, group_size), qmax, scales_row + g, mult + g * group_size,
                      group_size);
}

// round-half-away-from-zero(x * m), clamped to [lo, hi]. Clamping to the
// integer bounds first gives the same result and keeps the float->int
// conversion defined. Rounding is (t + sign(t)) / 2 with t = trunc(2y): 2y is
// exact and the division truncates toward zero. A NaN product (a NaN weight,
// or 0 * inf from a subnormal scale) quantizes to zero.
template <int lo, int hi>
inline int32_t quant_one(float x, float m) {
  float y = x * m;
  y = (y == y) ? y : 0.0f;
  y = y < float(lo) ? float(lo) : (y > float(hi) ? float(hi) : y);
  const int32_t t = static_cast<int32_t>(y + y);
  return (t + (t > 0) - (t < 0)) / 2;
}

// Four values of quant_one at once.
inline __m128i quant4(const uint16_t* x, const float* m, __m128 lo, __m128 hi) {
  const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x));
  __m128 y = _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), bits));
  y = _mm_mul_ps(y, _mm_loadu_ps(m));
  y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
  y = _mm_min_ps(_mm_max_ps(y, lo), hi);
  const __m128i t = _mm_cvttps_epi32(_mm_add_ps(y, y));
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_sub_epi32(t, _mm_cmpgt_epi32(t, zero));
  v = _mm_add_epi32(v, _mm_cmplt_epi32(t, zero));
  v = _mm_sub_epi32(v, _mm_srai_epi32(v, 31));
  return _mm_srai_epi32(v, 1);
}

// Packs eight codes (16-bit lanes, each < 16) into one word, code i in bits
// 4i..4i+3: pairs join within 32-bit lanes, then the four bytes are narrowed.
inline uint32_t pack_nibbles(__m128i c16) {
  __m128i y = _mm_or_si128(c16, _mm_srli_epi32(c16, 12));
  y = _mm_and_si128(y, _mm_set1_epi32(0xFF));
  y = _mm_packs_epi32(y, y);
  y = _mm_packus_epi16(y, y);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(y));
}

template <typename T>
void check_args(std::span<const T> data, size_t rows, size_t cols, size_t group_size) {
  // rows * cols without overflow
  ZELMOR_ASSERT(cols == 0 ? data.empty() : (data.size() % cols == 0 && data.size() / cols == rows));
  ZELMOR_ASSERT(group_size != 0);
  ZELMOR_ASSERT_MSG(cols % group_size == 0, "cols ({}) must be divisible by group_size ({})", cols, group_size);
}

// An all-zero result of the given shape: `packed_per_row` codes or words per row.
template <typename Q>
Q zero_quantized(size_t rows, size_t cols, size_t group_size, size_t packed_per_row) {
  Q out;
  out.rows = rows;
  out.cols = cols;
  out.group_size = group_size;
  out.packed.assign(rows * packed_per_row, 0);
  out.scales.assign(rows * (cols / group_size), 0);
  return out;
}

}  // namespace

QuantizedInt4 quantize_int4(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size) {
  check_args(data, rows, cols, group_size);
  ZELMOR_ASSERT_MSG(cols % 8 == 0, "cols ({}) must be divisible by {}", cols, 8);

  const size_t words = cols / 8;
  const size_t groups = cols / group_size;
  auto out = zero_quantized<QuantizedInt4>(rows, cols, group_size, words);  // [rows][cols/8] u32

  std::vector<float> mult(cols);  // [cols] per-column reciprocal of the row
  const __m128 lo = _mm_set1_ps(-8.0f), hi = _mm_set1_ps(7.0f);
  for (size_t n = 0; n < rows; ++n) {
    const uint16_t* row = data.data() + n * cols;
    row_scales(row, cols, group_size, 7.0f, out.scales.data() + n * groups, mult.data());
    uint32_t* dst = out.packed.data() + n * words;
    for (size_t j = 0; j < words; ++j) {
      const size_t k = 8 * j;
      const __m128i a = quant4(row + k, mult.data() + k, lo, hi);
      const __m128i b = quant4(row + k + 4, mult.data() + k + 4, lo, hi);
      dst[j] = pack_nibbles(_mm_add_epi16(_mm_packs_epi32(a, b), _mm_set1_epi16(8)));
    }
  }
  return out;
}

QuantizedInt8 quantize_int8(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size) {
  check_args(data, rows, cols, group_size);

  const size_t groups = cols / group_size;
  auto out = zero_quantized<QuantizedInt8>(rows, cols, group_size, cols);  // [rows][cols] i8

  std::vector<float> mult(cols);  // [cols] per-column reciprocal of the row
  const __m128 lo = _mm_set1_ps(-128.0f), hi = _mm_set1_ps(127.0f);
  for (size_t n = 0; n < rows; ++n) {
    const uint16_t* row = data.data() + n * cols;
    row_scales(row, cols, group_size, 127.0f, out.scales.data() + n * groups, mult.data());
    int8_t* dst = out.packed.data() + n * cols;
    size_t k = 0;
    for (; k + 16 <= cols; k += 16) {
      const __m128i a = quant4(row + k, mult.data() + k, lo, hi);
      const __m128i b = quant4(row + k + 4, mult.data() + k + 4, lo, hi);
      const __m128i c = quant4(row + k + 8, mult.data() + k + 8, lo, hi);
      const __m128i d = quant4(row + k + 12, mult.data() + k + 12, lo, hi);
      const __m128i q8 = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), q8);
    }
    for (; k < cols; ++k) {
      dst[k] = static_cast<int8_t>(quant_one<-128, 127>(bf16_to_f32(row[k]), mult[k]));
    }
  }
  return out;
}

namespace {

// row_scales of an f32 row: the same scale from the same maximum, NaN ignored.
void row_scales_f32(const float* row, size_t cols, size_t group_size, float qmax, uint16_t* scales_row, float* mult) {
  for (size_t g = 0; g < cols / group_size; ++g) {
    float amax = 0.0f;
    for (size_t i = 0; i < group_size; ++i) {
      const float v = std::fabs(row[g * group_size + i]);
      amax = v > amax ? v : amax;  // false for NaN
    }
    store_group_scale(amax, qmax, scales_row + g, mult + g * group_size, group_size);
  }
}

}  // namespace

QuantizedInt4 quantize_int4_f32(std::span<const float> data, size_t rows, size_t cols, size_t group_size) {
  check_args(data, rows, cols, group_size);
  ZELMOR_ASSERT_MSG(cols % 8 == 0, "cols ({}) must be divisible by {}", cols, 8);
  auto out = zero_quantized<QuantizedInt4>(rows, cols, group_size, cols / 8);
  std::vector<float> mult(cols);
  for (size_t n = 0; n < rows; ++n) {
    const float* row = data.data() + n * cols;
    row_scales_f32(row, cols, group_size, 7.0f, out.scales.data() + n * (cols / group_size), mult.data());
    uint32_t* dst = out.packed.data() + n * (cols / 8);
    for (size_t k = 0; k < cols; ++k) {
      const auto code = static_cast<uint32_t>(quant_one<-8, 7>(row[k], mult[k]) + 8);
      dst[k / 8] |= code << (4 * (k % 8));
    }
  }
  return out;
}

QuantizedInt8 quantize_int8_f32(std::span<const float> data, size_t rows, size_t cols, size_t group_size) {
  check_args(data, rows, cols, group_size);
  auto out = zero_quantized<QuantizedInt8>(rows, cols, group_size, cols);
  std::vector<float> mult(cols);
  for (size_t n = 0; n < rows; ++n) {
    const float* row = data.data() + n * cols;
    row_scales_f32(row, cols, group_size, 127.0f, out.scales.data() + n * (cols / group_size), mult.data());
    int8_t* dst = out.packed.data() + n * cols;
    for (size_t k = 0; k < cols; ++k) dst[k] = static_cast<int8_t>(quant_one<-128, 127>(row[k], mult[k]));
  }
  return out;
}

namespace {

void check_scaled_args(std::span<const float> data, std::span<const uint16_t> scales, size_t rows, size_t cols,
                       size_t group_size) {
  ZELMOR_ASSERT(group_size != 0 && cols % group_size == 0);
  ZELMOR_ASSERT(cols == 0 ? data.empty() : (data.size() % cols == 0 && data.size() / cols == rows));
  ZELMOR_ASSERT(scales.size() == rows * (cols / group_size));
}

// Each column's multiplier: the reciprocal of its group's stored scale (0 for 0).
void scale_multipliers(const uint16_t* scales_row, size_t cols, size_t group_size, float* mult) {
  for (size_t k = 0; k < cols; ++k) {
    const float s = bf16_to_f32(scales_row[k / group_size]);
    mult[k] = s == 0.0f ? 0.0f : 1.0f / s;
  }
}

}  // namespace

QuantizedInt4 quantize_int4_at_scales(std::span<const float> data, std::span<const uint16_t> scales, size_t rows,
                                      size_t cols, size_t group_size) {
  check_scaled_args(data, scales, rows, cols, group_size);
  ZELMOR_ASSERT_MSG(cols % 8 == 0, "cols ({}) must be divisible by {}", cols, 8);
  auto out = zero_quantized<QuantizedInt4>(rows, cols, group_size, cols / 8);
  out.scales.assign(scales.begin(), scales.end());
  std::vector<float> mult(cols);
  for (size_t n = 0; n < rows; ++n) {
    scale_multipliers(scales.data() + n * (cols / group_size), cols, group_size, mult.data());
    const float* row = data.data() + n * cols;
    uint32_t* dst = out.packed.data() + n * (cols / 8);
    for (size_t k = 0; k < cols; ++k) {
      const auto code = static_cast<uint32_t>(quant_one<-8, 7>(row[k], mult[k]) + 8);
      dst[k / 8] |= code << (4 * (k % 8));
    }
  }
  return out;
}

QuantizedInt8 quantize_int8_at_scales(std::span<const float> data, std::span<const uint16_t> scales, size_t rows,
                                      size_t cols, size_t group_size) {
  check_scaled_args(data, scales, rows, cols, group_size);
  auto out = zero_quantized<QuantizedInt8>(rows, cols, group_size, cols);
  out.scales.assign(scales.begin(), scales.end());
  std::vector<float> mult(cols);
  for (size_t n = 0; n < rows; ++n) {
    scale_multipliers(scales.data() + n * (cols / group_size), cols, group_size, mult.data());
    const float* row = data.data() + n * cols;
    int8_t* dst = out.packed.data() + n * cols;
    for (size_t k = 0; k < cols; ++k) dst[k] = static_cast<int8_t>(quant_one<-128, 127>(row[k], mult[k]));
  }
  return out;
}

}  // namespace zelmor
