// Element types a safetensors header may name. Any other name makes the
// header invalid. The 8-bit floats are read by the FP8 loaders only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelmor {

enum class Dtype { BOOL, U8, I8, I16, I32, I64, F16, BF16, F32, F64, F8_E4M3, F8_E5M2 };

std::optional<Dtype> dtype_from_name(std::string_view name);
std::string_view dtype_name(Dtype d);
size_t dtype_size(Dtype d);  // bytes per element

}  // namespace zelmor
