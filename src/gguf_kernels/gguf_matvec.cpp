// Dispatch of the GGUF matrix-vector products, the f32 path and the INT16
// block quantizer of the integer path.
#include "gguf_kernels/gguf_matvec.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/cpu_features.hpp"
#include "common/fault.hpp"
#include "gguf/dequant_blocks.hpp"

namespace zelmor {
namespace {

// Maps a type to its block dequantizer, the only types the f32 path accepts.
BlockDecoder f32_path_decoder(GgmlType type) {
  const DequantKernels& k = dequant_kernels();
  switch (type) {
    case GgmlType::Q4_0: return k.q4_0;
    case GgmlType::Q5_0: return k.q5_0;
    case GgmlType::Q8_0: return k.q8_0;
    case GgmlType::Q4_K: return k.q4_k;
    case GgmlType::Q6_K: return k.q6_k;
    default: fail(fmt::format("GGUF matvec not implemented for {}", type));
  }
}

// Rows of `rows` x (cols / elems) blocks must lie inside `weights`.
size_t check_rows(GgmlType type, size_t weights_len, size_t rows, size_t cols) {
  // Only whole blocks count. With 32-value blocks, `cols` 100 gives 3 blocks per row and leaves
  // the last 4 values unused.
  const size_t row_bytes = cols / ggml_block_elems(type) * ggml_block_bytes(type);
  size_t need = 0;
  // Rejects both an overflowing `rows * row_bytes` and a matrix longer than `weights`.
  ZELMOR_ASSERT_MSG(!__builtin_mul_overflow(row_bytes, rows, &need) && need <= weights_len,
                    "range end index {} out of range for slice of length {}", need, weights_len);
  return row_bytes;
}

}  // namespace

void gguf_quantize_activation(std::span<const float> x, std::span<int16_t> codes, std::span<float> scales,
                              std::span<int32_t> sums) {
  const size_t n = x.size();
  ZELMOR_ASSERT(n % kGgufActBlock == 0);
  ZELMOR_ASSERT(codes.size() >= n && scales.size() >= n / kGgufActBlock && sums.size() >= n / kGgufActBlock);
  for (size_t b = 0; b < n / kGgufActBlock; ++b) {
    const float* v = x.data() + b * kGgufActBlock;
    float amax = 0.0f;
    for (size_t i = 0; i < kGgufActBlock; ++i) {
      const float a = std::fabs(v[i]);
      if (a > amax) amax = a;  // NaN compares false
    }
    int32_t sum = 0;
    int16_t* q = codes.data() + b * kGgufActBlock;
    for (size_t i = 0; i < kGgufActBlock; ++i) {
      // Example with amax 2.0 and v -1.0: y is -16383.5, and `std::round` rounds half away from
      // zero, giving -16384.
      float y = amax == 0.0f ? 0.0f : v[i] * 32767.0f / amax;
      y = std::isnan(y) ? 0.0f : std::round(y);
      // Since amax bounds every non-NaN |v|, y is already near ±32767; the clamp only guards the
      // float arithmetic.
      y = std::clamp(y, -32768.0f, 32767.0f);
      q[i] = static_cast<int16_t>(y);
      // 32 codes of at most 32768 in magnitude sum within int32.
      sum += q[i];
    }
    // A zero block gets scale 1. Its codes are all 0, so code * scale still rebuilds 0.
    scales[b] = amax == 0.0f ? 1.0f : amax / 32767.0f;
    sums[b] = sum;
  }
}

void gguf_matvec_f32(GgmlType type, std::span<const uint8_t> weights, std::span<const float> x, size_t rows,
                     size_t cols, std::span<float> out) {
  const BlockDecoder decode = f32_path_decoder(type);
  ZELMOR_ASSERT(x.size() >= cols && out.size() >= rows);
  const size_t elems = ggml_block_elems(type), bytes = ggml_block_bytes(type);
  const size_t row_bytes = check_rows(type, weights.size(), rows, cols);
  const size_t nb = cols / elems;
  // A few blocks at a time: at most 2048 values on the stack.
  constexpr size_t kChunk = 2048;
  // With 32-value blocks, each decode call covers 64 blocks. The max with 1 keeps at least one
  // block per call when a block holds more than 2048 values.
  const size_t chunk_blocks = std::max<size_t>(1, kChunk / elems);
  float buf[kChunk];
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = weights.data() + r * row_bytes;
    float acc = 0.0f;
    for (size_t j = 0; j < nb; j += chunk_blocks) {
      // The last chunk of a row may be partial.
      const size_t n = std::min(chunk_blocks, nb - j);
      decode(row + j * bytes, buf, n);
      const float* xv = x.data() + j * elems;
      // `nb * elems <= cols`, so `xv` never reads past `cols` values of `x`.
      for (size_t i = 0; i < n * elems; ++i) acc += buf[i] * xv[i];
    }
    out[r] = acc;
  }
}

bool gguf_int_kernel_available(GgmlType type) {
  const CpuFeatures& f = cpu_features();
  if (!f.avx2 || !f.fma || !f.f16c) return false;
  return type == GgmlType::Q4_0 || type == GgmlType::Q8_0 || type == GgmlType::Q4_K;
}

void gguf_matvec_int(GgmlType type, std::span<const uint8_t> weights, std::span<const int16_t> codes,
                     std::span<const float> scales, std::span<const int32_t> sums, size_t rows, size_t cols,
                     std::span<float> out) {
  // Values past the last whole 32-value block are neither quantized nor used.
  const size_t blocks = cols / kGgufActBlock;
  ZELMOR_ASSERT(codes.size() >= cols && scales.size() >= blocks && sums.size() >= blocks && out.size() >= rows);
  if (!gguf_int_kernel_available(type)) {
    // Entries past `blocks * 32` stay zero in the rebuilt vector.
    std::vector<float> x(cols);
    // Rebuilds x as code times its block's scale, which inverts the quantization up to rounding.
    for (size_t i = 0; i < blocks * kGgufActBlock; ++i) x[i] = static_cast<float>(codes[i]) * scales[i / kGgufActBlock];
    gguf_matvec_f32(type, weights, x, rows, cols, out);
    return;
  }
  // The AVX2 bodies take raw pointers, so the row range is checked here first.
  check_rows(type, weights.size(), rows, cols);
  switch (type) {
    case GgmlType::Q8_0:
      return matvec_q8_0_avx2(weights.data(), codes.data(), scales.data(), sums.data(), rows, cols, out.data());
    case GgmlType::Q4_0:
      return matvec_q4_0_avx2(weights.data(), codes.data(), scales.data(), sums.data(), rows, cols, out.data());
    default:
      // Reached only for Q4_K, since `gguf_int_kernel_available` admits just Q4_0, Q8_0 and Q4_K.
      return matvec_q4_k_avx2(weights.data(), codes.data(), scales.data(), sums.data(), rows, cols, out.data());
  }
}

}  // namespace zelmor
