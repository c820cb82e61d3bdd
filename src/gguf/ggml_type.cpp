// Block geometry of the GGML types (published GGML layouts).
#include "gguf/ggml_type.hpp"

namespace zelmor {
namespace {

struct TypeRow {
  GgmlType type;
  std::string_view name;
  uint64_t block_elems;
  uint64_t block_bytes;
};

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

const TypeRow* find_row(uint32_t id) {
  for (const auto& r : kTypes) {
    if (static_cast<uint32_t>(r.type) == id) return &r;
  }
  return nullptr;
}

const TypeRow& row(GgmlType t) {
  const TypeRow* r = find_row(static_cast<uint32_t>(t));
  ZELMOR_ASSERT_MSG(r != nullptr, "invalid GgmlType value {}", static_cast<uint32_t>(t));
  return *r;
}

}  // namespace

Result<GgmlType> ggml_type_from_id(uint32_t id) {
  if (const TypeRow* r = find_row(id)) return r->type;
  return make_error("Unknown GGML type: {}", id);
}

std::string_view ggml_type_name(GgmlType t) { return row(t).name; }
uint64_t ggml_block_elems(GgmlType t) { return row(t).block_elems; }
uint64_t ggml_block_bytes(GgmlType t) { return row(t).block_bytes; }

}  // namespace zelmor
