// Activation staging of the INT4 range kernels (AVX2 and AVX-512 share it):
// per 8-input block, the four 16-bit pairs (a_i, a_i+4) that meet the nibble
// pairs of one word. Include only from files compiled with the AVX2 flags.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelmor::simd {

// Activation pairs are staged per group in chunks of this many 8-input blocks.
inline constexpr size_t kSubBlocks = 256;

// pairs: [nkb][4] i32, (a0|a4<<16) (a1|a5<<16) (a2|a6<<16) (a3|a7<<16) of each block.
// Returns the sum of the staged activations (wrapping).
inline uint32_t stage_pairs(const int16_t* act, size_t nkb, int32_t* pairs) {
  const __m128i ctrl = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  for (size_t kb = 0; kb < nkb; ++kb) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(act + 8 * kb));
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 4 * kb), _mm_shuffle_epi8(x, ctrl));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(x, ones));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

}  // namespace zelmor::simd
