// f32 matrix -> grouped INT4/INT8, first row-major grouped, then transposed.
#include "decode/weight_quant.hpp"

#include <cmath>
#include <cstring>

#include "common/bf16.hpp"
#include "common/fault.hpp"

namespace zelmor {
namespace {

// round half away from zero, saturating conversion (NaN -> 0), then the code range.
int32_t quantize_value(float x, float mult, int32_t lo, int32_t hi) {
  // With a finite x and a finite multiplier the product rounds to at most qmax in magnitude; the
  // NaN and saturation branches cover the rest. Example: a group whose amax is a subnormal such as
  // 1e-45 gives 7 / amax = inf, so x = amax yields inf, then INT32_MAX, clamped to 7, while x = 0
  // yields 0 * inf = NaN and code 0.
  const float r = std::round(x * mult);
  int32_t q;
  if (std::isnan(r)) {
    q = 0;
  } else if (r >= 2147483647.0f) {
    q = INT32_MAX;
  } else if (r <= -2147483648.0f) {
    q = INT32_MIN;
  } else {
    q = static_cast<int32_t>(r);
  }
  // Clamp to the code range, INT4 -8..7 or INT8 -128..127; with qmax = 7 or 127 the most negative
  // code is reached only through the saturated cases.
  return q < lo ? lo : (q > hi ? hi : q);
}

}  // namespace

QuantizedTransposed quantize_weight_f32_transposed(const float* data, size_t rows, size_t cols, size_t group_size,
                                                   unsigned num_bits) {
  ZELMOR_ASSERT(group_size != 0);
  if (num_bits == 4) {
    // Together with cols being a multiple of group_size, this makes K a multiple of 8, so the K/8
    // packed words below cover every column.
    ZELMOR_ASSERT(group_size % 8 == 0);
  } else {
    ZELMOR_ASSERT(group_size % 2 == 0);
  }
  ZELMOR_ASSERT(cols % group_size == 0);
  const size_t n = rows, k = cols, groups = cols / group_size;
  const float qmax = num_bits == 4 ? 7.0f : 127.0f;
  const int32_t lo = num_bits == 4 ? -8 : -128, hi = num_bits == 4 ? 7 : 127;

  // Row-major grouped form first: codes [N][K] and scales [N][G].
  std::vector<int8_t> codes(n * k);
  std::vector<uint16_t> rm_scales(n * groups);
  for (size_t r = 0; r < n; ++r) {
    const float* row = data + r * k;
    for (size_t g = 0; g < groups; ++g) {
      const float* grp = row + g * group_size;
      float amax = 0.0f;
      for (size_t i = 0; i < group_size; ++i) {
        const float a = std::fabs(grp[i]);
        if (a > amax) amax = a;  // NaN compares false and never raises the maximum
      }
      const bool live = amax > 0.0f;
      // Example, INT4: amax 3.5 stores bf16(0.5) as the scale while the multiplier stays exactly
      // 2.0, so x = 1.3 becomes round(2.6) = 3. A group that is all zeros or all NaN gets scale
      // 1.0 and multiplier 0, so each of its codes is 0.
      rm_scales[r * groups + g] = f32_to_bf16(live ? amax / qmax : 1.0f);
      const float mult = live ? qmax / amax : 0.0f;
      int8_t* out = codes.data() + r * k + g * group_size;
      for (size_t i = 0; i < group_size; ++i) out[i] = static_cast<int8_t>(quantize_value(grp[i], mult, lo, hi));
    }
  }

  QuantizedTransposed q;
  // Scales go from [N][G] to [G][N], so each group row lists one scale per output row.
  q.scales.resize(groups * n);
  for (size_t g = 0; g < groups; ++g)
    for (size_t r = 0; r < n; ++r) q.scales[g * n + r] = rm_scales[r * groups + g];

  if (num_bits == 4) {
    const size_t kb = k / 8;
    q.packed.assign(kb * n, 0);
    for (size_t b = 0; b < kb; ++b) {
      for (size_t r = 0; r < n; ++r) {
        uint32_t word = 0;
        const int8_t* c = codes.data() + r * k + b * 8;
        // Adding 8 maps codes -8..7 to 0..15; code i of the 8 sits in bits 4i..4i+3, so code -1 in
        // position 2 becomes 7 << 8.
        for (size_t i = 0; i < 8; ++i) word |= static_cast<uint32_t>(c[i] + 8) << (4 * i);
        q.packed[b * n + r] = word;
      }
    }
  } else {
    const size_t bytes = k * n;
    std::vector<uint8_t> t(bytes);
    for (size_t c = 0; c < k; ++c)
      for (size_t r = 0; r < n; ++r) t[c * n + r] = static_cast<uint8_t>(codes[r * k + c]);
    // The words are zero-filled before the copy, so when K*N is not a multiple of 4, e.g. 6 bytes
    // in 2 words, the last two bytes stay 0.
    q.packed.assign((bytes + 3) / 4, 0);
    std::memcpy(q.packed.data(), t.data(), bytes);  // little-endian words, zero padding
  }
  return q;
}

}  // namespace zelmor
