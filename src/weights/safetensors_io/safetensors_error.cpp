// Message texts of shard failures.
#include "weights/safetensors_io/safetensors_error.hpp"

#include <fmt/format.h>

namespace zelmor {

// Every kind embeds detail except FileTooSmall, which ignores it; open passes an empty detail for
// that kind.
std::string SafetensorsError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("IO error: {}", detail);
    case Kind::FileTooSmall: return "File too small to contain header";
    case Kind::HeaderParse: return fmt::format("Header parse error: {}", detail);
    case Kind::TensorNotFound: return fmt::format("Tensor not found: {}", detail);
    case Kind::DataOffsetOutOfBounds: return fmt::format("Data offset out of bounds for tensor {}", detail);
  }
  // Reached only for a Kind value outside the enumerators, such as one produced by a cast.
  return "unknown safetensors error";
}

std::string type_size_mismatch_message(size_t requested, Dtype actual) {
  return fmt::format("Type size mismatch: requested {} bytes, tensor dtype is {} ({} bytes)", requested,
                     dtype_name(actual), dtype_size(actual));
}

}  // namespace zelmor
