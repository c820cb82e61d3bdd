// GGML tensor types a GGUF file may name, with their block geometry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/fault.hpp"

namespace zelmor {

enum class GgmlType : uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  BF16 = 30,
};

// The type of a directory entry; other ids are "Unknown GGML type: {id}".
Result<GgmlType> ggml_type_from_id(uint32_t id);

// Display name, as used in logs and errors ("Q4_K").
std::string_view ggml_type_name(GgmlType t);

uint64_t ggml_block_elems(GgmlType t);
uint64_t ggml_block_bytes(GgmlType t);

// The first block of `data` (whole blocks of `t`) whose scale or minimum is a
// NaN or an infinity, or none; for F32, F16 and BF16 a block is one value.
// The file's own dequantization turns such a block into NaN values.
std::optional<uint64_t> first_nonfinite_block(GgmlType t, std::span<const uint8_t> data);

}  // namespace zelmor

// Formats as the display name; takes no format options.
template <>
struct fmt::formatter<zelmor::GgmlType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(zelmor::GgmlType t, Ctx& ctx) const {
    const std::string_view name = zelmor::ggml_type_name(t);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
