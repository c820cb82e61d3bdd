// Tensor reads across a model's shards: the index says which shard holds a
// tensor, the caller's map of open shards supplies it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault.hpp"
#include "weights/safetensors_io/mmap_safetensors.hpp"
#include "weights/safetensors_io/safetensors_index.hpp"

namespace zelmor {

// Open shards by shard file name (as the index names them).
using OpenShards = std::map<std::string, MmapSafetensors, std::less<>>;

// The open shard the index names for `name`.
// Errors: "Tensor not found: {}", "Shard not loaded: {}".
Result<const MmapSafetensors*> shard_for_tensor(std::string_view name, const SafetensorsIndex& index,
                                                const OpenShards& shards);

// The bytes of a tensor of any dtype, borrowed from its shard's map.
// Errors: as shard_for_tensor, then "Failed to read {}: {}".
Result<std::span<const uint8_t>> load_u8_tensor(std::string_view name, const SafetensorsIndex& index,
                                                const OpenShards& shards);

// A tensor as elements of T (2 or 4 bytes), borrowed from its shard. Unlike
// the shard's own typed view, a dtype of another size is an error value here
// ("Failed to read {}: Type size mismatch: ..."): the dtype comes from a file.
template <typename T>
Result<std::span<const T>> load_typed_tensor(std::string_view name, const SafetensorsIndex& index,
                                             const OpenShards& shards) {
  auto shard = shard_for_tensor(name, index, shards);
  if (!shard.ok()) return Error{shard.error()};
  const TensorInfo* info = (*shard)->find(name);
  if (info && dtype_size(info->dtype) != sizeof(T))
    return make_error("Failed to read {}: {}", name, type_size_mismatch_message(sizeof(T), info->dtype));
  auto view = (*shard)->template tensor_as_slice<T>(name);
  if (!view.ok()) return make_error("Failed to read {}: {}", name, view.error().message());
  return *view;
}

// An F32, BF16 or F16 tensor (by its dtype) as f32 values; other dtypes are
// an error naming the tensor and the dtypes accepted.
Result<std::vector<float>> load_float_tensor_as_f32(std::string_view name, const SafetensorsIndex& index,
                                                    const OpenShards& shards);

// A 2-byte tensor widened to f32, each value's bits the upper half.
Result<std::vector<float>> load_bf16_tensor_as_f32(std::string_view name, const SafetensorsIndex& index,
                                                   const OpenShards& shards);

}  // namespace zelmor
