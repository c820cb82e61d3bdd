// Filling a WeightStore from a GGUF file: Marlin experts from the model
// directory's cache (built from its shards when missing), CPU experts either
// converted through the GGUF-derived cache (the default, with a fallback to
// raw blocks) or kept as raw GGUF blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/log.hpp"
#include "gguf/gguf_file.hpp"
#include "syscheck/system_checks.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/cache_source.hpp"
#include "weights/config_hash.hpp"
#include "weights/gguf_cpu_cache.hpp"
#include "weights/gguf_expert_source.hpp"
#include "weights/gguf_load.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/marlin_settle.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {
namespace {

using Clock = std::chrono::steady_clock;
// Elapsed steady-clock time since t, in fractional seconds, for the per-layer and total timings in
// the log.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


// Copies of every expert's blocks for [start, start + count).
Result<void> load_native_experts(WeightStore& store, const GgufFile& file, GgufExpertLayout layout, size_t start,
                                 size_t count) {
  const ModelConfig& c = store.config;
  // Types, dims, sizes and offsets of everything read below, and shared
  // experts in every layer or none: a file that passes computes.
  auto checked = check_gguf_expert_tensors(file, c, layout, start, count, GgufExpertUse::Native);
  // The check's value, whether the layers have shared-expert tensors, is kept for the
  // shared-expert step after the routed experts.
  if (!checked.ok()) return Error{checked.error()};
  const size_t E = c.n_routed_experts, H = c.hidden_size, I = c.moe_intermediate_size;
  // Values per expert matrix, the same for gate/up ([H, I]) and down ([I, H]); for example H =
  // 2048 and I = 768 give 1,572,864 values.
  const uint64_t elems = static_cast<uint64_t>(H) * I;
  ZLOG(Weights, info, "Loading CPU experts from GGUF native ({} layers × {} experts)...", count, E);
  // Owned copies, so the store keeps no view into the opened file once loading returns.
  auto copy_of = [](std::span<const uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  store.gguf_experts.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    // b is the decoder block number that the tensor names use, found from the MoE layer index
    // start + k.
    const size_t b = moe_decoder_layer(c, start + k);
    const auto t_layer = Clock::now();
    // One default record per routed expert, each overwritten below.
    std::vector<GgufExpertWeights> layer(E);
    if (layout == GgufExpertLayout::PerExpert) {
      for (size_t e = 0; e < E; ++e) {
        const auto names = gguf_expert_names(b, e);
        auto found = find_gguf_tensors(file, names);
        if (!found.ok()) return Error{found.error()};
        // Not merged: each tensor holds a single expert, so a bad block is reported without an
        // expert index.
        if (auto r = check_gguf_scales_finite(names, *found, false, elems); !r.ok()) return Error{r.error()};
        const auto& [info, data] = *found;
        if (info[1]->ggml_type != info[0]->ggml_type)
          return make_error("GGUF up tensor {} is {}, its gate tensor {}", names[1], info[1]->ggml_type,
                            info[0]->ggml_type);
        // Field order follows GgufExpertWeights: gate, up, down, then I, H, the gate type (shared
        // by up) and the down type.
        layer[e] = GgufExpertWeights{copy_of(data[0]), copy_of(data[1]), copy_of(data[2]), I, H,
                                     info[0]->ggml_type, info[2]->ggml_type};
      }
    } else {
      const auto names = gguf_merged_names(b);
      auto found = find_gguf_tensors(file, names);
      if (!found.ok()) return Error{found.error()};
      // Merged: elems lets the check derive one expert's bytes, so a bad block is reported with
      // the expert it falls in.
      if (auto r = check_gguf_scales_finite(names, *found, true, elems); !r.ok()) return Error{r.error()};
      const auto& [info, data] = *found;
      const GgmlType gu = info[0]->ggml_type, dn = info[2]->ggml_type;
      // Up is sliced with the gate's geometry; another type would slice it wrongly.
      if (info[1]->ggml_type != gu)
        return make_error("GGUF up tensor {} is {}, its gate tensor {}", names[1], info[1]->ggml_type, gu);
      // Expert e occupies bytes [e * size, (e + 1) * size) of each merged tensor; with gu_bytes =
      // B, expert 3 starts at byte 3B of gate and of up.
      const uint64_t gu_bytes = gguf_expert_bytes(gu, elems), dn_bytes = gguf_expert_bytes(dn, elems);
      // The layout is the same for every layer, so it is logged only once.
      if (k == 0)
        ZLOG(Weights, info, "GGUF expert layout: gate/up={} ({} bytes/expert), down={} ({} bytes/expert)", gu,
             gu_bytes, dn, dn_bytes);
      for (size_t e = 0; e < E; ++e) {
        layer[e] = GgufExpertWeights{copy_of(gguf_expert_slice(data[0], e, gu_bytes)),
                                     copy_of(gguf_expert_slice(data[1], e, gu_bytes)),
                                     copy_of(gguf_expert_slice(data[2], e, dn_bytes)), I, H, gu, dn};
      }
    }
    // Pushed in order, so gguf_experts[k] holds MoE layer start + k.
    store.gguf_experts.push_back(std::move(layer));
    const size_t done = k + 1;
    ZLOG(Weights, info, "GGUF layer {}: {} experts copied in {:.1f}s [{}/{}]", b, E, seconds_since(t_layer), done,
         count);
    // Memory use is logged every fifth layer and after the last; with count = 12 that is after 5,
    // 10 and 12.
    if (done % 5 == 0 || done == count) log_memory_usage(fmt::format("[GGUF] after {}/{} layers", done, count));
  }

  // No shared expert in the config: gguf_shared is left untouched.
  if (c.n_shared_experts == 0) return {};
  // The native check allows shared tensors in every layer or in none, so false here means none of
  // the loaded layers has them.
  if (!*checked) {
    ZLOG(Weights, warn, "GGUF file has no shared expert tensors: layers run without a shared expert");
    return {};
  }
  // A shared block's intermediate size; for example 2 shared experts with I = 768 give 1536.
  const size_t is = c.n_shared_experts * I;
  ZLOG(Weights, info, "Loading shared experts from GGUF: n_shared={}, intermediate={}", c.n_shared_experts, is);
  // One slot per loaded layer, so layer k always finds its own block; a layer
  // without shared tensors keeps an empty record (intermediate size 0).
  size_t appended = 0;
  // Sized before the loop so that slot k lines up with layer k even when layers are skipped.
  store.gguf_shared.assign(count, GgufExpertWeights{});
  for (size_t k = 0; k < count; ++k) {
    const size_t b = moe_decoder_layer(c, start + k);
    const auto names = file.find_shared_expert_tensors(b);
    // A layer without shared tensors keeps its empty record.
    if (!names) continue;
    auto found = find_gguf_tensors(file, *names, "Missing shared tensor: {}");
    if (!found.ok()) return Error{found.error()};
    // The shared tensors are single tensors, not merged, so no expert bytes are passed.
    if (auto r = check_gguf_scales_finite(*names, *found, false, 0); !r.ok()) return Error{r.error()};
    const auto& [info, data] = *found;
    // Records is, not I, as the intermediate size.
    store.gguf_shared[k] = GgufExpertWeights{copy_of(data[0]), copy_of(data[1]), copy_of(data[2]), is, H,
                                             info[0]->ggml_type, info[2]->ggml_type};
    ++appended;
  }
  // With nothing appended, an empty gguf_shared is what marks the absence of shared experts.
  if (appended == 0) store.gguf_shared.clear();
  ZLOG(Weights, info, "Loaded {} shared expert layers from GGUF", appended);
  return {};
}

// The converted path; false when the freshly built cache cannot be loaded.
Result<bool> load_converted(WeightStore& store, const std::string& cache_dir, const std::string& gguf_path,
                            uint64_t source, size_t cpu_gs, size_t start, size_t count, uint64_t hash,
                            Clock::time_point t0, const ExpertFinish& finish, const CacheBuildEnv& lock_env) {
  // The build converts every MoE layer of the model, while the load below maps only [start, start
  // + count).
  const size_t total = moe_layer_count(store.config);
  // The cache file name depends on the CPU group size, so each group size has its own cache.
  const std::string path = cache_path_gguf_avx2(cache_dir, cpu_gs);
  remove_stale_temporaries(path);
  // Moves the loaded routed and shared experts into the store; used for both a found cache and a
  // freshly built one.
  auto take = [&](LoadedGgufCache& loaded) {
    store.unified_experts = std::move(loaded.experts.experts);
    store.unified_shared = std::move(loaded.experts.shared);
  };
  // Reused by the found-cache callback and by the load after a build.
  auto load = [&]() { return load_gguf_cpu_cache(path, store.config, cpu_gs, start, count, hash, finish, source); };
  // One builder at a time; the others wait and then map what it built.
  auto done = load_or_build_cache(
      path, lock_env,
      [&](bool waited) -> Result<void> {
        // Runs when a usable cache exists; waited is true when another process built it while this
        // one waited.
        auto loaded = load();
        if (!loaded.ok()) return Error{loaded.error()};
        if (waited)
          ZLOG(Weights, info, "Loaded GGUF→AVX2 CPU cache built by another process: w13=INT{}, w2=INT{}",
               loaded->w13_bits, loaded->w2_bits);
        else
          ZLOG(Weights, info, "Loaded GGUF→AVX2 CPU cache in {:.1f}s: w13=INT{}, w2=INT{}, {} layers",
               seconds_since(t0), loaded->w13_bits, loaded->w2_bits, count);
        take(*loaded);
        return {};
      },
      [&](const std::optional<std::string>& why) {
        // Logs only when a reason is given.
        if (why) ZLOG(Weights, warn, "GGUF AVX2 cache invalid: {}", *why);
      },
      [&]() -> Result<void> {
        ZLOG(Weights, info, "No GGUF→AVX2 cache found, building from GGUF...");
        // Streams all total layers from the GGUF file into the cache at path, with the cancel flag
        // and progress sink of lock_env.
        auto built = streaming_build_cpu_cache_from_gguf(gguf_path, store.config, cpu_gs, total, path, hash,
                                                         lock_env.cancelled, lock_env.progress);
        if (!built.ok()) return Error{built.error()};
        return {};
      });
  if (!done.ok()) return Error{done.error()};
  // Any outcome other than Built means the first callback already loaded the cache into the store.
  if (*done != CacheOutcome::Built) return true;
  auto loaded = load();
  if (!loaded.ok()) {
    ZLOG(Weights, warn, "Failed to load built GGUF AVX2 cache: {}", loaded.error());
    // false lets the caller fall back to the raw GGUF blocks instead of failing.
    return false;
  }
  ZLOG(Weights, info, "Loaded GGUF→AVX2 cache after build in {:.1f}s: w13=INT{}, w2=INT{}", seconds_since(t0),
       loaded->w13_bits, loaded->w2_bits);
  take(*loaded);
  return true;
}

}  // namespace

