// Block geometry of the GGML types (published GGML layouts).
#include "gguf/ggml_type.hpp"

#include <cstring>

namespace zelmor {
namespace {

struct TypeRow {
  GgmlType type;
  std::string_view name;
  uint64_t block_elems;
  uint64_t block_bytes;
};

// Ids with their display name and block geometry; e.g. Q4_K packs 256 values into 144 bytes, and
// F32, F16 and BF16 count one value as a block.
constexpr TypeRow kTypes[] = {
    {GgmlType::F32, "F32", 1, 4},        {GgmlType::F16, "F16", 1, 2},
    {GgmlType::Q4_0, "Q4_0", 32, 18},    {GgmlType::Q4_1, "Q4_1", 32, 20},
    {GgmlType::Q5_0, "Q5_0", 32, 22},    {GgmlType::Q5_1, "Q5_1", 32, 24},
    {GgmlType::Q8_0, "Q8_0", 32, 34},    {GgmlType::Q8_1, "Q8_1", 32, 40},
    {GgmlType::Q2_K, "Q2_K", 256, 84},   {GgmlType::Q3_K, "Q3_K", 256, 110},
    {GgmlType::Q4_K, "Q4_K", 256, 144},  {GgmlType::Q5_K, "Q5_K", 256, 176},
    {GgmlType::Q6_K, "Q6_K", 256, 210},  {GgmlType::Q8_K, "Q8_K", 256, 292},
    {GgmlType::BF16, "BF16", 1, 2},
};

// Linear scan of the table; any id not listed, such as 4 or 5, gives null.
const TypeRow* find_row(uint32_t id) {
  for (const auto& r : kTypes) {
    if (static_cast<uint32_t>(r.type) == id) return &r;
  }
  return nullptr;
}

const TypeRow& row(GgmlType t) {
  const TypeRow* r = find_row(static_cast<uint32_t>(t));
  // A GgmlType cast from an unlisted number stops here instead of returning a row.
  ZELMOR_ASSERT_MSG(r != nullptr, "invalid GgmlType value {}", static_cast<uint32_t>(t));
  return *r;
}

}  // namespace

Result<GgmlType> ggml_type_from_id(uint32_t id) {
  // Ids read from a file pass through here, so only listed types reach the rest of the code as
  // GgmlType.
  if (const TypeRow* r = find_row(id)) return r->type;
  return make_error("Unknown GGML type: {}", id);
}

std::string_view ggml_type_name(GgmlType t) { return row(t).name; }
uint64_t ggml_block_elems(GgmlType t) { return row(t).block_elems; }
uint64_t ggml_block_bytes(GgmlType t) { return row(t).block_bytes; }

namespace {

enum class Field { F16, BF16, F32 };

// Where a block keeps its scale (and minimum): field kind and byte offsets.
struct ScaleFields {
  Field kind;
  int count;
  uint32_t offset[2];
};

// Byte offsets of the scale fields inside one block, e.g. Q2_K keeps its two f16 fields at 80 and
// 82 and Q6_K its scale at 208; for the float types the value itself is the field.
ScaleFields scale_fields(GgmlType t) {
  switch (t) {
    case GgmlType::F32: return {Field::F32, 1, {0, 0}};
    case GgmlType::F16: return {Field::F16, 1, {0, 0}};
    case GgmlType::BF16: return {Field::BF16, 1, {0, 0}};
    case GgmlType::Q4_0:
    case GgmlType::Q5_0:
    case GgmlType::Q8_0: return {Field::F16, 1, {0, 0}};
    case GgmlType::Q4_1:
    case GgmlType::Q5_1:
    case GgmlType::Q4_K:
    case GgmlType::Q5_K: return {Field::F16, 2, {0, 2}};
    case GgmlType::Q8_1: return {Field::F32, 2, {0, 4}};
    case GgmlType::Q2_K: return {Field::F16, 2, {80, 82}};
    case GgmlType::Q3_K: return {Field::F16, 1, {108, 0}};
    case GgmlType::Q6_K: return {Field::F16, 1, {208, 0}};
    case GgmlType::Q8_K: return {Field::F32, 1, {0, 0}};
  }
  ZELMOR_ASSERT_MSG(false, "invalid GgmlType value {}", static_cast<uint32_t>(t));
  return {};
}

// A value counts as finite unless its exponent bits are all ones (8 bits for F32 and BF16, 5 bits
// for F16), so NaN and both infinities fail.
bool finite(Field kind, const uint8_t* p) {
  if (kind == Field::F32) {
    uint32_t u;
    std::memcpy(&u, p, 4);
    return (u & 0x7F800000u) != 0x7F800000u;
  }
  uint16_t h;
  std::memcpy(&h, p, 2);
  return kind == Field::F16 ? (h & 0x7C00u) != 0x7C00u : (h & 0x7F80u) != 0x7F80u;
}

}  // namespace

std::optional<uint64_t> first_nonfinite_block(GgmlType t, std::span<const uint8_t> data) {
  const ScaleFields f = scale_fields(t);
  // Whole blocks only: e.g. 300 bytes of Q4_0 make 16 blocks of 18 bytes, and the 12 bytes after
  // them are not checked.
  const uint64_t bytes = ggml_block_bytes(t), blocks = data.size() / bytes;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* block = data.data() + b * bytes;
    for (int i = 0; i < f.count; ++i)
      if (!finite(f.kind, block + f.offset[i])) return b;
  }
  return std::nullopt;
}

}  // namespace zelmor
