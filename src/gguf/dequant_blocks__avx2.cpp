// AVX2 + F16C block decoders: 32 values per step, widened from bytes to f32.
// Contraction into FMA is switched off so every product and difference is
// rounded on its own, exactly as in the plain decoders.
#pragma GCC optimize("fp-contract=off")

#include <immintrin.h>

#include <cstring>

#include "common/f16.hpp"
#include "gguf/dequant_blocks.hpp"

namespace zelmor {
namespace {

inline float half_at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  // Converts one half to float through F16C; half to float conversion is exact.
  return _cvtsh_ss(h);
}

// Sign-extends the low 8 bytes to 32-bit integers, then converts them to floats exactly.
inline __m256 widen8(__m128i bytes8_low) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes8_low)); }

// y[0..15] = q * sa, y[16..31] = q * sb; q: [32] i8
inline void store_scaled(__m256i q, __m256 sa, __m256 sb, float* y) {
  const __m128i lo = _mm256_castsi256_si128(q);
  const __m128i hi = _mm256_extracti128_si256(q, 1);
  _mm256_storeu_ps(y + 0, _mm256_mul_ps(widen8(lo), sa));
  // Shifting the 128-bit half right by 8 bytes brings bytes 8..15 into the low 8, so the four
  // stores cover bytes 0..31 in order.
  _mm256_storeu_ps(y + 8, _mm256_mul_ps(widen8(_mm_srli_si128(lo, 8)), sa));
  _mm256_storeu_ps(y + 16, _mm256_mul_ps(widen8(hi), sb));
  _mm256_storeu_ps(y + 24, _mm256_mul_ps(widen8(_mm_srli_si128(hi, 8)), sb));
}

// NaN lanes become the canonical NaN, as in the plain decoder.
inline __m256 canonical_nan(__m256 v) {
  const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kCanonicalNanBits)));
  // _CMP_UNORD_Q is true only in NaN lanes, and blendv takes the canonical pattern in exactly
  // those lanes.
  return _mm256_blendv_ps(v, nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

// y[0..31] = d * q - m; q: [32] values 0..31 held in bytes
inline void store_affine(__m256i q, __m256 d, __m256 m, float* y) {
  const __m128i lo = _mm256_castsi256_si128(q);
  const __m128i hi = _mm256_extracti128_si256(q, 1);
  // With fp-contract off, the multiply and the subtract round separately, as d1 * q - m1 does in
  // the plain decoder.
  _mm256_storeu_ps(y + 0, canonical_nan(_mm256_sub_ps(_mm256_mul_ps(d, widen8(lo)), m)));
  _mm256_storeu_ps(y + 8, canonical_nan(_mm256_sub_ps(_mm256_mul_ps(d, widen8(_mm_srli_si128(lo, 8))), m)));
  _mm256_storeu_ps(y + 16, canonical_nan(_mm256_sub_ps(_mm256_mul_ps(d, widen8(hi)), m)));
  _mm256_storeu_ps(y + 24, canonical_nan(_mm256_sub_ps(_mm256_mul_ps(d, widen8(_mm_srli_si128(hi, 8))), m)));
}

// 16 packed bytes -> [32] nibbles: low nibbles first, then high nibbles.
inline __m256i split_nibbles16(const uint8_t* qs) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m4 = _mm_set1_epi8(0x0F);
  // The 16-bit shift pulls bits of the next byte into each byte's top half, and the 0x0F mask
  // drops them. The low 128 bits hold the low nibbles, so values 0..15 and then 16..31 come out in
  // the plain decoder's order.
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(raw, 4), m4), _mm_and_si128(raw, m4));
}

// Byte j = 0x10 when bit j of qh is set, else 0.
inline __m256i bits_to_sixteens(uint32_t qh) {
  // The shuffle works inside each 128-bit lane, and both lanes repeat qh every 4 bytes, so byte j
  // of the result receives byte j / 8 of qh.
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(qh)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  // In each 8-byte group the mask bytes are 0x01, 0x02 ... 0x80 in memory order, so byte j tests
  // bit j % 8 of qh byte j / 8, which is bit j of qh.
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  // Equality with the bit gives 0xFF where it is set, which the final AND turns into 0x10.
  const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
  return _mm256_and_si256(set, _mm256_set1_epi8(0x10));
}

// Byte l = 0x10 when `mask` bit of qh[l] is set, else 0.
inline __m256i mask_to_sixteens(__m256i qh, uint8_t mask) {
  const __m256i m = _mm256_set1_epi8(static_cast<char>(mask));
  // The same test applied per byte against one bit: each byte of qh carries the fifth bits of one
  // value for all four Q5_K passes.
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, m), m), _mm256_set1_epi8(0x10));
}

void f16_blocks(const uint8_t* src, float* dst, size_t n) { f16_to_f32_n_f16c(src, dst, n); }

void bf16_blocks(const uint8_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    // A bf16 is the top half of an f32, so zero-extending to 32 bits and shifting left by 16 gives
    // the exact f32 bits, 8 values per step.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  for (; i < n; ++i) {
    // The tail of fewer than 8 values builds each one from its two bytes, low byte first.
    uint32_t u = static_cast<uint32_t>(src[2 * i] | (src[2 * i + 1] << 8)) << 16;
    std::memcpy(dst + i, &u, 4);
  }
}

void q4_0_blocks(const uint8_t* src, float* dst, size_t n) {
  for (size_t b = 0; b < n; ++b, src += 18, dst += 32) {
    const __m256 d = _mm256_set1_ps(half_at(src));
    // Nibbles 0..15 minus 8 give -8..7 as signed bytes, which widen8 then sign-extends.
    const __m256i q = _mm256_sub_epi8(split_nibbles16(src + 2), _mm256_set1_epi8(8));
    store_scaled(q, d, d, dst);
  }
}

