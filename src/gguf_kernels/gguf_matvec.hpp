// Matrix-vector products straight over GGUF blocks, for experts kept in their
// file format. A weight matrix of `rows` rows and `cols` values per row holds
// floor(cols / block elems) whole blocks per row, rows back to back; values
// past the last whole block are not used.
//
// Two paths: f32 (each block dequantized on the fly, dot product in single
// precision) for Q4_0, Q5_0, Q8_0, Q4_K and Q6_K, and integer (weights times
// INT16 activations, exact integer inner products, block scales applied once
// per block) for Q4_0, Q8_0 and Q4_K on AVX2 + FMA + F16C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "gguf/ggml_type.hpp"

namespace zelmor {

// Activation block of the integer path: 32 values share one scale and one sum.
inline constexpr size_t kGgufActBlock = 32;

// x: [n] f32, n a multiple of 32 -> codes [n] i16, scales and sums [n/32].
// Per block: amax over the non-NaN |x|; scale amax/32767 (1 when amax is 0);
// code round-half-away(x*32767/amax) clamped to i16 (NaN and amax 0 give 0);
// sum the i32 sum of the block's codes.
void gguf_quantize_activation(std::span<const float> x, std::span<int16_t> codes, std::span<float> scales,
                              std::span<int32_t> sums);

// out[r] = sum over row r's whole blocks of dequant(w) * x. x: [cols], out: [rows].
// Unsupported types fail with "GGUF matvec not implemented for {type}".
void gguf_matvec_f32(GgmlType type, std::span<const uint8_t> weights, std::span<const float> x, size_t rows,
                     size_t cols, std::span<float> out);

// Whether the kernels compute on `type` at all (the f32 path's types).
inline bool gguf_matvec_supported(GgmlType type) {
  switch (type) {
    case GgmlType::Q4_0:
    case GgmlType::Q5_0:
    case GgmlType::Q8_0:
    case GgmlType::Q4_K:
    case GgmlType::Q6_K:
      return true;
    default:
      return false;
  }
}

// Whether `gguf_matvec_int` has an integer kernel for `type` on this processor.
bool gguf_int_kernel_available(GgmlType type);

// The integer path. codes: [cols] i16, scales/sums: [cols/32], out: [rows].
// Without an integer kernel for `type`, rebuilds x as codes * block scale and
// takes the f32 path.
void gguf_matvec_int(GgmlType type, std::span<const uint8_t> weights, std::span<const int16_t> codes,
                     std::span<const float> scales, std::span<const int32_t> sums, size_t rows, size_t cols,
                     std::span<float> out);

// The AVX2 bodies (call only when AVX2, FMA and F16C are present). Row r's
// blocks start at w + r * (cols / block elems) * block bytes; out: [rows].
// Accumulation per row: two 8-lane float accumulators; lane l of a 32-value
// block takes the exact integer sum of values 2l, 2l+1, 16+2l, 17+2l, and the
// block adds fma(c, float(that sum), acc) with c = f16 d * activation scale
// (Q4_K: (d * sc_t) * s_t). Q8_0/Q4_0 block j goes to accumulator j % 2,
// Q4_K sub-block t to accumulator t % 2. Result: lane sum of acc0 + acc1,
// lanes summed as ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7)). Q4_0 takes its
// offset 8 off each nibble before the products (exact: an all-8 block gives 0).
// Q4_K's minimum terms accumulate in lane t as fma((dmin * m_t) * s_t, S_t,
// corr) and the lane sum of corr is subtracted at the end.
void matvec_q8_0_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out);
void matvec_q4_0_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out);
void matvec_q4_k_avx2(const uint8_t* w, const int16_t* codes, const float* scales, const int32_t* sums, size_t rows,
                      size_t cols, float* out);

}  // namespace zelmor
