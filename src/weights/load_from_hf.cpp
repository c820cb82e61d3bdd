// Filling a WeightStore from a Hugging Face model directory: settle the
// Marlin cache first (its group size picks the CPU cache), then the CPU
// cache, each mapped when valid and built from the shards otherwise.
#include "weights/load_from_hf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/log.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/cache_source.hpp"
#include "weights/marlin_settle.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/config_hash.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {
namespace {

using Clock = std::chrono::steady_clock;
// Elapsed time in fractional seconds on the steady clock, so the logged durations are not affected
// by changes to the system clock.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Declared ahead so that load_weight_store_from_hf can call it. It is defined after that function,
// inside the same unnamed namespace.
Result<WeightStore> load_hf_caches(const std::string& model_dir, const std::string& cache_dir,
                                   const ModelConfig& config, uint64_t hash, size_t group_size, size_t start,
                                   size_t count, uint8_t cpu_num_bits, uint8_t gpu_num_bits, const CacheBuildEnv& env,
                                   const ExpertFinish& cpu_finish, bool build_marlin, Clock::time_point t0);

}  // namespace

Result<WeightStore> load_weight_store_from_hf(const std::string& model_dir, size_t group_size,
                                              std::optional<size_t> max_layers, std::optional<size_t> start_layer,
                                              uint8_t cpu_num_bits, uint8_t gpu_num_bits, const CacheBuildEnv& env,
                                              const std::optional<std::string>& cache_root, const CacheEnv& cache_env,
                                              const ExpertFinish& cpu_finish, bool build_marlin) {
  // Taken before the config is parsed and passed to any fallback attempt as well. The final "Dual
  // cache loaded" time therefore covers the whole sequence, including a retry.
  const auto t0 = Clock::now();
  auto parsed = read_model_dir_config(model_dir);
  if (!parsed.ok()) return Error{parsed.error()};
  const ModelConfig& config = parsed->config;
  ZLOG(Weights, info,
       "Model config: hidden={}, moe_intermediate={}, experts={}, top-{}, layers={}, first_dense={}, cpu_bits={}, "
       "gpu_bits={}",
       config.hidden_size, config.moe_intermediate_size, config.n_routed_experts, config.num_experts_per_tok,
       config.num_hidden_layers, config.first_k_dense_replace, cpu_num_bits, gpu_num_bits);

  const size_t total = moe_layer_count(config);
  const size_t start = start_layer.value_or(0);
  // start must name an existing MoE layer. For example, with total=58, start=58 fails here, while
  // start=57 leaves count=1.
  if (start >= total) return make_error("start_layer={} >= total MoE layers={}", start, total);
  // The window runs from start to the end and is then capped by max_layers. For example, total=58,
  // start=10 and max_layers=100 give count=48; max_layers=5 gives layers [10..15).
  size_t count = total - start;
  if (max_layers) {
    count = std::min(count, *max_layers);
    ZLOG(Weights, info, "Partial load: MoE layers [{}..{}), {}/{} total", start, start + count, count, total);
  }

  // The config hash keys the cache directory and is also passed to every cache load and build for
  // validation.
  const uint64_t hash = parsed->hash;
  auto located = resolve_cache_dir(model_dir, hash, cache_root, cache_env);
  if (!located.ok()) return Error{located.error()};
  auto loaded = load_hf_caches(model_dir, *located, config, hash, group_size, start, count, cpu_num_bits,
                               gpu_num_bits, env, cpu_finish, build_marlin, t0);
  // A cancelled load is recognised by its error text and returned as is, so a cancelled build is
  // never restarted in another directory.
  if (!loaded.ok() && loaded.error() != kCancelledText) {
    // Caches of a read-only model directory that do not load cannot be rebuilt there.
    if (auto other = read_only_fallback_dir(model_dir, hash, *located, cache_root, cache_env)) {
      ZLOG(Weights, warn, "Caches in read-only {} are unusable ({}): building them under {}", *located,
           loaded.error(), *other);
      // This is the single retry, with the same arguments and t0. Its result, success or error, is
      // returned directly, with no further fallback.
      return load_hf_caches(model_dir, *other, config, hash, group_size, start, count, cpu_num_bits, gpu_num_bits,
                            env, cpu_finish, build_marlin, t0);
    }
  }
  return loaded;
}

