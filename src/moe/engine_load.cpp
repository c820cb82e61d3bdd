// The twelve steps of `load`.
#include "moe/engine_load.hpp"

#include <chrono>

#include "common/fault.hpp"
#include "common/log.hpp"
#include "kernel/mxfp4_block.hpp"
#include "moe/expert_biases.hpp"
#include "moe/tiled_experts.hpp"
#include "syscheck/system_checks.hpp"

namespace zelmor {
namespace {

// Prefixes the text with the diagnostic tag, so the memory reports written during a load group
// with the other diagnostic lines.
std::string tagged(std::string_view text) { return std::string(log::kDiagTag) + std::string(text); }

// Renders an optional for the load() debug line: a start_layer of 5 prints "Some(5)", an unset one
// prints "None".
template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

void memory_report(std::string_view label) { log_memory_usage(tagged(label)); }

// Elapsed steady-clock time in fractional seconds, used to time NUMA migration and the tiled
// repack.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// config.json -> estimated GB of the experts this load holds (CPU layout,
// plus the Marlin layout unless skipped), or nothing when unreadable.
std::optional<double> estimate_cpu_gb(const LoadRequest& req, size_t group_size, unsigned cpu_bits,
                                      unsigned gpu_bits) {
  auto read = read_model_dir_config(req.model_dir);
  if (!read.ok()) return std::nullopt;
  const ModelConfig* cfg = &read->config;
  const size_t m = moe_layer_count(*cfg);
  size_t layers = m;
  // Layers held after the offset and the cap. For example, m = 48 with start_layer 10 gives 38,
  // and max_layers 20 then gives 20. A start_layer of 60 gives 0, not an unsigned wrap.
  if (req.start_layer) layers = *req.start_layer > m ? 0 : m - *req.start_layer;
  if (req.max_layers) layers = std::min(layers, *req.max_layers);
  // cpu_expert_bytes divides by group_size with integer division, so a zero here would divide by
  // zero. The estimate is dropped instead.
  if (group_size == 0) return std::nullopt;
  double b = cpu_expert_bytes(cfg->hidden_size, cfg->moe_intermediate_size, group_size, cpu_bits);
  // The Marlin layout holds the same codes and scales, packed for the GPU.
  if (req.build_marlin) b += cpu_expert_bytes(cfg->hidden_size, cfg->moe_intermediate_size, group_size, gpu_bits);
  // Experts per layer times layers times bytes per expert, in decimal GB. For example, 128 experts
  // × 20 layers × 9,732,096 bytes is about 24.9 GB.
  return static_cast<double>(cfg->n_routed_experts) * static_cast<double>(layers) * b / 1e9;
}

// An empty buffer or a view counts as migrated without any call. Only owned, non-empty storage is
// moved, as one byte range of size() * sizeof(T).
template <typename T>
bool migrate_buffer(const ExpertBuffer<T>& v, size_t node, const NumaSys& sys) {
  if (v.empty() || v.is_view()) return true;  // mapped pages belong to the page cache
  return migrate_to_node(reinterpret_cast<uintptr_t>(v.data()), v.size() * sizeof(T), node, sys);
}

// Any loader failure becomes a thrown runtime_error, so the Result handed back is always ok and
// the caller's value() cannot fail.
Result<WeightStore> load_hf_store(const LoadRequest& req, const LoadEnv& env, size_t group_size, uint8_t cpu_bits,
                                  uint8_t gpu_bits) {
  ZLOG(Moe, debug, "{}Calling WeightStore::load_from_hf (cpu_bits={}, gpu_bits={})...", log::kDiagTag, cpu_bits,
       gpu_bits);
  memory_report("before load_from_hf");
  auto loaded = env.load_hf(req.model_dir, group_size, req.max_layers, req.start_layer, cpu_bits, gpu_bits);
  if (!loaded.ok()) throw runtime_error(loaded.error());
  ZLOG(Moe, debug, "{}WeightStore::load_from_hf completed OK", log::kDiagTag);
  memory_report("after load_from_hf");
  return loaded;
}

// Only called when gguf_path is set. It copies the real cache-build environment and swaps in the
// request's cancel check and progress callback, so a GGUF cache build can be stopped and reports
// its layers.
Result<WeightStore> load_gguf_store(const LoadRequest& req, const LoadEnv& env, size_t group_size, uint8_t cpu_bits,
                                    uint8_t gpu_bits) {
  ZLOG(Moe, debug, "{}Loading CPU experts from GGUF: {} (native={})", log::kDiagTag, *req.gguf_path, req.gguf_native);
  memory_report("before load_from_gguf");
  CacheBuildEnv lock_env = CacheBuildEnv::real();
  lock_env.cancelled = req.cancelled;
  lock_env.progress = req.progress;
  auto loaded = env.load_gguf(req.model_dir, *req.gguf_path, req.gguf_native, group_size, req.max_layers,
                              req.start_layer, cpu_bits, gpu_bits, req.cache_dir, lock_env, req.build_marlin);
  // The host hears of it once, through the exception.
  if (!loaded.ok()) throw runtime_error(loaded.error());
  ZLOG(Moe, debug, "{}WeightStore::load_from_gguf completed OK", log::kDiagTag);
  memory_report("after load_from_gguf");
  return loaded;
}

}  // namespace

// Counts the three projection matrices: one grouped along the intermediate size (ig groups per
// row) and two grouped along the hidden size (hg groups). Each has 2-byte scales, and codes of 4
// bits (eight per 4-byte word) or 1 byte. For example, hidden 4096, inter 1536, group 128 at 4
// bits gives 98,304 + 3,145,728 + 2 × (98,304 + 3,145,728) = 9,732,096 bytes. Integer division
// drops partial groups.
double cpu_expert_bytes(size_t hidden, size_t inter, size_t group_size, unsigned bits) {
  const double h = static_cast<double>(hidden);
  const double i = static_cast<double>(inter);
  const double ig = static_cast<double>(inter / group_size);
  const double hg = static_cast<double>(hidden / group_size);
  // MXFP4 counts half a byte per weight plus one byte per block, for each of the three matrices.
  // Any width other than 4 or MXFP4 falls through to the 8-bit formula below.
  if (bits == kMxfp4Bits) return 3 * (h * i / 2 + h * i / kMxfp4Block);
  if (bits == 4) return ig * h * 2 + i * h / 8 * 4 + 2 * (hg * i * 2 + h * i / 8 * 4);
  return ig * h * 2 + 2 * (hg * i * 2 + h * i) + h * i;
}

// Walks only unified_experts. The node for each (layer, expert) comes from map.expert_node through
// at(), so a map smaller than the store throws std::out_of_range.
std::pair<size_t, size_t> migrate_unified_experts(const WeightStore& store, const NumaExpertMap& map,
                                                  const NumaSys& sys) {
  size_t migrated = 0, failed = 0;
  for (size_t l = 0; l < store.unified_experts.size(); ++l) {
    for (size_t e = 0; e < store.unified_experts[l].size(); ++e) {
      const size_t node = map.expert_node.at(l).at(e);
      const auto& x = store.unified_experts[l][e];
      if (x.numa_node >= 0 && static_cast<size_t>(x.numa_node) == node) {  // written there during load
        ++migrated;
        continue;
      }
      // The && stops at the first buffer that fails to move, so the remaining buffers are not
      // attempted and the expert counts once as failed.
      const bool ok = migrate_buffer(x.w13_packed, node, sys) && migrate_buffer(x.w13_scales, node, sys) &&
                      migrate_buffer(x.w2_packed, node, sys) && migrate_buffer(x.w2_scales, node, sys);
      ++(ok ? migrated : failed);
    }
  }
  return {migrated, failed};
}

void load_engine_with(Engine& engine, const LoadRequest& req, const LoadEnv& env) {
  // 1. Bit widths, before anything else happens.
  const uint8_t cpu_bits = req.cpu_num_bits.value_or(req.num_bits.value_or(4));
  const uint8_t gpu_bits = req.gpu_num_bits.value_or(4);
  if (cpu_bits != 4 && cpu_bits != 8) throw value_error(fmt::format("cpu_num_bits must be 4 or 8, got {}", cpu_bits));
  if (gpu_bits != 4 && gpu_bits != 8) {
    throw value_error(fmt::format("gpu_num_bits must be 4 or 8 (Marlin), got {}", gpu_bits));
  }
  // A null env.numa means the real machine's NUMA interface.
  const NumaSys& sys = env.numa ? *env.numa : real_numa_sys();

  // Values the kernels cannot take fail here, not at the first forward.
  if (req.group_size && (*req.group_size == 0 || *req.group_size % 16 != 0)) {
    // Only a given group_size is checked here. The default of 128 applied at step 3 already passes
    // this test.
    throw value_error(fmt::format("group_size must be a positive multiple of 16, got {}", *req.group_size));
  }
  // MXFP4 experts come only from safetensors at 4 bits, and their blocks must tile every group
  // evenly.
  if (req.mxfp4_native) {
    if (req.gguf_path) throw value_error("mxfp4_native keeps safetensors MXFP4 experts; it cannot be used with gguf_path");
    if (cpu_bits != 4) {
      throw value_error(fmt::format("mxfp4_native keeps 4-bit MXFP4 experts: cpu_num_bits must be 4, got {}", cpu_bits));
    }
    if (req.group_size && *req.group_size % kMxfp4Block != 0) {
      throw value_error(fmt::format("mxfp4_native needs a group_size divisible by {}, got {}", kMxfp4Block,
                                    *req.group_size));
    }
  }
  // What the store and its cache hold on the CPU side.
  const uint8_t store_cpu_bits = req.mxfp4_native ? kMxfp4Bits : cpu_bits;
  // Every check in step 1 throws before any logging, file reading or engine change.
  if (req.max_layers && *req.max_layers == 0) throw value_error("max_layers must be at least 1, got 0");

  // 2.
  ZLOG(Moe, debug, "{}load() called: model_dir={}, start_layer={}, max_layers={}, cpu_bits={}, gpu_bits={}, gguf={}",
       log::kDiagTag, req.model_dir, show(req.start_layer), show(req.max_layers), cpu_bits, gpu_bits,
       show(req.gguf_path));
  memory_report("load() entry");

  // 3.
  const size_t group_size = req.group_size.value_or(128);

  // 4. Startup checks; an unreadable config leaves the errors to the loader.
  if (auto gb = estimate_cpu_gb(req, group_size, store_cpu_bits, gpu_bits)) run_startup_checks(*gb);

  // 5. Weights.
  auto loaded = req.gguf_path ? load_gguf_store(req, env, group_size, cpu_bits, gpu_bits)
                              : load_hf_store(req, env, group_size, store_cpu_bits, gpu_bits);
  auto store = std::make_shared<WeightStore>(std::move(loaded).value());
  const ModelConfig& cfg = store->config;

  // 6. Scratch for the calling thread.
  const bool native_gguf = !store->gguf_experts.empty();
  ScratchSet scratch = ScratchSet::create(cfg, store->group_size, true, native_gguf);
  if (scratch.shared) {
    ZLOG(Moe, info, "Shared expert scratch: intermediate_size={}, routed_scaling_factor={}",
         shared_intermediate_size(cfg), cfg.routed_scaling_factor);
  }
  if (native_gguf) ZLOG(Moe, debug, "{}GGUF scratch pools allocated (native GGUF path)", log::kDiagTag);
  ZLOG(Moe, debug, "{}Scratch pools allocated, detecting NUMA...", log::kDiagTag);
  memory_report("after scratch alloc");

  // 7. NUMA placement.
  std::optional<NumaExpertMap> numa_map;
  // With fewer than two nodes, numa_map stays empty and the worker is started without a placement
  // map.
  const NumaTopology topo = NumaTopology::detect(sys);
  if (topo.num_nodes < 2) {
    ZLOG(Moe, info, "NUMA: single node, no migration needed");
  } else {
    const size_t layers = store_num_layers(*store);
    const size_t e_count = cfg.n_routed_experts;
    // Gives each (layer, expert) a node. Those entries are what both migration paths below read.
    numa_map = NumaExpertMap::round_robin(layers, e_count, topo.num_nodes);
    size_t migrated = 0;
    // Unified or Marlin experts take the per-buffer migration, which times itself. Otherwise the
    // plain experts list is migrated through WeightStore::migrate_numa.
    if (!store->unified_experts.empty() || !store->marlin_experts.empty()) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto [ok, failed] = migrate_unified_experts(*store, *numa_map, sys);
      ZLOG(Weights, info, "NUMA migration (CPU experts): {} experts migrated, {} failed, in {:.1f}s", ok, failed,
           seconds_since(t0));
      migrated = ok;
    } else {
      migrated = WeightStore::migrate_numa(store->experts, numa_map->expert_node, sys);
    }
    // The denominator is every expert of every layer; for example, 128 experts × 20 layers = 2560.
    ZLOG(Moe, info, "NUMA: {} nodes, migrated {}/{} experts", topo.num_nodes, migrated, e_count * layers);
  }

