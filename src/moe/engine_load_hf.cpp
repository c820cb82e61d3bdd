// `load` on the real machine: the Hugging Face directory loader.
#include "moe/engine_load.hpp"

namespace zelmor {

void load_engine(Engine& engine, const LoadRequest& req) {
  auto load_hf = [&req](const std::string& dir, size_t gs, std::optional<size_t> max_layers,
                        std::optional<size_t> start_layer, uint8_t cpu_bits, uint8_t gpu_bits) {
    return WeightStore::load_from_hf(dir, gs, max_layers, start_layer, cpu_bits, gpu_bits, req.cache_dir);
  };
  load_engine_with(engine, req, LoadEnv{load_hf, nullptr});
}

}  // namespace zelmor
