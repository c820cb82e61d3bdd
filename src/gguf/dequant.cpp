// Length checks and type dispatch in front of the block decoders.
#include "gguf/dequant.hpp"

#include <cstring>
#include <string_view>

#include "gguf/dequant_blocks.hpp"

namespace zelmor {
namespace {

// Checks the view holds every whole block of the type, then decodes them into n zeros.
Result<std::vector<float>> decode(GgmlType type, BlockDecoder decoder, ByteView data, uint64_t n) {
  // Floor division: only whole blocks are decoded. Example Q4_0 (32 values in 18 bytes) with n =
  // 70: 2 blocks, 36 bytes needed, and values 64..69 stay 0.
  const uint64_t blocks = n / ggml_block_elems(type);
  // 128-bit: a huge count must report "too short", not wrap into a small need.
  const unsigned __int128 needed = static_cast<unsigned __int128>(blocks) * ggml_block_bytes(type);
  // Only a lower bound: any bytes after the last whole block are accepted and left unread.
  if (data.size() < needed) return make_error("{} data too short: {} < {}", type, data.size(), needed);
  std::vector<float> out(n, 0.0f);
  // After the length check, blocks * block bytes fits within data.size(), so the cast to size_t
  // keeps the value; with blocks = 0 the decoder is not called at all.
  if (blocks > 0) decoder(data.data(), out.data(), static_cast<size_t>(blocks));
  return out;
}

// F32 has one element per 4-byte block, so the bytes are copied unchanged, NaN payloads included,
// in native byte order.
void copy_f32(const uint8_t* src, float* dst, size_t n) { std::memcpy(dst, src, n * 4); }

}  // namespace

Result<std::vector<float>> dequant_f32(ByteView data, uint64_t n) { return decode(GgmlType::F32, copy_f32, data, n); }
Result<std::vector<float>> dequant_f16(ByteView data, uint64_t n) {
  // The table is chosen on first use by dequant_kernels(); each type reads its own entry from it.
  return decode(GgmlType::F16, dequant_kernels().f16, data, n);
}
Result<std::vector<float>> dequant_bf16(ByteView data, uint64_t n) {
  return decode(GgmlType::BF16, dequant_kernels().bf16, data, n);
}
Result<std::vector<float>> dequant_q4_0(ByteView data, uint64_t n) {
  return decode(GgmlType::Q4_0, dequant_kernels().q4_0, data, n);
}
Result<std::vector<float>> dequant_q5_0(ByteView data, uint64_t n) {
  return decode(GgmlType::Q5_0, dequant_kernels().q5_0, data, n);
}
Result<std::vector<float>> dequant_q8_0(ByteView data, uint64_t n) {
  return decode(GgmlType::Q8_0, dequant_kernels().q8_0, data, n);
}
Result<std::vector<float>> dequant_q4_k(ByteView data, uint64_t n) {
  return decode(GgmlType::Q4_K, dequant_kernels().q4_k, data, n);
}
Result<std::vector<float>> dequant_q5_k(ByteView data, uint64_t n) {
  return decode(GgmlType::Q5_K, dequant_kernels().q5_k, data, n);
}
Result<std::vector<float>> dequant_q6_k(ByteView data, uint64_t n) {
  return decode(GgmlType::Q6_K, dequant_kernels().q6_k, data, n);
}

// Must list the same types as the switch in dequantize_raw_data.
bool dequant_supported(GgmlType type) {
  switch (type) {
    case GgmlType::F32:
    case GgmlType::F16:
    case GgmlType::BF16:
    case GgmlType::Q4_0:
    case GgmlType::Q5_0:
    case GgmlType::Q8_0:
    case GgmlType::Q4_K:
    case GgmlType::Q5_K:
    case GgmlType::Q6_K:
      return true;
    default:
      return false;
  }
}

Result<std::vector<float>> dequantize_raw_data(GgmlType type, ByteView data, uint64_t n) {
  switch (type) {
    case GgmlType::F32: return dequant_f32(data, n);
    case GgmlType::F16: return dequant_f16(data, n);
    case GgmlType::BF16: return dequant_bf16(data, n);
    case GgmlType::Q4_0: return dequant_q4_0(data, n);
    case GgmlType::Q5_0: return dequant_q5_0(data, n);
    case GgmlType::Q8_0: return dequant_q8_0(data, n);
    case GgmlType::Q4_K: return dequant_q4_k(data, n);
    case GgmlType::Q5_K: return dequant_q5_k(data, n);
    case GgmlType::Q6_K: return dequant_q6_k(data, n);
    // Reached for types that have block geometry but no decoder, e.g. Q4_1 or Q2_K.
    default: return make_error("Dequantization not implemented for {}", type);
  }
}

}  // namespace zelmor