  // 8. Biases of clamped-SwiGLU experts.
  if (cfg.swiglu_limit > 0.0f) {
    // Store entry k is MoE layer start_layer + k, so the same offset the loader used is passed
    // along. A missing or unreadable bias only warns inside.
    attach_expert_biases(*store, req.model_dir, req.start_layer.value_or(0));
  }

  // 9. Tiled layout for the CPU kernels.
  {
    const auto t0 = std::chrono::steady_clock::now();
    // Logs only when some experts were actually repacked.
    const size_t n = repack_unified_to_tiled(*store);
    if (n > 0) ZLOG(Moe, info, "Repacked {} experts to tiled layout in {:.1f}s", n, seconds_since(t0));
  }

  // 10. The old worker goes first; its uncollected results go with it.
  if (engine.worker) engine.worker.reset();

  // 11. A fresh worker on the new store.
  std::shared_ptr<const WeightStore> shared = store;
  engine.worker = start_moe_worker(shared, numa_map, engine.parallel, engine.skip_shared_experts);
  ZLOG(Moe, debug, "{}Async MoE worker thread started", log::kDiagTag);
  memory_report("after worker spawn");

  // 12. Install.
  engine.store = std::move(shared);
  // The output buffer is re-sized to the new model's hidden size and zeroed. Scratch and the NUMA
  // map are moved in last, after the worker is running.
  engine.output_buf.assign(cfg.hidden_size, 0.0f);
  engine.scratch = std::move(scratch);
  engine.numa_map = std::move(numa_map);
}

}  // namespace zelmor
