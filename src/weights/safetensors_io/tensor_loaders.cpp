// Index-driven tensor reads for the weight store and the cache builders.
#include "weights/safetensors_io/tensor_loaders.hpp"

#include "common/bf16.hpp"
#include "common/f16.hpp"

namespace zelmor {

// Two lookups: the index gives the shard's file name, then the caller's open-shard map gives the
// shard. A tensor the index lists, whose shard the caller did not open, fails with "Shard not
// loaded".
Result<const MmapSafetensors*> shard_for_tensor(std::string_view name, const SafetensorsIndex& index,
                                                const OpenShards& shards) {
  auto it = index.weight_map.find(name);
  if (it == index.weight_map.end()) return make_error("Tensor not found: {}", name);
  auto shard = shards.find(it->second);
  if (shard == shards.end()) return make_error("Shard not loaded: {}", it->second);
  return &shard->second;
}

// The span borrows the shard's mapping and is valid only while that shard in `shards` stays open.
Result<std::span<const uint8_t>> load_u8_tensor(std::string_view name, const SafetensorsIndex& index,
                                                const OpenShards& shards) {
  auto shard = shard_for_tensor(name, index, shards);
  if (!shard.ok()) return Error{shard.error()};
  auto bytes = (*shard)->tensor_data(name);
  if (!bytes.ok()) return make_error("Failed to read {}: {}", name, bytes.error().message());
  return *bytes;
}

Result<std::vector<float>> load_bf16_tensor_as_f32(std::string_view name, const SafetensorsIndex& index,
                                                   const OpenShards& shards) {
  auto values = load_typed_tensor<uint16_t>(name, index, shards);
  if (!values.ok()) return Error{values.error()};
  std::vector<float> out(values->size());
  // Each element's bits are taken as bf16. Only the 2-byte size is checked, so an F16 or I16
  // tensor is converted the same way.
  for (size_t i = 0; i < out.size(); ++i) out[i] = bf16_to_f32((*values)[i]);
  return out;
}

Result<std::vector<float>> load_float_tensor_as_f32(std::string_view name, const SafetensorsIndex& index,
                                                    const OpenShards& shards) {
  auto shard = shard_for_tensor(name, index, shards);
  if (!shard.ok()) return Error{shard.error()};
  const TensorInfo* info = (*shard)->find(name);
  const Dtype dtype = info ? info->dtype : Dtype::F32;  // an absent one fails below with its message
  if (dtype == Dtype::F32) {
    auto v = load_typed_tensor<float>(name, index, shards);
    if (!v.ok()) return Error{v.error()};
    // Copied into an owned vector, so the result does not depend on the shard staying open.
    return std::vector<float>(v->begin(), v->end());
  }
  if (dtype != Dtype::BF16 && dtype != Dtype::F16)
    return make_error("Failed to read {}: dtype {}, expected F32, BF16 or F16", name, dtype_name(dtype));
  auto v = load_typed_tensor<uint16_t>(name, index, shards);
  if (!v.ok()) return Error{v.error()};
  std::vector<float> out(v->size());
  // The dtype is fixed for the tensor, so every element goes through the same conversion.
  for (size_t i = 0; i < out.size(); ++i) out[i] = dtype == Dtype::BF16 ? bf16_to_f32((*v)[i]) : f16_to_f32((*v)[i]);
  return out;
}

}  // namespace zelmor
