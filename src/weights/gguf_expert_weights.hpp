// One expert (or one layer's shared-expert block) kept as raw GGUF blocks,
// for the kernels that compute on the blocks directly. The buffers are
// copies owned by the store, never views into the GGUF file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gguf/ggml_type.hpp"

namespace zelmor {

struct GgufExpertWeights {
  std::vector<uint8_t> gate;  // I rows of H values, GGUF blocks of gate_up_type
  std::vector<uint8_t> up;    // I rows of H values, GGUF blocks of gate_up_type
  std::vector<uint8_t> down;  // H rows of I values, GGUF blocks of down_type
  size_t intermediate_size = 0;  // I (n_shared * I for a shared block)
  size_t hidden_size = 0;        // H
  GgmlType gate_up_type = GgmlType::F32;
  GgmlType down_type = GgmlType::F32;
};

}  // namespace zelmor
