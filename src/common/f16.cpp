// Bulk half -> f32: picks the F16C path once per process when available.
#include "common/f16.hpp"

#include "common/cpu_features.hpp"

namespace zelmor {

void f16_to_f32_n_scalar(const uint8_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = load_f16(src + 2 * i);
}

void f16_to_f32_n(const uint8_t* src, float* dst, size_t n) {
  static const bool use_f16c = cpu_features().f16c && cpu_features().avx2;
  if (use_f16c) {
    f16_to_f32_n_f16c(src, dst, n);
  } else {
    f16_to_f32_n_scalar(src, dst, n);
  }
}

}  // namespace zelmor
