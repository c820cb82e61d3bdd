// Row pairs of INT8 weights as vpdpwssd operands, shared by the AVX-512 INT8
// kernels: rows k and k + 1 interleaved byte-wise and sign-extended to
// (w_k, w_k+1) pairs, one 16-bit pair per column and 32-bit lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/avx512/simd512__avx512.hpp"

namespace zelmor::ZELMOR_AVX512_NS {

// Activations k and k + 1 as one 32-bit lane: a_k in the low half.
inline int32_t act_pair(const int16_t* a) {
  int32_t v;
  std::memcpy(&v, a, 4);
  return v;
}

// The (w_k, w_k+1) pairs of 16 V columns (V = 4 or 1) of rows r0 and r0 + n
// as V vectors of 16 columns, in the lane order unpack and widen leave them.
template <int V>
inline void load_pairs(const int8_t* r0, size_t n, __m512i* wp) {
  if constexpr (V == 4) {
    const __m512i x = _mm512_loadu_si512(r0);
    const __m512i y = _mm512_loadu_si512(r0 + n);
    const __m512i lo = _mm512_unpacklo_epi8(x, y);  // columns 0-7|16-23|32-39|48-55
    const __m512i hi = _mm512_unpackhi_epi8(x, y);  // columns 8-15|24-31|40-47|56-63
    wp[0] = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(lo));
    wp[1] = _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(lo, 1));
    wp[2] = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(hi));
    wp[3] = _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(hi, 1));
  } else {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + n));
    wp[0] = _mm512_cvtepi8_epi16(
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(x, y)), _mm_unpackhi_epi8(x, y), 1));
  }
}

// The V sums of load_pairs' vectors as 16-column vectors in column order.
template <int V>
inline void in_column_order(const __m512i* acc, __m512i* out) {
  if constexpr (V == 4) {
    out[0] = _mm512_shuffle_i64x2(acc[0], acc[2], _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm512_shuffle_i64x2(acc[0], acc[2], _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm512_shuffle_i64x2(acc[1], acc[3], _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm512_shuffle_i64x2(acc[1], acc[3], _MM_SHUFFLE(3, 2, 3, 2));
  } else {
    out[0] = acc[0];
  }
}

}  // namespace zelmor::ZELMOR_AVX512_NS