void q5_0_blocks(const uint8_t* src, float* dst, size_t n) {
  for (size_t b = 0; b < n; ++b, src += 22, dst += 32) {
    const __m256 d = _mm256_set1_ps(half_at(src));
    uint32_t qh;
    std::memcpy(&qh, src + 2, 4);
    // OR with 0x10 sets the fifth bit, since every nibble is below 16; subtracting 16 then gives
    // -16..15.
    __m256i q = _mm256_or_si256(split_nibbles16(src + 6), bits_to_sixteens(qh));
    q = _mm256_sub_epi8(q, _mm256_set1_epi8(16));
    store_scaled(q, d, d, dst);
  }
}

void q8_0_blocks(const uint8_t* src, float* dst, size_t n) {
  for (size_t b = 0; b < n; ++b, src += 34, dst += 32) {
    const __m256 d = _mm256_set1_ps(half_at(src));
    const uint8_t* qs = src + 2;
    for (int g = 0; g < 4; ++g) {
      // Each 64-bit load takes 8 signed codes; four loads cover the block's 32 codes.
      const __m128i q8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs + 8 * g));
      _mm256_storeu_ps(dst + 8 * g, _mm256_mul_ps(widen8(q8), d));
    }
  }
}

template <bool kFive>
void qk_blocks(const uint8_t* src, float* dst, size_t n) {
  constexpr size_t kBytes = kFive ? 176 : 144;
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  for (size_t b = 0; b < n; ++b, src += kBytes, dst += 256) {
    const float d = half_at(src);
    const float dmin = half_at(src + 2);
    const uint8_t* k = src + 4;
    const uint8_t* qs = src + (kFive ? 48 : 16);
    __m256i qh = _mm256_setzero_si256();
    // Only Q5_K has fifth bits at offset 16; for Q4_K those bytes begin qs, so qh stays zero and
    // is never read.
    if (kFive) qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16));
    for (int p = 0; p < 4; ++p) {
      uint8_t sc1, m1b, sc2, m2b;
      k_scale_min(k, 2 * p, sc1, m1b);
      k_scale_min(k, 2 * p + 1, sc2, m2b);
      // Scales and minimums are formed in scalar code in the same order as in the plain decoder,
      // then broadcast.
      const float d1 = d * static_cast<float>(sc1), m1 = dmin * static_cast<float>(m1b);
      const float d2 = d * static_cast<float>(sc2), m2 = dmin * static_cast<float>(m2b);
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * p));
      __m256i lo = _mm256_and_si256(raw, m4);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
      if (kFive) {
        // Byte l of qh gives the fifth bit of value l for both halves of pass p, as in the plain
        // decoder.
        lo = _mm256_or_si256(lo, mask_to_sixteens(qh, static_cast<uint8_t>(1u << (2 * p))));
        hi = _mm256_or_si256(hi, mask_to_sixteens(qh, static_cast<uint8_t>(1u << (2 * p + 1))));
      }
      store_affine(lo, _mm256_set1_ps(d1), _mm256_set1_ps(m1), dst + 64 * p);
      store_affine(hi, _mm256_set1_ps(d2), _mm256_set1_ps(m2), dst + 64 * p + 32);
    }
  }
}

void q6_k_blocks(const uint8_t* src, float* dst, size_t n) {
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  // 0x30 keeps bits 4..5, where the two high bits land; bits that the 16-bit shifts carry across
  // bytes fall outside this mask.
  const __m256i m30 = _mm256_set1_epi8(0x30);
  const __m256i k32 = _mm256_set1_epi8(32);
  for (size_t b = 0; b < n; ++b, src += 210, dst += 256) {
    const float d = half_at(src + 208);
    const auto* sc = reinterpret_cast<const int8_t*>(src + 192);
    for (int h = 0; h < 2; ++h) {
      const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64 * h));
      const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64 * h + 32));
      // One 32-byte qh row holds two high bits for each of the four groups of 32 values in this
      // half.
      const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 128 + 32 * h));
      // Two high bits of each value sit at bits 4..5 after these shifts.
      const __m256i q[4] = {
          _mm256_or_si256(_mm256_and_si256(ql0, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30)),
          _mm256_or_si256(_mm256_and_si256(ql1, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4), _mm256_and_si256(qh, m30)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
                          _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30)),
      };
      const int8_t* s = sc + 8 * h;
      float* y = dst + 128 * h;
      for (int k = 0; k < 4; ++k) {
        // Values 32k..32k+15 use scale 2k and the next 16 use 2k + 1, which is s[i + 2k] with i =
        // l / 16 in the plain decoder; s * d is formed first, as there.
        const __m256 sa = _mm256_set1_ps(static_cast<float>(s[2 * k]) * d);
        const __m256 sb = _mm256_set1_ps(static_cast<float>(s[2 * k + 1]) * d);
        // Subtracting 32 maps codes 0..63 to -32..31 in signed bytes.
        store_scaled(_mm256_sub_epi8(q[k], k32), sa, sb, y + 32 * k);
      }
    }
  }
}

}  // namespace

const DequantKernels& dequant_kernels_avx2() {
  static const DequantKernels k{f16_blocks,  bf16_blocks,       q4_0_blocks,       q5_0_blocks,
                                q8_0_blocks, qk_blocks<false>, qk_blocks<true>, q6_k_blocks};
  return k;
}

}  // namespace zelmor
