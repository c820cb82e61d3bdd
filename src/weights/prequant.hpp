// Pre-quantized INT4 experts: packed words and bf16 scales already in the
// row-major grouped layout, taken over unchanged. Per projection the model
// stores "{base}.{proj}.weight_packed" (I32, rows x cols/8 words),
// ".weight_scale" (bf16, rows x cols/group_size) and ".weight_shape"
// (I32: rows, cols).
#pragma once

#include <cstddef>
#include <string_view>

#include "common/fault.hpp"
#include "weights/marlin/group_quant.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

namespace zelmor {

// Group size of a pre-quantized model, from expert 0's gate projection of
// decoder layer `layer` (the first MoE layer): weight_shape cols divided by
// the second dimension of weight_scale.
Result<size_t> detect_prequant_group_size(const SafetensorsIndex& index, const OpenShards& shards,
                                          std::string_view prefix, size_t layer);

// One projection ("gate_proj", "up_proj", "down_proj") of the expert at
// `expert_base` ("{prefix}.layers.{L}.mlp.experts.{e}"), copied out of the
// shard. Sizes are checked against weight_shape before anything is kept.
Result<QuantizedInt4> load_prequantized_weight(std::string_view expert_base, std::string_view projection,
                                               const SafetensorsIndex& index, const OpenShards& shards,
                                               size_t group_size);

}  // namespace zelmor
