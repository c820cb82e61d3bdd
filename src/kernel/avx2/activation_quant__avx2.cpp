// AVX2 bodies of the INT16 activation quantizers and the fused SiLU-multiply-
// quantize of the expert forward. Eight lanes at a time; group tails that are
// not a multiple of 8 go through the same arithmetic one lane at a time.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/avx2/fast_math__avx2.hpp"

namespace zelmor::avx2 {
namespace {

inline float widen_bf16(uint16_t b) {
  uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Lanes of one quantizer step, so the vector and tail paths share the source.
struct Bf16Input {
  const uint16_t* p;
  __m256 load8(size_t i) const { return simd::widen_bf16x8(p + i); }
  float load1(size_t i) const { return widen_bf16(p[i]); }
};
struct F32Input {
  const float* p;
  __m256 load8(size_t i) const { return _mm256_loadu_ps(p + i); }
  float load1(size_t i) const { return p[i]; }
};

// Forces the value to be rounded to f32 here: GCC contracts intrinsic
// multiplies and adds into FMAs otherwise, which changes the last bit.
inline __m256 rounded(__m256 v) {
  __asm__("" : "+x"(v));
  return v;
}

// A function, not a namespace-scope constant: no AVX code may run at load time.
inline __m256 abs_mask() { return _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)); }

// round half away from zero; trunc and the remainder are both exact.
inline __m256 round_half_away(__m256 v) {
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 rem = _mm256_and_ps(_mm256_sub_ps(v, t), abs_mask());
  const __m256 up = _mm256_cmp_ps(rem, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 sign_one = _mm256_or_ps(_mm256_and_ps(v, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(1.0f));
  return _mm256_add_ps(t, _mm256_and_ps(up, sign_one));
}

// x * mult rounded away from zero, NaN -> 0, clamped to the i16 range: 8 i32 lanes.
inline __m256i quantize8_away(__m256 x, __m256 mult) {
  __m256 r = round_half_away(rounded(_mm256_mul_ps(x, mult)));
  r = _mm256_and_ps(r, _mm256_cmp_ps(r, r, _CMP_ORD_Q));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  return _mm256_cvttps_epi32(r);
}

inline void store_i16x8(int16_t* dst, __m256i v) {
  __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), packed);
}

inline float hmax8(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

inline int16_t quantize1_away(float x, float mult) {
  float r = std::round(x * mult);
  if (std::isnan(r)) return 0;
  r = std::fmin(std::fmax(r, -32768.0f), 32767.0f);
  return static_cast<int16_t>(static_cast<int32_t>(r));
}

template <typename In>
void quantize_groups(In in, size_t k, size_t group_size, int16_t* out, float* scales) {
  const size_t groups = k / group_size;
  const size_t vec_len = group_size & ~size_t{7};
  for (size_t g = 0; g < groups; ++g) {
    const size_t base = g * group_size;
    // max(|x|, amax) keeps amax when x is NaN: NaN never raises the maximum.
    __m256 vmax = _mm256_setzero_ps();
    for (size_t i = 0; i < vec_len; i += 8) {
      vmax = _mm256_max_ps(_mm256_and_ps(in.load8(base + i), abs_mask()), vmax);
    }
    float amax = hmax8(vmax);
    for (size_t i = vec_len; i < group_size; ++i) {
      float a = std::fabs(in.load1(base + i));
      if (a > amax) amax = a;
    }
    float scale = 1.0f, mult = 0.0f;
    if (amax > 0.0f) {
      scale = amax / 32767.0f;
      mult = 32767.0f / amax;
    }
    scales[g] = scale;
    const __m256 vmult = _mm256_set1_ps(mult);
    for (size_t i = 0; i < vec_len; i += 8) store_i16x8(out + base + i, quantize8_away(in.load8(base + i), vmult));
    for (size_t i = vec_len; i < group_size; ++i) out[base + i] = quantize1_away(in.load1(base + i), mult);
  }
}

// silu(gate) * up with the polynomial exponential and the refined reciprocal.
inline __m256 fast_silu_mul8(__m256 gate, __m256 up) { return _mm256_mul_ps(simd::fast_silu(gate), up); }

}  // namespace

void quantize_bf16(const uint16_t* input, size_t k, size_t group_size, int16_t* out, float* scales) {
  quantize_groups(Bf16Input{input}, k, group_size, out, scales);
}

void quantize_f32(const float* input, size_t k, size_t group_size, int16_t* out, float* scales) {
  quantize_groups(F32Input{input}, k, group_size, out, scales);
}

void silu_quantize(float* gate, const float* up, int16_t* out, float* scales, size_t groups,
                               size_t group_size) {
  const size_t vec_len = group_size & ~size_t{7};
  const size_t rest = group_size - vec_len;  // 0 for every caller; kept memory-safe otherwise
  for (size_t g = 0; g < groups; ++g) {
    float* gg = gate + g * group_size;
    const float* uu = up + g * group_size;
    int16_t* oo = out + g * group_size;
    __m256 vmax = _mm256_setzero_ps();
    for (size_t i = 0; i < vec_len; i += 8) {
      const __m256 a = fast_silu_mul8(_mm256_loadu_ps(gg + i), _mm256_loadu_ps(uu + i));
      _mm256_storeu_ps(gg + i, a);
      vmax = _mm256_max_ps(_mm256_and_ps(a, abs_mask()), vmax);
    }
    if (rest) {
      alignas(32) float tg[8] = {}, tu[8] = {};
      std::memcpy(tg, gg + vec_len, rest * sizeof(float));
      std::memcpy(tu, uu + vec_len, rest * sizeof(float));
      const __m256 a = fast_silu_mul8(_mm256_load_ps(tg), _mm256_load_ps(tu));
      _mm256_store_ps(tg, a);
      std::memcpy(gg + vec_len, tg, rest * sizeof(float));
      // padding lanes are silu(0) * 0 = 0, so they cannot raise the maximum
      vmax = _mm256_max_ps(_mm256_and_ps(a, abs_mask()), vmax);
    }
    const float amax = hmax8(vmax);
    float scale = 1.0f, mult = 0.0f;
    if (amax > 0.0f) {
      scale = amax / 32767.0f;
      mult = 32767.0f / amax;
    }
    scales[g] = scale;
    const __m256 vmult = _mm256_set1_ps(mult);
    // cvtps rounds to nearest even (default MXCSR); packs saturates to i16.
    for (size_t i = 0; i < vec_len; i += 8) {
      store_i16x8(oo + i, _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(gg + i), vmult)));
    }
    if (rest) {
      alignas(16) int16_t tq[8];
      alignas(32) float tg[8] = {};
      std::memcpy(tg, gg + vec_len, rest * sizeof(float));
      store_i16x8(tq, _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_load_ps(tg), vmult)));
      std::memcpy(oo + vec_len, tq, rest * sizeof(int16_t));
    }
  }
}

}  // namespace zelmor::avx2
