// What a model directory's config.json says about how its weights are
// stored, beyond the dimensions: the family (fused expert order) and a
// quantization_config naming FP8 blocks or compressed-tensors INT4 words.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>

#include "common/fault.hpp"
#include "weights/fp8_source.hpp"

namespace zelmor {

struct CheckpointFormat {
  std::string model_type;          // the outer config's
  bool fused_interleaved = false;  // fused gate_up columns alternate gate/up (GPT-OSS)
  bool fp8 = false;                // FP8 weights with block scales
  Fp8BlockSize fp8_block;
  bool pack_quantized = false;     // compressed-tensors pack-quantized INT4
  size_t pack_group_size = 0;
};

// Refuses, by name, what the loaders cannot keep exactly: pack-quantized
// weights that are asymmetric, not 4-bit integers or not grouped by 32.
// quantization_config may sit at the top or inside text_config.
Result<CheckpointFormat> checkpoint_format_from_json(const nlohmann::json& root);
Result<CheckpointFormat> read_checkpoint_format(const std::string& model_dir);

}  // namespace zelmor
