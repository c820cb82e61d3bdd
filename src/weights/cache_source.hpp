// The identity of what an expert cache is built from, recorded in its header:
// a cache whose source changed (other shards, another GGUF file at the same
// path) no longer matches and is rebuilt.
#pragma once

#include <cstdint>
#include <string>

#include "gguf/gguf_file.hpp"

namespace zelmor {

// The safetensors shards the index names: each name with its file's size and
// modification time. 0 when the index cannot be read (the build then fails
// with its own error).
uint64_t safetensors_source_id(const std::string& model_dir);

// A GGUF file: its size and modification time and a hash of everything before
// its data (header, metadata, tensor directory).
uint64_t gguf_source_id(const GgufFile& file, const std::string& path);

}  // namespace zelmor