Result<WeightStore> WeightStore::load_from_gguf(const std::string& model_dir, const std::string& gguf_path,
                                                bool gguf_native, size_t group_size, std::optional<size_t> max_layers,
                                                std::optional<size_t> start_layer, uint8_t cpu_num_bits,
                                                uint8_t gpu_num_bits, const std::optional<std::string>& cache_root,
                                                const CacheBuildEnv& lock_env, bool build_marlin) {
  // Forwards with an empty ExpertFinish, so converted experts go into the store unchanged.
  return load_weight_store_from_gguf(model_dir, gguf_path, gguf_native, group_size, max_layers, start_layer,
                                     cpu_num_bits, gpu_num_bits, cache_root, lock_env, {}, build_marlin);
}

Result<WeightStore> load_weight_store_from_gguf(const std::string& model_dir, const std::string& gguf_path,
                                                bool gguf_native, size_t group_size, std::optional<size_t> max_layers,
                                                std::optional<size_t> start_layer, uint8_t cpu_num_bits,
                                                uint8_t gpu_num_bits, const std::optional<std::string>& cache_root,
                                                const CacheBuildEnv& lock_env, const ExpertFinish& cpu_finish,
                                                bool build_marlin) {
  // t0 marks the start of the whole load; the converted path reports its timings from it too.
  const auto t0 = Clock::now();
  auto parsed = read_model_dir_config(model_dir);
  if (!parsed.ok()) return Error{parsed.error()};
  const ModelConfig& config = parsed->config;
  ZLOG(Weights, info, "GGUF loading: hidden={}, intermediate={}, experts={}, top-{}, layers={}, cpu_bits={}",
       config.hidden_size, config.moe_intermediate_size, config.n_routed_experts, config.num_experts_per_tok,
       config.num_hidden_layers, cpu_num_bits);

  const size_t total = moe_layer_count(config);
  const size_t start = start_layer.value_or(0);
  // start must name an existing MoE layer; start == total is already an error.
  if (start >= total) return make_error("start_layer={} >= total MoE layers={}", start, total);
  // count is what remains after start, capped by max_layers; with total = 58, start = 50 and
  // max_layers = 20 it is min(8, 20) = 8.
  const size_t count = std::min(total - start, max_layers.value_or(total - start));
  const uint64_t hash = parsed->hash;
  // The cache directory is found from the model directory and its config hash.
  auto located = resolve_cache_dir(model_dir, hash, cache_root, CacheEnv::from_process());
  if (!located.ok()) return Error{located.error()};
  const std::string& cache_dir = *located;

  ZLOG(Weights, info, "Opening GGUF: {}", gguf_path);
  auto opened = GgufFile::open(gguf_path);
  if (!opened.ok()) return Error{opened.error()};
  const GgufExpertLayout layout = detect_gguf_expert_layout(*opened);
  ZLOG(Weights, info, "GGUF expert format: {}", gguf_layout_text(layout));
  // This identifier of the GGUF file is passed to the cache load with the config hash.
  const uint64_t gguf_source = gguf_source_id(*opened, gguf_path);
  // A file of another shape or of types the chosen path cannot use fails
  // here, before any cache is built.
  auto checked = check_gguf_expert_tensors(*opened, config, layout, gguf_native ? start : 0,
                                           gguf_native ? count : total,
                                           gguf_native ? GgufExpertUse::Native : GgufExpertUse::Convert);
  // Converting checks all total layers, since the build converts every MoE layer, while native
  // checks only the layers to load.
  if (!checked.ok()) return Error{checked.error()};

  WeightStore store;
  store.config = config;
  store.cpu_num_bits = cpu_num_bits;
  store.gpu_num_bits = gpu_num_bits;
  // A group size imposed by the model's own storage overrides the requested group_size.
  const size_t effective = WeightStore::detect_group_size_hint(model_dir, config).value_or(group_size);
  const MarlinSettleRequest marlin{model_dir, cache_dir, group_size, effective, start, count, hash, gpu_num_bits};
  auto settled = settle_cpu_group_size(store, marlin, lock_env, build_marlin);
  if (!settled.ok()) return Error{settled.error()};
  // The settled group size selects the CPU cache file used by the converted path.
  const size_t cpu_gs = *settled;

  // Stays false in native mode and when a freshly built cache cannot be loaded; both then load raw
  // blocks.
  bool converted = false;
  if (!gguf_native) {
    auto r = load_converted(store, cache_dir, gguf_path, gguf_source, cpu_gs, start, count, hash, t0, cpu_finish,
                            lock_env);
    if (!r.ok()) return Error{r.error()};
    converted = *r;
  } else {
    ZLOG(Weights, info, "GGUF native mode — bypassing AVX2 cache, loading raw GGUF blocks");
  }
  if (!converted) {
    // Uses the file opened above; load_native_experts runs the native check again on just these
    // layers.
    auto r = load_native_experts(store, *opened, layout, start, count);
    if (!r.ok()) return Error{r.error()};
  }
  ZLOG(Weights, info, "GGUF loading done ({}) in {:.1f}s: {} MoE layers, GPU={}", converted ? "AVX2" : "native",
       seconds_since(t0), count, store.marlin_experts.empty() ? "none" : "Marlin");
  return store;
}

}  // namespace zelmor
