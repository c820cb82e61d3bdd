// How a model directory stores its routed experts, told from the tensor
// names of its index: MXFP4 blocks, pre-quantized INT4 words, or plain bf16.
#pragma once

#include "weights/safetensors_io/safetensors_index.hpp"

namespace zelmor {

enum class ExpertSourceFormat { Bf16, PrequantInt4, Mxfp4 };

// MXFP4 when some name ends with ".gate_up_proj_blocks", else pre-quantized
// INT4 when some name ends with ".weight_packed", else bf16.
ExpertSourceFormat detect_expert_source_format(const SafetensorsIndex& index);

}  // namespace zelmor
