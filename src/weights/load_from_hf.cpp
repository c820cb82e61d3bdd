// Filling a WeightStore from a Hugging Face model directory: settle the
// Marlin cache first (its group size picks the CPU cache), then the CPU
// cache, each mapped when valid and built from the shards otherwise.
#include "weights/load_from_hf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/log.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/config_hash.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_config_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error{std::error_code(errno, std::system_category()).message()};
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Error{"read error"};
  return ss.str();
}

}  // namespace

Result<WeightStore> load_weight_store_from_hf(const std::string& model_dir, size_t group_size,
                                              std::optional<size_t> max_layers, std::optional<size_t> start_layer,
                                              uint8_t cpu_num_bits, uint8_t gpu_num_bits, const MarlinLockEnv& env,
                                              const std::optional<std::string>& cache_root, const CacheEnv& cache_env,
                                              const ExpertFinish& cpu_finish, bool build_marlin) {
  const auto t0 = Clock::now();
  auto text = read_config_text(model_dir + "/config.json");
  if (!text.ok()) return make_error("Failed to read config.json: {}", text.error());
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return make_error("Failed to parse config.json: {}", e.what());
  }
  auto parsed = ModelConfig::from_json(root);
  if (!parsed.ok()) return make_error("Failed to extract MoE config: {}", parsed.error());
  const ModelConfig config = *parsed;
  ZLOG(Weights, info,
       "Model config: hidden={}, moe_intermediate={}, experts={}, top-{}, layers={}, first_dense={}, cpu_bits={}, "
       "gpu_bits={}",
       config.hidden_size, config.moe_intermediate_size, config.n_routed_experts, config.num_experts_per_tok,
       config.num_hidden_layers, config.first_k_dense_replace, cpu_num_bits, gpu_num_bits);

  const size_t total = moe_layer_count(config);
  const size_t start = start_layer.value_or(0);
  if (start >= total) return make_error("start_layer={} >= total MoE layers={}", start, total);
  size_t count = total - start;
  if (max_layers) {
    count = std::min(count, *max_layers);
    ZLOG(Weights, info, "Partial load: MoE layers [{}..{}), {}/{} total", start, start + count, count, total);
  }

  const uint64_t hash = config_hash(*text);
  auto located = resolve_cache_dir(model_dir, hash, cache_root, cache_env);
  if (!located.ok()) return Error{located.error()};
  const std::string cache_dir = *located;
  const size_t effective = WeightStore::detect_group_size_hint(model_dir, config).value_or(group_size);

  WeightStore store;
  store.config = config;
  store.cpu_num_bits = cpu_num_bits;
  store.gpu_num_bits = gpu_num_bits;

  // Marlin cache: the first candidate that loads wins.
  std::optional<size_t> marlin_gs;
  bool effective_invalid = false;
  auto try_marlin = [&](std::initializer_list<size_t> candidates, bool warn_effective) -> bool {
    for (size_t gs : candidates) {
      const std::string path = cache_path_marlin(cache_dir, gs, gpu_num_bits);
      if (!exists(path)) continue;
      const auto t = Clock::now();
      auto loaded = load_marlin_cache(path, config, gs, start, count, hash, gpu_num_bits);
      if (!loaded.ok()) {
        if (warn_effective && gs == effective) {
          ZLOG(Weights, warn, "Marlin cache invalid (gs={}): {}", gs, loaded.error());
          effective_invalid = true;
        }
        continue;
      }
      if (warn_effective)
        ZLOG(Weights, info, "Loaded GPU Marlin INT{} cache in {:.1f}s (gs={}): {} layers, {} experts (+ {} shared)",
             gpu_num_bits, seconds_since(t), gs, count, config.n_routed_experts, loaded->shared.size());
      else
        ZLOG(Weights, info, "Loaded GPU Marlin cache in {:.1f}s (built gs={})", seconds_since(t), gs);
      store.marlin_experts = std::move(loaded->experts);
      store.marlin_shared = std::move(loaded->shared);
      if (store.shared_gates.empty()) store.shared_gates = std::move(loaded->shared_gates);
      marlin_gs = gs;
      return true;
    }
    return false;
  };

  size_t cpu_gs = effective;
  // Leftovers of builds killed mid-write; a live builder's files are locked and stay.
  if (build_marlin) remove_stale_temporaries(cache_path_marlin(cache_dir, effective, gpu_num_bits));
  if (!build_marlin) {
    ZLOG(Weights, info, "GPU (Marlin) cache skipped: CPU-only load");
  } else if (try_marlin({effective, group_size, 32, 64, 128}, true)) {
    cpu_gs = *marlin_gs;
  } else {
    ZLOG(Weights, info, "No Marlin INT{} cache found, building from safetensors...", gpu_num_bits);
    // An invalid file at the build's path would pass for a finished build
    // of another process; it goes, so the cache is rebuilt.
    const std::string marlin_path = cache_path_marlin(cache_dir, effective, gpu_num_bits);
    if (effective_invalid) remove_if_unheld(marlin_path);
    auto built = build_marlin_cache_locked(model_dir, config, marlin_path,
                                           effective, hash, group_size, total, gpu_num_bits, env);
    if (!built.ok()) return Error{built.error()};
    cpu_gs = *built;
    // A load that cannot give what was asked for fails rather than leaving
    // the first export to find no Marlin experts.
    if (!try_marlin({*built, effective, group_size, 32, 64, 128}, false))
      return make_error("All Marlin cache attempts failed: no valid Marlin cache at {} after the build", marlin_path);
    cpu_gs = *marlin_gs;
  }
  store.group_size = cpu_gs;

  // CPU cache at the Marlin group size.
  bool cpu_loaded = false;
  const std::string cpu_path = cache_path_cpu(cache_dir, cpu_num_bits, cpu_gs);
  remove_stale_temporaries(cpu_path);
  if (exists(cpu_path)) {
    const auto t = Clock::now();
    auto loaded = load_cpu_cache(cpu_path, config, cpu_gs, start, count, hash, cpu_num_bits, cpu_finish);
    if (loaded.ok()) {
      ZLOG(Weights, info, "Loaded CPU INT{} cache in {:.1f}s: {} layers, {} experts (+ {} shared)", cpu_num_bits,
           seconds_since(t), count, config.n_routed_experts, loaded->shared.size());
      store.unified_experts = std::move(loaded->experts);
      store.unified_shared = std::move(loaded->shared);
      store.shared_gates = std::move(loaded->shared_gates);
      cpu_loaded = true;
    } else {
      ZLOG(Weights, warn, "CPU cache invalid: {}", loaded.error());
    }
  } else {
    ZLOG(Weights, info, "No CPU INT{} cache found, building from safetensors...", cpu_num_bits);
  }
  if (!cpu_loaded) {
    const auto t = Clock::now();
    auto built = streaming_build_cpu_cache(model_dir, config, cpu_gs, hash, cpu_num_bits, cpu_path, env.cancelled,
                                           env.progress);
    if (!built.ok()) return Error{built.error()};
    std::string path = cpu_path;
    if (*built != cpu_gs) {
      const std::string own = cache_path_cpu(cache_dir, cpu_num_bits, *built);
      if (own != cpu_path && exists(cpu_path)) {
        if (auto r = rename_cache_files(cpu_path, own); !r.ok())
          return make_error("Failed to rename CPU cache file: {}", r.error());
        path = own;
      }
    }
    auto loaded = load_cpu_cache(path, config, *built, start, count, hash, cpu_num_bits, cpu_finish);
    if (!loaded.ok()) return make_error("Failed to load built CPU cache: {}", loaded.error());
    {
      store.unified_experts = std::move(loaded->experts);
      store.unified_shared = std::move(loaded->shared);
      store.shared_gates = std::move(loaded->shared_gates);
      store.group_size = *built;
      cpu_loaded = true;
      ZLOG(Weights, info, "Loaded CPU INT{} cache after build in {:.1f}s", cpu_num_bits, seconds_since(t));
    }
  }

  ZLOG(Weights, info, "Dual cache loaded in {:.1f}s: {} MoE layers, GPU={} CPU=INT{}{}, gs={}", seconds_since(t0),
       count, marlin_gs ? "Marlin" : "none", cpu_num_bits, cpu_loaded ? "" : "(none)", store.group_size);
  return store;
}

Result<WeightStore> WeightStore::load_from_hf(const std::string& model_dir, size_t group_size,
                                              std::optional<size_t> max_layers, std::optional<size_t> start_layer,
                                              uint8_t cpu_num_bits, uint8_t gpu_num_bits,
                                              const std::optional<std::string>& cache_root) {
  return load_weight_store_from_hf(model_dir, group_size, max_layers, start_layer, cpu_num_bits, gpu_num_bits,
                                   MarlinLockEnv::real(), cache_root, CacheEnv::from_process());
}

}  // namespace zelmor