namespace {

Result<WeightStore> load_hf_caches(const std::string& model_dir, const std::string& cache_dir,
                                   const ModelConfig& config, uint64_t hash, size_t group_size, size_t start,
                                   size_t count, uint8_t cpu_num_bits, uint8_t gpu_num_bits, const CacheBuildEnv& env,
                                   const ExpertFinish& cpu_finish, bool build_marlin, Clock::time_point t0) {
  // The group size hinted by the model directory wins over the requested one. Both are handed to
  // the Marlin settle step, which chooses between them.
  const size_t effective = WeightStore::detect_group_size_hint(model_dir, config).value_or(group_size);
  // What the caches are built from: changed shards rebuild them.
  const uint64_t source = safetensors_source_id(model_dir);

  WeightStore store;
  store.config = config;
  store.cpu_num_bits = cpu_num_bits;
  store.gpu_num_bits = gpu_num_bits;

  const MarlinSettleRequest marlin{model_dir, cache_dir, group_size, effective, start, count, hash, gpu_num_bits};
  // This must run before the CPU cache is touched. It may fill the Marlin parts of the store, and
  // it returns the group size that names and shapes the CPU cache.
  auto settled = settle_cpu_group_size(store, marlin, env, build_marlin);
  if (!settled.ok()) return Error{settled.error()};
  const size_t cpu_gs = *settled;

  // CPU cache at the Marlin group size.
  bool cpu_loaded = false;
  // The cache file name depends on both the bit width and the group size. Leftover temporaries for
  // this name are removed before the lock-guarded load or build.
  const std::string cpu_path = cache_path_cpu(cache_dir, cpu_num_bits, cpu_gs);
  remove_stale_temporaries(cpu_path);
  // Maps the cache at path with group size gs and moves its routed experts, shared experts and
  // shared gates into the store, recording gs as the store's group size. On error it returns
  // before any move, leaving the store unchanged.
  auto take = [&](const std::string& path, size_t gs) -> Result<void> {
    auto loaded = load_cpu_cache(path, config, gs, start, count, hash, cpu_num_bits, cpu_finish, source);
    if (!loaded.ok()) return Error{loaded.error()};
    store.unified_experts = std::move(loaded->experts);
    store.unified_shared = std::move(loaded->shared);
    store.shared_gates = std::move(loaded->shared_gates);
    store.group_size = gs;
    return {};
  };
  const auto t = Clock::now();
  // These default to the requested cache. The build callback overwrites them when the builder used
  // another group size, so the load after the build reads the file that was actually written.
  std::string path = cpu_path;
  size_t built_gs = cpu_gs;
  // One builder at a time; the others wait and then map what it built.
  auto done = load_or_build_cache(
      cpu_path, env,
      [&](bool waited) -> Result<void> {
        // Maps an existing cache at cpu_gs. waited is true when another process built the cache
        // while this one waited for the lock.
        auto r = take(cpu_path, cpu_gs);
        if (!r.ok()) return r;
        if (waited)
          ZLOG(Weights, info, "Loaded CPU INT{} cache built by another process", cpu_num_bits);
        else
          ZLOG(Weights, info, "Loaded CPU INT{} cache in {:.1f}s: {} layers, {} experts (+ {} shared)", cpu_num_bits,
               seconds_since(t), count, config.n_routed_experts, store.unified_shared.size());
        return {};
      },
      [&](const std::optional<std::string>& why) {
        // why is set when a cache existed but failed validation, and empty when no cache was
        // found.
        if (why)
          ZLOG(Weights, warn, "CPU cache invalid: {}", *why);
        else
          ZLOG(Weights, info, "No CPU INT{} cache found, building from safetensors...", cpu_num_bits);
      },
      [&]() -> Result<void> {
        ZLOG(Weights, debug, "Building CPU INT{} cache {}", cpu_num_bits, cpu_path);
        // Returns the group size the build actually used, which can differ from cpu_gs.
        auto built = streaming_build_cpu_cache(model_dir, config, cpu_gs, hash, cpu_num_bits, cpu_path,
                                               env.cancelled, env.progress);
        if (!built.ok()) return Error{built.error()};
        built_gs = *built;
        // If the build used another group size, the file is renamed to that size's name. For
        // example, cpu_gs=128 with a build at 64 moves the file to the 64 name. It is renamed only
        // when the names differ and the file exists; otherwise path stays cpu_path while built_gs
        // still changes.
        if (*built != cpu_gs) {
          const std::string own = cache_path_cpu(cache_dir, cpu_num_bits, *built);
          if (own != cpu_path && cache_path_present(cpu_path)) {
            if (auto r = rename_cache_files(cpu_path, own); !r.ok())
              return make_error("Failed to rename CPU cache file: {}", r.error());
            path = own;
          }
        }
        return {};
      });
  if (!done.ok()) return Error{done.error()};
  // The build callback only writes the file, so after a build it is mapped here. Any other outcome
  // means the load callback has already filled the store.
  if (*done == CacheOutcome::Built) {
    if (auto r = take(path, built_gs); !r.ok()) return make_error("Failed to load built CPU cache: {}", r.error());
    ZLOG(Weights, info, "Loaded CPU INT{} cache after build in {:.1f}s", cpu_num_bits, seconds_since(t));
  }
  cpu_loaded = true;

  // GPU is reported as "none" when the settle step left marlin_experts empty.
  ZLOG(Weights, info, "Dual cache loaded in {:.1f}s: {} MoE layers, GPU={} CPU=INT{}{}, gs={}", seconds_since(t0),
       count, store.marlin_experts.empty() ? "none" : "Marlin", cpu_num_bits, cpu_loaded ? "" : "(none)",
       store.group_size);
  return store;
}

}  // namespace

// Public entry point. It uses the real build environment and the process's cache environment, with
// the defaults of an empty cpu_finish and a Marlin build.
Result<WeightStore> WeightStore::load_from_hf(const std::string& model_dir, size_t group_size,
                                              std::optional<size_t> max_layers, std::optional<size_t> start_layer,
                                              uint8_t cpu_num_bits, uint8_t gpu_num_bits,
                                              const std::optional<std::string>& cache_root) {
  return load_weight_store_from_hf(model_dir, group_size, max_layers, start_layer, cpu_num_bits, gpu_num_bits,
                                   CacheBuildEnv::real(), cache_root, CacheEnv::from_process());
}

}  // namespace zelmor
