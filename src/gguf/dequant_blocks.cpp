// Plain block decoders (baseline x86-64) and the choice of table.
#include "gguf/dequant_blocks.hpp"

#include <cstring>

#include "common/bf16.hpp"
#include "common/cpu_features.hpp"
#include "common/f16.hpp"

namespace zelmor {
namespace {

void f16_blocks(const uint8_t* src, float* dst, size_t n) { f16_to_f32_n_scalar(src, dst, n); }

void bf16_blocks(const uint8_t* src, float* dst, size_t n) {
  // Each 2-byte value is loaded in native byte order through memcpy, so the source needs no
  // alignment.
  for (size_t i = 0; i < n; ++i) {
    uint16_t b;
    std::memcpy(&b, src + 2 * i, 2);
    dst[i] = bf16_to_f32(b);
  }
}

// Block: d f16 | qs[16]
void q4_0_blocks(const uint8_t* src, float* dst, size_t n) {
  // 18 bytes per block: a 2-byte scale, then 16 bytes holding 32 four-bit codes.
  for (size_t b = 0; b < n; ++b, src += 18, dst += 32) {
    const float d = load_f16(src);
    const uint8_t* qs = src + 2;
    for (int j = 0; j < 16; ++j) {
      // The low nibble of byte j is value j and the high nibble is value j + 16, both offset by 8
      // to -8..7. Example byte 0x3A: dst[j] = 2 * d, dst[j + 16] = -5 * d.
      dst[j] = static_cast<float>((qs[j] & 15) - 8) * d;
      dst[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
    }
  }
}

// Block: d f16 | qh u32 | qs[16]
void q5_0_blocks(const uint8_t* src, float* dst, size_t n) {
  for (size_t b = 0; b < n; ++b, src += 22, dst += 32) {
    const float d = load_f16(src);
    uint32_t qh;
    std::memcpy(&qh, src + 2, 4);
    const uint8_t* qs = src + 6;
    for (int j = 0; j < 32; ++j) {
      const int low = j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4);
      // Bit j of qh is the fifth bit of value j, giving 0..31 before the offset of 16; e.g. j = 20
      // takes qs[4] >> 4 and bit 20.
      const int fifth = (qh >> j) & 1;
      dst[j] = static_cast<float>((low | (fifth << 4)) - 16) * d;
    }
  }
}

// Block: d f16 | qs[32] i8
void q8_0_blocks(const uint8_t* src, float* dst, size_t n) {
  for (size_t b = 0; b < n; ++b, src += 34, dst += 32) {
    const float d = load_f16(src);
    const auto* qs = reinterpret_cast<const int8_t*>(src + 2);
    for (int j = 0; j < 32; ++j) dst[j] = static_cast<float>(qs[j]) * d;
  }
}

inline float canonical_nan(float v) {
  // Only NaN compares unequal to itself; all other values, infinities included, pass through
  // unchanged.
  if (v == v) return v;
  float nan;
  std::memcpy(&nan, &kCanonicalNanBits, 4);
  return nan;
}

// Q4_K: d | dmin | scales[12] | qs[128];  Q5_K: d | dmin | scales[12] | qh[32] | qs[128]
template <bool kFive>
void qk_blocks(const uint8_t* src, float* dst, size_t n) {
  // 144 = 4 bytes of d and dmin + 12 scale bytes + 128 code bytes; Q5_K adds 32 bytes of fifth
  // bits, which moves qs to offset 48.
  constexpr size_t kBytes = kFive ? 176 : 144;
  for (size_t b = 0; b < n; ++b, src += kBytes, dst += 256) {
    const float d = load_f16(src);
    const float dmin = load_f16(src + 2);
    const uint8_t* k = src + 4;
    const uint8_t* qh = src + 16;
    const uint8_t* qs = src + (kFive ? 48 : 16);
    // Each pass p writes 64 values: 32 low nibbles scaled by sub-block 2p, then 32 high nibbles
    // scaled by sub-block 2p + 1.
    for (int p = 0; p < 4; ++p) {
      uint8_t sc1, m1b, sc2, m2b;
      k_scale_min(k, 2 * p, sc1, m1b);
      k_scale_min(k, 2 * p + 1, sc2, m2b);
      const float d1 = d * static_cast<float>(sc1), m1 = dmin * static_cast<float>(m1b);
      const float d2 = d * static_cast<float>(sc2), m2 = dmin * static_cast<float>(m2b);
      for (int l = 0; l < 32; ++l) {
        int lo = qs[32 * p + l] & 15;
        int hi = qs[32 * p + l] >> 4;
        if (kFive) {
          // qh[l] carries the fifth bit of value l for every pass: bit 2p for the low nibble, bit
          // 2p + 1 for the high nibble.
          lo += 16 * ((qh[l] >> (2 * p)) & 1);
          hi += 16 * ((qh[l] >> (2 * p + 1)) & 1);
        }
        // The product is rounded before the minimum is subtracted, the same order the AVX2 table
        // uses.
        dst[64 * p + l] = canonical_nan(d1 * static_cast<float>(lo) - m1);
        dst[64 * p + 32 + l] = canonical_nan(d2 * static_cast<float>(hi) - m2);
      }
    }
  }
}

// Block: ql[128] | qh[64] | scales[16] i8 | d f16
void q6_k_blocks(const uint8_t* src, float* dst, size_t n) {
  for (size_t b = 0; b < n; ++b, src += 210, dst += 256) {
    // The scale sits at the end of the block, after 128 low-bit bytes, 64 high-bit bytes and 16
    // sub-block scales.
    const float d = load_f16(src + 208);
    const auto* sc = reinterpret_cast<const int8_t*>(src + 192);
    for (int h = 0; h < 2; ++h) {
      const uint8_t* ql = src + 64 * h;
      const uint8_t* qh = src + 128 + 32 * h;
      const int8_t* s = sc + 8 * h;
      float* y = dst + 128 * h;
      for (int l = 0; l < 32; ++l) {
        // Each sub-block scale covers 16 values, so l < 16 and l >= 16 use neighbouring scales.
        const int i = l / 16;
        const int q1 = ((ql[l] & 15) | ((qh[l] & 3) << 4)) - 32;
        const int q2 = ((ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4)) - 32;
        const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
        const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
        // s * d is formed first and then multiplied by q, the same product order as the AVX2
        // decoder, so both give the same bits.
        y[l] = (static_cast<float>(s[i]) * d) * static_cast<float>(q1);
        y[l + 32] = (static_cast<float>(s[i + 2]) * d) * static_cast<float>(q2);
        y[l + 64] = (static_cast<float>(s[i + 4]) * d) * static_cast<float>(q3);
        y[l + 96] = (static_cast<float>(s[i + 6]) * d) * static_cast<float>(q4);
      }
    }
  }
}

}  // namespace

const DequantKernels& dequant_kernels_scalar() {
  static const DequantKernels k{f16_blocks,  bf16_blocks,       q4_0_blocks,       q5_0_blocks,
                                q8_0_blocks, qk_blocks<false>, qk_blocks<true>, q6_k_blocks};
  return k;
}

bool dequant_kernels_avx2_usable() {
  const CpuFeatures& f = cpu_features();
  return f.avx2 && f.f16c;
}

const DequantKernels& dequant_kernels() {
  // A function-local static, initialised once on first call; later calls return the same table
  // without checking the CPU again.
  static const DequantKernels& k = dequant_kernels_avx2_usable() ? dequant_kernels_avx2() : dequant_kernels_scalar();
  return k;
}

}  // namespace zelmor
