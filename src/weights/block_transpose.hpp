// Cache-friendly matrix transposition shared by the CPU and Marlin layouts:
// square tiles so both sides stay within a few cache lines, and SSE2 16x16
// byte transposes for the INT8 byte matrices.
#pragma once

#include <emmintrin.h>  // SSE2 is part of baseline x86-64

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zelmor {

// dst row c, byte r = src row r, byte c, for a 16x16 byte block. Four rounds
// of interleaving rows i and i+8 give the transpose.
inline void transpose16x16(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride) {
  __m128i a[16], b[16];
  for (int i = 0; i < 16; ++i) a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 8; ++i) {
      b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
      b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
    }
    for (int i = 0; i < 16; ++i) a[i] = b[i];
  }
  for (int i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_stride), a[i]);
}

// dst[c*dst_stride + r] = src[r*cols + c] for a [rows][cols] source.
template <typename T>
void transpose_into(const T* src, size_t rows, size_t cols, T* dst, size_t dst_stride) {
  constexpr size_t B = 16;
  for (size_t r0 = 0; r0 < rows; r0 += B) {
    const size_t r1 = std::min(rows, r0 + B);
    for (size_t c0 = 0; c0 < cols; c0 += B) {
      const size_t c1 = std::min(cols, c0 + B);
      if constexpr (sizeof(T) == 1) {
        if (r1 - r0 == B && c1 - c0 == B) {
          transpose16x16(reinterpret_cast<const uint8_t*>(src + r0 * cols + c0), cols,
                         reinterpret_cast<uint8_t*>(dst + c0 * dst_stride + r0), dst_stride);
          continue;
        }
      }
      for (size_t c = c0; c < c1; ++c) {
        T* d = dst + c * dst_stride;
        for (size_t r = r0; r < r1; ++r) d[r] = src[r * cols + c];
      }
    }
  }
}

}  // namespace zelmor
