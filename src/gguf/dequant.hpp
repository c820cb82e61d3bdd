// GGUF block dequantization: raw tensor bytes to f32. Whole blocks only; the
// elements after the last whole block stay 0; extra input bytes are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/fault.hpp"
#include "gguf/ggml_type.hpp"

namespace zelmor {

using ByteView = std::span<const uint8_t>;

// Dispatches on the type; types without a decoder fail with
// "Dequantization not implemented for {type}".
// Whether dequantize_raw_data has a decoder for `type`.
bool dequant_supported(GgmlType type);

Result<std::vector<float>> dequantize_raw_data(GgmlType type, ByteView data, uint64_t n_elements);

Result<std::vector<float>> dequant_f32(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_f16(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_bf16(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_q4_0(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_q5_0(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_q8_0(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_q4_k(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_q5_k(ByteView data, uint64_t n_elements);
Result<std::vector<float>> dequant_q6_k(ByteView data, uint64_t n_elements);

}  // namespace zelmor
