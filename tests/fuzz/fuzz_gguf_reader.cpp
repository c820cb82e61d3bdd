// GGUF reader: open any bytes as a GGUF file, walk the tensor directory and the
// whole metadata, and dequantize every tensor the file claims. Failures must be
// error values.
#include <cstdint>

#include "fuzz_input_file.hpp"
#include "gguf/gguf_file.hpp"
#include "gguf/gguf_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelmor::fuzz::InputFile in(data, size);
  if (!in.ok()) return 0;
  auto file = zelmor::GgufFile::open(in.path());
  if (!file.ok()) return 0;
  for (const std::string& name : file->tensor_names()) {
    auto it = file->tensors().find(name);
    if (it == file->tensors().end()) __builtin_trap();  // the directory lists only what it holds
    (void)file->tensor_data(it->second);
    (void)file->dequantize_tensor(it->second);
  }
  for (uint64_t layer = 0; layer < 4; ++layer) (void)file->find_shared_expert_tensors(layer);
  (void)zelmor::gguf_directory_json(*file);
  return 0;
}
