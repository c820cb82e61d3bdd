/*
 * Chooses the Marlin cache a load maps and fills the weight store from it. settle_marlin_cache
 * derives the candidate group sizes and removes stale temporaries. It then gives
 * load_or_build_cache a loader that tries each candidate's file, a builder that streams a new
 * cache and renames it to its settled group size, and a probe for whether any candidate file
 * exists. After a build it loads again, with the built size tried first. settle_cpu_group_size
 * runs this only when asked and stores the chosen size on the store.
 */
#include "weights/marlin_settle.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/cache_source.hpp"
#include "weights/expert_loading.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

std::vector<size_t> marlin_group_size_candidates(const ModelConfig& config, size_t effective, size_t requested) {
  std::vector<size_t> out;
  // Order is kept and zeros and repeats are dropped: effective 128, requested 128 and an adjusted
  // 64 give {128, 64}.
  for (size_t gs : {effective, requested,
                    adjust_group_size(requested, std::min(config.hidden_size, config.moe_intermediate_size))})
    if (gs != 0 && std::find(out.begin(), out.end(), gs) == out.end()) out.push_back(gs);
  return out;
}

Result<size_t> settle_marlin_cache(WeightStore& store, const MarlinSettleRequest& req, const CacheBuildEnv& env) {
  const ModelConfig& config = store.config;
  const size_t total = moe_layer_count(config);
  const uint8_t bits = req.gpu_num_bits;
  const auto candidates = marlin_group_size_candidates(config, req.effective_group_size, req.requested_group_size);
  // What the cache is built from: a cache of other shards is rebuilt.
  const uint64_t source = safetensors_source_id(req.model_dir);
  auto try_marlin = [&](const std::vector<size_t>& sizes, bool first_probe) -> std::optional<size_t> {
    for (size_t gs : sizes) {
      const std::string path = cache_path_marlin(req.cache_dir, gs, bits);
      // Absent files are skipped without a load attempt, so only existing candidates cost time.
      if (!cache_path_present(path)) continue;
      const auto t = Clock::now();
      // The source id makes a cache built from other shards fail to load here.
      auto loaded = load_marlin_cache(path, config, gs, req.start, req.count, req.config_hash, bits, source);
      if (!loaded.ok()) {
        ZLOG(Weights, warn, "Marlin cache invalid (gs={}): {}", gs, loaded.error());
        // Another process's finished build must not be taken for this one: it goes.
        discard_invalid_cache(path);
        continue;
      }
      // first_probe changes only the log line.
      if (first_probe)
        ZLOG(Weights, info, "Loaded GPU Marlin INT{} cache in {:.1f}s (gs={}): {} layers, {} experts (+ {} shared)",
             bits, seconds_since(t), gs, req.count, config.n_routed_experts, loaded->shared.size());
      else
        ZLOG(Weights, info, "Loaded GPU Marlin cache in {:.1f}s (built gs={})", seconds_since(t), gs);
      store.marlin_experts = std::move(loaded->experts);
      store.marlin_shared = std::move(loaded->shared);
      // Shared gates come from the cache only when the store has none, so existing gates are kept.
      if (store.shared_gates.empty()) store.shared_gates = std::move(loaded->shared_gates);
      return gs;
    }
    return std::nullopt;
  };

  // Leftovers of builds killed mid-write; a live builder's files are locked and stay.
  remove_stale_temporaries(cache_path_marlin(req.cache_dir, req.effective_group_size, bits));
  const std::string path = cache_path_marlin(req.cache_dir, req.effective_group_size, bits);
  std::optional<size_t> loaded_gs;
  // Keeps the effective size when the builder never runs.
  size_t built_gs = req.effective_group_size;
  // One builder at a time; a waiter maps what the builder left, which may
  // have been renamed to the group size the build settled on.
  auto done = load_or_build_cache(
      path, env,
      [&](bool waited) -> Result<void> {
        // The detailed log is written only on a probe that did not follow a wait.
        loaded_gs = try_marlin(candidates, !waited);
        // The message lists every size tried, e.g. "gs 128/64".
        if (!loaded_gs) return make_error("no valid Marlin cache at gs {}", fmt::join(candidates, "/"));
        if (waited) ZLOG(Weights, info, "Loaded GPU Marlin cache built by another process (gs={})", *loaded_gs);
        return {};
      },
      [&](const std::optional<std::string>&) {
        ZLOG(Weights, info, "No Marlin INT{} cache found, building from safetensors...", bits);
      },
      [&]() -> Result<void> {
        // Built from the requested size but written at the path named for the effective size; a
        // rename follows if the build settles elsewhere.
        auto built = streaming_build_marlin_cache(req.model_dir, config, req.requested_group_size, req.config_hash,
                                                  total, path, bits, env.cancelled, env.progress);
        if (!built.ok()) return Error{built.error()};
        built_gs = *built;
        const std::string built_path = cache_path_marlin(req.cache_dir, built_gs, bits);
        if (built_path != path) {
          if (auto r = rename_cache_files(path, built_path); !r.ok())
            return make_error("Failed to rename cache: {}", r.error());
          ZLOG(Weights, info, "Renamed Marlin cache to {} (effective gs={})", built_path, built_gs);
        }
        return {};
      },
      [&] {
        // Reports whether a file exists under any candidate size, not whether it is valid.
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](size_t gs) { return cache_path_present(cache_path_marlin(req.cache_dir, gs, bits)); });
      });
  if (!done.ok()) return Error{done.error()};
  // Any outcome other than Built returns the size the loader recorded.
  if (*done != CacheOutcome::Built) return *loaded_gs;
  // The built size goes first, then the candidates. A repeated size whose file was discarded as
  // invalid is skipped on its second try because the file is gone.
  std::vector<size_t> after{built_gs};
  after.insert(after.end(), candidates.begin(), candidates.end());
  if (auto gs = try_marlin(after, false)) return *gs;
  return make_error("All Marlin cache attempts failed: no valid Marlin cache at {} after the build", path);
}

Result<size_t> settle_cpu_group_size(WeightStore& store, const MarlinSettleRequest& req, const CacheBuildEnv& env,
                                     bool build_marlin) {
  // The effective size is used unchanged when the Marlin cache is skipped.
  size_t gs = req.effective_group_size;
  if (build_marlin) {
    auto marlin_gs = settle_marlin_cache(store, req, env);
    if (!marlin_gs.ok()) return Error{marlin_gs.error()};
    gs = *marlin_gs;
  } else {
    ZLOG(Weights, info, "GPU (Marlin) cache skipped: CPU-only load");
  }
  store.group_size = gs;
  return gs;
}

}  // namespace zelmor
