// Group quantizers. Work row by row: one pass over the row's groups for the
// maxima and scales (spreading each group's reciprocal over its columns), one
// pass that quantizes the row, then INT4 codes are packed 8 to a word. All
// scratch is allocated once per call.
#include "weights/marlin/group_quant.hpp"

#include <cstring>

#include "common/bf16.hpp"
#include "common/fault.hpp"

namespace zelmor {
namespace {

// Largest |x| of a bf16 group, NaN ignored. On bf16 magnitudes (sign bit
// cleared) integer order is float order, and anything above 0x7F80 is a NaN.
inline float group_amax(const uint16_t* x, size_t n) {
  uint16_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int l = 0; l < 8; ++l) {
      uint16_t v = x[i + l] & 0x7FFF;
      v = v > 0x7F80 ? 0 : v;
      lane[l] = v > lane[l] ? v : lane[l];
    }
  }
  uint16_t m = 0;
  for (; i < n; ++i) {
    uint16_t v = x[i] & 0x7FFF;
    v = v > 0x7F80 ? 0 : v;
    m = v > m ? v : m;
  }
  for (int l = 0; l < 8; ++l) m = lane[l] > m ? lane[l] : m;
  return bf16_to_f32(m);
}

// Scales of one row into `scales_row` and each column's multiplier into `mult`
// ([cols] f32). The multiplier is the reciprocal of the stored (rounded) scale.
inline void row_scales(const uint16_t* row, size_t cols, size_t group_size, float qmax, uint16_t* scales_row,
                       float* mult) {
  const size_t groups = cols / group_size;
  for (size_t g = 0; g < groups; ++g) {
    const float amax = group_amax(row + g * group_size, group_size);
    const float scale = amax == 0.0f ? 1.0f : amax / qmax;
    const uint16_t sb = f32_to_bf16(scale);
    scales_row[g] = sb;
    const float s = bf16_to_f32(sb);
    const float r = s == 0.0f ? 0.0f : 1.0f / s;
    float* m = mult + g * group_size;
    for (size_t i = 0; i < group_size; ++i) m[i] = r;
  }
}

// round-half-away-from-zero(x * m), clamped to [lo, hi]. Clamping to one past
// the range before rounding gives the same result as after, and keeps the
// float->int conversion defined. A NaN product (a NaN weight, or 0 * inf from
// a subnormal scale) quantizes to zero.
template <int lo, int hi>
inline int32_t quant_one(float x, float m) {
  float y = x * m;
  y = (y == y) ? y : 0.0f;
  y = y < float(lo - 1) ? float(lo - 1) : y;
  y = y > float(hi + 1) ? float(hi + 1) : y;
  int32_t q = static_cast<int32_t>(y);  // truncates
  const float f = y - static_cast<float>(q);  // exact for |y| < 2^23
  q += (f >= 0.5f ? 1 : 0) - (f <= -0.5f ? 1 : 0);
  q = q < lo ? lo : q;
  q = q > hi ? hi : q;
  return q;
}

// Packs 8 nibble bytes (each < 16) into one word, byte i into bits 4i..4i+3.
inline uint32_t pack_nibbles(const uint8_t* b) {
  uint64_t x;
  std::memcpy(&x, b, 8);
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  return static_cast<uint32_t>(x);
}

void check_args(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size) {
  // rows * cols without overflow
  ZELMOR_ASSERT(cols == 0 ? data.empty() : (data.size() % cols == 0 && data.size() / cols == rows));
  ZELMOR_ASSERT(group_size != 0);
  ZELMOR_ASSERT_MSG(cols % group_size == 0, "cols ({}) must be divisible by group_size ({})", cols, group_size);
}

}  // namespace

QuantizedInt4 quantize_int4(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size) {
  check_args(data, rows, cols, group_size);
  ZELMOR_ASSERT_MSG(cols % 8 == 0, "cols ({}) must be divisible by {}", cols, 8);

  QuantizedInt4 out;
  out.rows = rows;
  out.cols = cols;
  out.group_size = group_size;
  const size_t words = cols / 8;
  const size_t groups = cols / group_size;
  out.packed.assign(rows * words, 0);   // [rows][cols/8] u32
  out.scales.assign(rows * groups, 0);  // [rows][groups] bf16

  std::vector<float> mult(cols);     // [cols] per-column reciprocal of the row
  std::vector<uint8_t> codes(cols);  // [cols] q+8 of the row
  for (size_t n = 0; n < rows; ++n) {
    const uint16_t* row = data.data() + n * cols;
    row_scales(row, cols, group_size, 7.0f, out.scales.data() + n * groups, mult.data());
    for (size_t k = 0; k < cols; ++k) {
      codes[k] = static_cast<uint8_t>(quant_one<-8, 7>(bf16_to_f32(row[k]), mult[k]) + 8);
    }
    uint32_t* dst = out.packed.data() + n * words;
    for (size_t j = 0; j < words; ++j) dst[j] = pack_nibbles(codes.data() + 8 * j);
  }
  return out;
}

QuantizedInt8 quantize_int8(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size) {
  check_args(data, rows, cols, group_size);

  QuantizedInt8 out;
  out.rows = rows;
  out.cols = cols;
  out.group_size = group_size;
  const size_t groups = cols / group_size;
  out.packed.assign(rows * cols, 0);    // [rows][cols] i8
  out.scales.assign(rows * groups, 0);  // [rows][groups] bf16

  std::vector<float> mult(cols);  // [cols] per-column reciprocal of the row
  for (size_t n = 0; n < rows; ++n) {
    const uint16_t* row = data.data() + n * cols;
    row_scales(row, cols, group_size, 127.0f, out.scales.data() + n * groups, mult.data());
    int8_t* dst = out.packed.data() + n * cols;
    for (size_t k = 0; k < cols; ++k) {
      dst[k] = static_cast<int8_t>(quant_one<-128, 127>(bf16_to_f32(row[k]), mult[k]));
    }
  }
  return out;
}

}  // namespace zelmor
