// The loading sequence of a GGUF model (WeightStore::load_from_gguf runs it
// without a finish). `cpu_finish` is applied to each routed expert of the
// converted CPU cache as it leaves the mapping (the engine passes its tiled
// repack, so the experts are copied once); native GGUF blocks never see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "weights/cache_file_io.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

Result<WeightStore> load_weight_store_from_gguf(const std::string& model_dir, const std::string& gguf_path,
                                                bool gguf_native, size_t group_size, std::optional<size_t> max_layers,
                                                std::optional<size_t> start_layer, uint8_t cpu_num_bits,
                                                uint8_t gpu_num_bits, const std::optional<std::string>& cache_root,
                                                const CacheBuildEnv& lock_env, const ExpertFinish& cpu_finish = {},
                                                bool build_marlin = true);

}  // namespace zelmor
