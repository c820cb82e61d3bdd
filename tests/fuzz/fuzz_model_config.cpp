// config.json and model.safetensors.index.json readers: any JSON text, read
// both as a model configuration and as a safetensors index.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "weights/model_config.hpp"
#include "weights/safetensors_io/safetensors_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(data, data + size);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  (void)zelmor::ModelConfig::from_json(root);
  (void)zelmor::SafetensorsIndex::from_json(root);
  return 0;
}
