// model.safetensors.index.json: which shard holds which tensor. Keys other
// than "weight_map" (such as "metadata") are ignored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>

#include "common/fault.hpp"

namespace zelmor {

struct SafetensorsIndex {
  // tensor name -> shard file name, relative to the model directory
  std::map<std::string, std::string, std::less<>> weight_map;

  // From the parsed index file; the error text names what is malformed.
  static Result<SafetensorsIndex> from_json(const nlohmann::json& root);
};

// Whether a shard name stays inside the model directory it is relative to.
bool shard_name_inside(std::string_view name);

// Reads and parses an index file. Errors: "Failed to read safetensors index: {}"
// and "Failed to parse safetensors index: {}".
Result<SafetensorsIndex> read_safetensors_index(const std::string& path);

// The index of a model directory: model.safetensors.index.json when present,
// else one built from the header of a lone model.safetensors (what
// save_pretrained writes for a small model). Errors name the files tried.
Result<SafetensorsIndex> read_model_safetensors_index(const std::string& model_dir);

}  // namespace zelmor
