// The dtype table: names as headers spell them and element sizes.
#include "weights/safetensors_io/dtype.hpp"

#include <array>

namespace zelmor {
namespace {

struct DtypeRow {
  Dtype dtype;
  std::string_view name;
  size_t size;
};

// Rows must stay in the order of the Dtype enumerators, because dtype_name and dtype_size index
// this array by the enum's underlying value: Dtype::I32 has value 4 and reads row 4.
constexpr std::array<DtypeRow, 12> kDtypes = {{
    {Dtype::BOOL, "BOOL", 1},
    {Dtype::U8, "U8", 1},
    {Dtype::I8, "I8", 1},
    {Dtype::I16, "I16", 2},
    {Dtype::I32, "I32", 4},
    {Dtype::I64, "I64", 8},
    {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2},
    {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},
    {Dtype::F8_E4M3, "F8_E4M3", 1},
    {Dtype::F8_E5M2, "F8_E5M2", 1},
}};

}  // namespace

// A linear, case-sensitive search over all 12 rows. A name that matches no row gives nullopt,
// which the header parser reports as an unknown dtype.
std::optional<Dtype> dtype_from_name(std::string_view name) {
  for (const auto& row : kDtypes)
    if (row.name == name) return row.dtype;
  return std::nullopt;
}

std::string_view dtype_name(Dtype d) { return kDtypes[static_cast<size_t>(d)].name; }

size_t dtype_size(Dtype d) { return kDtypes[static_cast<size_t>(d)].size; }

}  // namespace zelmor
