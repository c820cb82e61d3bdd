// `load` on the real machine: the Hugging Face directory and GGUF loaders.
#include "moe/engine_load.hpp"
#include "moe/tiled_experts.hpp"
#include "numa/topology.hpp"
#include "weights/gguf_load.hpp"
#include "weights/load_from_hf.hpp"

namespace zelmor {

// Builds one real cache-build environment carrying the request's cancel and progress hooks. It
// detects the node count once, to make the finish step both loaders share.
void load_engine(Engine& engine, const LoadRequest& req) {
  CacheBuildEnv lock_env = CacheBuildEnv::real();
  lock_env.cancelled = req.cancelled;
  lock_env.progress = req.progress;
  const NumaSys& sys = real_numa_sys();
  const ExpertFinish finish = tiled_expert_finish(NumaTopology::detect(sys).num_nodes, sys);
  // Captures locals by reference. This holds because load_engine_with uses the loaders only during
  // this call and keeps no copy of the LoadEnv.
  auto load_hf = [&lock_env, &req, &finish](const std::string& dir, size_t gs, std::optional<size_t> max_layers,
                                   std::optional<size_t> start, uint8_t cpu_bits, uint8_t gpu_bits) {
    // The tiled layout straight from the cache mapping, on each expert's
    // node: one copy of each expert.
    return load_weight_store_from_hf(dir, gs, max_layers, start, cpu_bits, gpu_bits, lock_env, req.cache_dir,
                                     CacheEnv::from_process(), finish, req.build_marlin);
  };
  // Uses the lock environment it is handed, which load_gguf_store builds from the request, not the
  // lock_env above.
  auto load_gguf = [&finish](const std::string& dir, const std::string& gguf, bool native, size_t gs,
                            std::optional<size_t> max_layers, std::optional<size_t> start, uint8_t cpu_bits,
                            uint8_t gpu_bits, const std::optional<std::string>& cache_root,
                            const CacheBuildEnv& lock, bool build_marlin) {
    return load_weight_store_from_gguf(dir, gguf, native, gs, max_layers, start, cpu_bits, gpu_bits, cache_root, lock,
                                       finish, build_marlin);
  };
  // A null NUMA pointer selects the real machine inside load_engine_with.
  load_engine_with(engine, req, LoadEnv{load_hf, nullptr, load_gguf});
}

}  // namespace zelmor
