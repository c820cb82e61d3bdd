// Expert storage recognition by tensor-name suffix.
#include "weights/expert_source_format.hpp"

#include <string_view>

namespace zelmor {

ExpertSourceFormat detect_expert_source_format(const SafetensorsIndex& index) {
  bool packed = false;
  for (const auto& [name, shard] : index.weight_map) {
    std::string_view n = name;
    // MXFP4 is returned on the first such name, even when packed names also occur; packed INT4
    // needs the full scan.
    if (n.ends_with(".gate_up_proj_blocks")) return ExpertSourceFormat::Mxfp4;
    if (n.ends_with(".weight_packed")) packed = true;
  }
  return packed ? ExpertSourceFormat::PrequantInt4 : ExpertSourceFormat::Bf16;
}

}  // namespace zelmor
