// Every metadata value of a GGUF file, for hosts that build a model from the
// file alone (hyper-parameters, tokenizer vocabulary, chat template). The
// loaders keep only a few keys (GgufFile); this walk keeps all of them.
#pragma once

#include <nlohmann/json.hpp>

#include "common/fault.hpp"
#include "gguf/gguf_file.hpp"

namespace zelmor {

// {"metadata": {key: value}, "tensors": {name: {"dims": [...], "type": "Q8_0"}}}.
// Integers stay integers, f32/f64 become numbers, bools booleans, strings
// strings and arrays lists (nested as stored). A later duplicate key wins.
Result<nlohmann::json> gguf_directory_json(const GgufFile& file);

}  // namespace zelmor
