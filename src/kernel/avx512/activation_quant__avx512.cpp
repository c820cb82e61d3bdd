// AVX-512 bodies of the INT16 activation quantizers and the fused SiLU-
// multiply-quantize. Sixteen lanes at a time with masked loads and stores for
// group tails; every step is per element (max is exact in any order), so the
// codes and scales equal the AVX2 ones bit for bit. The reciprocal estimate is
// the same 256-bit instruction the AVX2 path uses: AVX-512's own estimate has
// other bits.
#include <cstring>

#include "kernel/avx512/kernel_bodies__avx512.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
namespace {

inline __m512 bits16(uint32_t b) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b))); }

inline __m512 abs16(__m512 v) {
  return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}

// Lanes from `count` on read as zero.
struct Bf16Input {
  const uint16_t* p;
  __m512 load(size_t i, size_t count) const {
    const __m256i h = simd512::load_epi16(p + i, count);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
};
struct F32Input {
  const float* p;
  __m512 load(size_t i, size_t count) const { return simd512::load_ps(p + i, count); }
};

// Round half away from zero: trunc and the remainder are both exact.
inline __m512 round_half_away(__m512 v) {
  const __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO);
  const __m512 rem = abs16(_mm512_sub_ps(v, t));
  const __mmask16 up = _mm512_cmp_ps_mask(rem, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 sign_one = _mm512_castsi512_ps(_mm512_or_si512(
      _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u))),
      _mm512_castps_si512(_mm512_set1_ps(1.0f))));
  return _mm512_mask_add_ps(t, up, t, sign_one);
}

// x * mult rounded away from zero, NaN -> 0, clamped to the i16 range.
inline __m512i quantize16_away(__m512 x, __m512 mult) {
  __m512 r = round_half_away(_mm512_mul_ps(x, mult));
  r = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(r, r, _CMP_ORD_Q), r);
  r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-32768.0f)), _mm512_set1_ps(32767.0f));
  return _mm512_cvttps_epi32(r);
}

inline float hmax16(__m512 v) {
  __m256 m = _mm256_max_ps(_mm512_castps512_ps256(v),
                           _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

// Stores the group's scale (amax / 32767, or 1.0 for an all-zero group) and
// returns the multiplier (32767 / amax, or 0.0), broadcast.
inline __m512 group_scale(float amax, float* scale_out) {
  float scale = 1.0f, mult = 0.0f;
  if (amax > 0.0f) {
    scale = amax / 32767.0f;
    mult = 32767.0f / amax;
  }
  *scale_out = scale;
  return _mm512_set1_ps(mult);
}

template <typename In>
void quantize_groups(In in, size_t k, size_t group_size, int16_t* out, float* scales) {
  const size_t groups = k / group_size;
  for (size_t g = 0; g < groups; ++g) {
    const size_t base = g * group_size;
    // max(|x|, amax) keeps amax when x is NaN: NaN never raises the maximum.
    __m512 vmax = _mm512_setzero_ps();
    for (size_t i = 0; i < group_size; i += 16) vmax = _mm512_max_ps(abs16(in.load(base + i, group_size - i)), vmax);
    const __m512 vmult = group_scale(hmax16(vmax), scales + g);
    for (size_t i = 0; i < group_size; i += 16) {
      const size_t cnt = group_size - i;
      simd512::store_sat_epi16(out + base + i, cnt, quantize16_away(in.load(base + i, cnt), vmult));
    }
  }
}

// 2^(clamp(-x, -20, 20) * log2 e) as polynomial(frac) * 2^floor, the AVX2 steps per lane.
inline __m512 fast_exp_neg(__m512 x) {
  __m512 t = _mm512_sub_ps(_mm512_setzero_ps(), x);
  t = _mm512_min_ps(t, _mm512_set1_ps(20.0f));
  t = _mm512_max_ps(t, _mm512_set1_ps(-20.0f));
  const __m512 y = _mm512_mul_ps(t, bits16(0x3FB8AA3B));
  const __m512 n = _mm512_roundscale_ps(y, _MM_FROUND_TO_NEG_INF);
  const __m512 f = _mm512_sub_ps(y, n);
  __m512 p = _mm512_fmadd_ps(f, bits16(0x3AAEC3FF), bits16(0x3C1D955B));
  p = _mm512_fmadd_ps(f, p, bits16(0x3D635844));
  p = _mm512_fmadd_ps(f, p, bits16(0x3E75FDF0));
  p = _mm512_fmadd_ps(f, p, bits16(0x3F317218));
  p = _mm512_fmadd_ps(f, p, bits16(0x3F800000));
  const __m512i pow2 =
      _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvtps_epi32(n), 23), _mm512_set1_epi32(0x3F800000));
  return _mm512_mul_ps(p, _mm512_castsi512_ps(pow2));
}

// The 12-bit estimate of the AVX2 path, one half at a time.
inline __m512 rcp_estimate(__m512 d) {
  const __m256 lo = _mm256_rcp_ps(_mm512_castps512_ps256(d));
  const __m256 hi = _mm256_rcp_ps(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(d), 1)));
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}

// silu(gate) * up: gate * r' * up with r' the refined reciprocal of 1 + exp(-gate).
inline __m512 fast_silu_mul16(__m512 gate, __m512 up) {
  const __m512 d = _mm512_add_ps(fast_exp_neg(gate), _mm512_set1_ps(1.0f));
  const __m512 r = rcp_estimate(d);
  const __m512 sig = _mm512_mul_ps(r, _mm512_sub_ps(_mm512_set1_ps(2.0f), _mm512_mul_ps(d, r)));
  return _mm512_mul_ps(_mm512_mul_ps(gate, sig), up);
}

}  // namespace

void quantize_bf16(const uint16_t* input, size_t k, size_t group_size, int16_t* out, float* scales) {
  quantize_groups(Bf16Input{input}, k, group_size, out, scales);
}

void quantize_f32(const float* input, size_t k, size_t group_size, int16_t* out, float* scales) {
  quantize_groups(F32Input{input}, k, group_size, out, scales);
}

void silu_quantize(float* gate, const float* up, int16_t* out, float* scales, size_t groups, size_t group_size) {
  for (size_t g = 0; g < groups; ++g) {
    float* gg = gate + g * group_size;
    const float* uu = up + g * group_size;
    int16_t* oo = out + g * group_size;
    // Masked-off lanes are silu(0) * 0 = 0: they cannot raise the maximum.
    __m512 vmax = _mm512_setzero_ps();
    for (size_t i = 0; i < group_size; i += 16) {
      const size_t cnt = group_size - i;
      const __m512 a = fast_silu_mul16(simd512::load_ps(gg + i, cnt), simd512::load_ps(uu + i, cnt));
      simd512::store_ps(gg + i, cnt, a);
      vmax = _mm512_max_ps(abs16(a), vmax);
    }
    const __m512 vmult = group_scale(hmax16(vmax), scales + g);
    // cvtps rounds to nearest even (default MXCSR); the store saturates to i16.
    for (size_t i = 0; i < group_size; i += 16) {
      const size_t cnt = group_size - i;
      simd512::store_sat_epi16(oo + i, cnt, _mm512_cvtps_epi32(_mm512_mul_ps(simd512::load_ps(gg + i, cnt), vmult)));
    }
  }
}

}  // namespace zelmor::ZELMOR_AVX512_NS
