// Safetensors shard reader and the weight store's loaders: open any bytes as
// a shard, then read every tensor through every view and loader.
#include <cstdint>

#include "common/fault.hpp"
#include "fuzz_input_file.hpp"
#include "weights/safetensors_io/mmap_safetensors.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelmor::fuzz::InputFile in(data, size);
  if (!in.ok()) return 0;
  auto shard = zelmor::MmapSafetensors::open(in.path());
  if (!shard.ok()) return 0;
  zelmor::SafetensorsIndex index;
  for (const auto& [name, info] : shard->tensors()) index.weight_map.emplace(name, "shard");
  zelmor::OpenShards shards;
  shards.emplace("shard", std::move(*shard));
  const zelmor::MmapSafetensors& st = shards.at("shard");
  for (const auto& [name, info] : st.tensors()) {
    (void)st.tensor_data(name);
    st.prefetch_tensor(name);
    try {  // a dtype of another size is a precondition failure by design
      (void)st.tensor_as_slice<uint16_t>(name);
    } catch (const zelmor::Fault&) {
    }
    try {
      (void)st.tensor_as_slice<float>(name);
    } catch (const zelmor::Fault&) {
    }
    (void)zelmor::load_u8_tensor(name, index, shards);
    try {
      (void)zelmor::load_bf16_tensor_as_f32(name, index, shards);
    } catch (const zelmor::Fault&) {
    }
  }
  (void)zelmor::load_u8_tensor("absent", index, shards);
  return 0;
}
