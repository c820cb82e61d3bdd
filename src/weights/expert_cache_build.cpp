/*
 * Builds an expert cache file by streaming one MoE layer at a time out of a model's safetensors
 * shards. streaming_build_expert_cache opens the shards, settles the source format and group size
 * with settle_source, and fills a CacheBuildPlan whose header carries the config hash and source
 * id. build_expert_cache_file then drives an ExpertLayerSource, here ShardLayerSource. It reads a
 * layer, converts its experts in parallel on the worker pool, and hands them to a LayerWriter that
 * writes while the next layer converts; shared blocks and their gates follow. Checksums and the
 * file are put in place only after every byte is flushed.
 */
#include "weights/expert_cache_build.hpp"

#include <malloc.h>
#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "numa/worker_pool.hpp"
#include "syscheck/system_checks.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_source.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/expert_cache_load.hpp"
#include "weights/expert_loading.hpp"
#include "weights/expert_names.hpp"
#include "weights/layer_writer.hpp"
#include "weights/marlin/marlin_repack.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/mxfp4.hpp"
#include "weights/prequant.hpp"

namespace zelmor {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts the CPUs this thread may run on, and falls back to 64 when the affinity call fails or
// reports none.
size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 64;
}

// Returns the whole file as text, or none when it cannot be opened.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sizes the worker pool from cpu0's thread sibling list and the affinity count; a missing sibling
// list is passed on as none.
void size_pool_to_physical_cores() {
  const size_t n =
      physical_core_pool_size(read_text("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list"), available_cpus());
  pool::install(n);  // a pool that already exists stays as it is
  ZLOG(Weights, info, "Worker pool: {} threads = physical cores (cache build)", n);
}

// The source format and group size the build goes on with.
struct Settled {
  ExpertSourceFormat format;
  size_t group_size;
};

// Zero points mean asymmetric codes, which the INT4 layout cannot hold; a
// declared group size must be the one the tensors have.
Result<void> check_pack_quantized(const BuildShards& src, size_t detected_group_size) {
  for (const auto& [name, shard] : src.index.weight_map)
    if (std::string_view(name).ends_with(".weight_zero_point"))
      return make_error("Pre-quantized INT4 experts with zero points ({}) are asymmetric: not supported", name);
  // Checked only when quantization_config declared pack-quantized: tensors grouped by 128 against
  // a declared 32 fail.
  if (src.format.pack_quantized && detected_group_size != src.format.pack_group_size)
    return make_error("Pre-quantized INT4 experts have group_size={} but quantization_config declares {}",
                      detected_group_size, src.format.pack_group_size);
  return {};
}

// Pre-quantized INT4 takes its group size from the tensors and skips every later adjustment. Other
// formats have the requested size fitted to the model, and the native MXFP4 rules are checked.
// Marlin builds get no width check here.
Result<Settled> settle_source(const CacheBuildRequest& req, const BuildShards& src, CacheKind kind) {
  const ModelConfig& c = req.config;
  Settled s{detect_expert_source_format(src.index), req.group_size};
  if (s.format == ExpertSourceFormat::PrequantInt4) {
    // Read from the first MoE layer's tensors.
    auto gs = detect_prequant_group_size(src.index, src.shards, src.prefix, moe_decoder_layer(c, 0));
    if (!gs.ok()) return Error{gs.error()};
    s.group_size = *gs;
    if (auto r = check_pack_quantized(src, s.group_size); !r.ok()) return Error{r.error()};
    if (s.group_size != req.group_size)
      ZLOG(Weights, info, "Pre-quantized model has group_size={}, overriding requested {}", s.group_size,
           req.group_size);
    // A CPU cache of pre-quantized INT4 experts must itself be INT4.
    if (kind == CacheKind::Cpu && req.num_bits != 4)
      return make_error("CPU INT{} cache not supported for pre-quantized INT4 models (would need dequant+requant)",
                        req.num_bits);
    return s;
  }
  // Native MXFP4 needs MXFP4 source tensors and no shared experts, checked before the group size
  // is adjusted.
  if (kind == CacheKind::Cpu && req.num_bits == kMxfp4Bits) {
    if (s.format != ExpertSourceFormat::Mxfp4)
      return make_error("Native MXFP4 experts need a model with MXFP4 experts (.gate_up_proj_blocks tensors)");
    if (shared_intermediate_size(c) > 0)
      return make_error("Native MXFP4 experts do not support models with shared experts");
  }
  // The requested size may change to suit the smaller of hidden_size and moe_intermediate_size;
  // any change is logged below.
  s.group_size = adjust_group_size(req.group_size, std::min(c.hidden_size, c.moe_intermediate_size));
  if (s.group_size != req.group_size) {
    if (kind == CacheKind::Cpu)
      ZLOG(Weights, info, "CPU cache: adjusted group_size {} → {} (model dimensions not divisible)", req.group_size,
           s.group_size);
    else
      ZLOG(Weights, info, "Adjusted group_size {} → {} (model dimensions not divisible by {})", req.group_size,
           s.group_size, req.group_size);
  }
  if (kind == CacheKind::Cpu && req.num_bits == kMxfp4Bits) {
    // Checked after the adjustment, since the adjusted size must still hold whole MXFP4 blocks.
    if (s.group_size % kMxfp4Block != 0)
      return make_error("Native MXFP4 experts need a group_size divisible by {}, got {}", kMxfp4Block, s.group_size);
    ZLOG(Weights, info, "Detected MXFP4 experts — keeping their blocks for the CPU (native MXFP4)");
  } else if (s.format == ExpertSourceFormat::Mxfp4) {
    if (kind == CacheKind::Cpu)
      ZLOG(Weights, info, "Detected MXFP4 experts — will dequant to BF16 then quantize to CPU INT{}", req.num_bits);
    else
      ZLOG(Weights, info, "Detected MXFP4 pre-quantized experts — will dequant to BF16 then quantize to INT{}",
           req.num_bits);
  }
  return s;
}

// Native MXFP4 experts carry a width tag, not a bit count.
std::string width_name(uint32_t num_bits) {
  return num_bits == kMxfp4Bits ? std::string("MXFP4") : fmt::format("INT{}", num_bits);
}

// Marlin layouts keep num_bits. For the CPU, 8 bits take the INT8 conversion and every other width
// takes the default one.
UnifiedExpertWeights convert(const ExpertWeights& w, CacheKind kind, uint32_t num_bits) {
  if (kind == CacheKind::Marlin) return UnifiedExpertWeights::from_expert_weights_marlin(w, num_bits);
  return num_bits == 8 ? UnifiedExpertWeights::from_expert_weights_int8(w) : UnifiedExpertWeights::from_expert_weights(w);
}

// The shards of a model directory, bf16 / pre-quantized / MXFP4 experts.
class ShardLayerSource final : public ExpertLayerSource {
 public:
  // Keeps references to the request, its config and the shards, so they must outlive the source.
  ShardLayerSource(const CacheBuildRequest& req, BuildShards& src, ExpertSourceFormat format, size_t gs, CacheKind kind)
      : req_(req), c_(req.config), src_(src), format_(format), gs_(gs), kind_(kind),
        native_mxfp4_(kind == CacheKind::Cpu && req.num_bits == kMxfp4Bits) {}

  void prefetch(size_t m) {
    // Past the last layer nothing happens, so read_layer on the final layer may ask for one more.
    if (m >= req_.layers) return;
    const size_t layer = moe_decoder_layer(c_, m);
    prefetch_tensors(src_, layer_expert_tensor_names(src_, format_, c_, layer, req_.num_bits));
    // Only Marlin builds log the prefetch.
    if (kind_ != CacheKind::Marlin) return;
    if (format_ == ExpertSourceFormat::Mxfp4)
      ZLOG(Weights, debug, "Issued MXFP4 prefetch for layer {} bulk tensors", layer);
    else
      ZLOG(Weights, debug, "Issued MADV_WILLNEED prefetch for layer {} experts", layer);
  }

  // Replaces the previous layer's experts. Native MXFP4 layers arrive already converted in kept_;
  // others are loaded as ExpertWeights and checked for count and shape before any conversion.
  Result<void> read_layer(size_t m) override {
    const size_t layer = moe_decoder_layer(c_, m), E = c_.n_routed_experts;
    experts_.clear();
    kept_.clear();
    if (native_mxfp4_) {
      // Blocks kept: the layer goes straight into the kernels' layout.
      auto kept = load_mxfp4_layer_native(layer, src_.prefix, src_.index, src_.shards, c_, gs_);
      if (!kept.ok()) return Error{kept.error()};
      kept_ = std::move(*kept);
    } else {
      auto loaded = load_layer_experts(src_, format_, c_, layer, gs_, req_.num_bits);
      if (!loaded.ok()) return Error{loaded.error()};
      experts_ = std::move(*loaded);
      if (experts_.size() != E)
        return make_error("Layer {}: loaded {} experts, expected {}", layer, experts_.size(), E);
      for (size_t e = 0; e < E; ++e) {
        // Each expert must match hidden_size, moe_intermediate_size, the group size and the width;
        // errors name the expert by its base name.
        auto shape = check_expert_shape(experts_[e], c_.hidden_size, c_.moe_intermediate_size, gs_, req_.num_bits,
                                        expert_base_name(src_.naming, layer, e));
        if (!shape.ok()) return Error{shape.error()};
      }
    }
    // The experts are copied out: this layer's source pages are done with,
    // which keeps them out of the peak while the layer converts.
    release_tensor_pages(src_, layer_expert_tensor_names(src_, format_, c_, layer, req_.num_bits));
    // Prefetching the next layer here lets its reads proceed while this layer converts.
    prefetch(m + 1);
    return {};
  }

  UnifiedExpertWeights convert(size_t e) override {
    // Moves the kept expert out, so each index must be converted only once per layer.
    if (native_mxfp4_) return std::move(kept_[e]);
    UnifiedExpertWeights x = zelmor::convert(experts_[e], kind_, req_.num_bits);
    // Pool tasks run on distinct indexes, so each clears only its own slot.
    experts_[e] = ExpertWeights{};  // one copy of each expert at a time
    return x;
  }

  // Loads one layer's shared block through the same quantizer, using the checkpoint's FP8 block
  // size. It checks the block against shared_intermediate_size, converts it and releases the pages
  // of its three projection tensors.
  Result<UnifiedExpertWeights> shared(size_t m) override {
    const size_t layer = moe_decoder_layer(c_, m);
    if (auto r = check_shared_block_present(src_, c_, layer); !r.ok()) return Error{r.error()};
    const std::string base = shared_block_base_name(c_, src_.prefix, layer);
    auto block = load_and_quantize_expert(base, src_.index, src_.shards, gs_, req_.num_bits, src_.format.fp8_block);
    if (!block.ok()) return Error{block.error()};
    auto shape = check_expert_shape(*block, c_.hidden_size, shared_intermediate_size(c_), gs_, req_.num_bits, base);
    if (!shape.ok()) return Error{shape.error()};
    UnifiedExpertWeights x = zelmor::convert(*block, kind_, req_.num_bits);
    *block = ExpertWeights{};
    release_tensor_pages(src_, {base + ".gate_proj.weight", base + ".up_proj.weight", base + ".down_proj.weight"});
    return x;
  }

  // The gate comes straight from the shards as hidden_size 16-bit values; the caller checks the
  // length.
  Result<std::vector<uint16_t>> shared_gate(size_t m) override {
    return load_shared_expert_gate(src_.prefix, moe_decoder_layer(c_, m), c_.hidden_size, src_.index, src_.shards);
  }

 private:
  const CacheBuildRequest& req_;
  const ModelConfig& c_;
  BuildShards& src_;
  ExpertSourceFormat format_;
  size_t gs_;
  CacheKind kind_;
  bool native_mxfp4_;
  // Both hold one layer at a time: read_layer fills them and convert drains them expert by expert.
  std::vector<ExpertWeights> experts_;
  std::vector<UnifiedExpertWeights> kept_;
};

}  // namespace

// Writes the header, L layers of E expert records, then L shared blocks and, when gated, L gate
// vectors into the temporary file, collecting checksums on the way. It returns the number of bytes
// written.
Result<uint64_t> build_expert_cache_file(const CacheBuildPlan& plan, ExpertLayerSource& source) {
  const CacheHeader& hd = plan.header;
  const size_t L = hd.layers, E = hd.experts;
  // The cache's folder is created before the temporary inside it.
  auto dir = create_directories(parent_dir(plan.path));
  if (!dir.ok()) return make_error("Failed to create cache dir: {}", dir.error());
  auto created = CacheFileWriter::create(plan.temp_path);
  if (!created.ok()) return make_error("Failed to create {} cache file: {}", cache_kind_name(plan.kind), created.error());
  // Held until commit renames it into place.
  TempFile temp(plan.temp_path);
  CacheFileWriter& out = *created;
  const auto header = encode_cache_header(plan.kind, hd);
  if (auto r = out.write(header.data(), header.size()); !r.ok()) return make_error("Write error: {}", r.error());
  CacheChecksums sums;
  sums.header = bytes_checksum(header.data(), header.size());
  // Routed expert records are sized from the header's intermediate size; shared blocks use
  // shared_inter below.
  const ExpertByteSizes expert_bytes = cache_record_sizes(plan.kind, hd, hd.inter);

  // Declared after the file and its temporary: on every way out the writer
  // is joined before the temporary goes.
  LayerWriter writer(out, [&plan, L](size_t index) -> Result<void> {
    // The writing hook sees only indexes below L.
    if (plan.hooks.writing && index < L) return plan.hooks.writing(index);
    return {};
  });

  for (size_t m = 0; m < L; ++m) {
    // Checked before each layer; returning here drops the writer and then the temporary.
    if (cancel_requested(plan.cancelled)) return Error{kCancelledText};
    const auto layer_start = Clock::now();
    if (auto r = source.read_layer(m); !r.ok()) return Error{r.error()};
    const double io = seconds_since(layer_start);

    const auto convert_start = Clock::now();
    // Sized to E so each pool task fills its own slot without locking.
    std::vector<UnifiedExpertWeights> converted(E);
    std::vector<uint64_t> hashes(E);
    pool::for_each_index(E, [&](size_t e) {
      // The converting hook runs once per layer, from the task of expert 0.
      if (plan.hooks.converting && e == 0) plan.hooks.converting(m);
      converted[e] = source.convert(e);
      hashes[e] = expert_checksum(converted[e]);
    });
    // The layer's checksum folds the expert checksums in expert order.
    sums.layers.push_back(layer_checksum(hashes));
    const double transpose = seconds_since(convert_start);

    // Waits for the previous layer's write, then writes this one while the
    // next converts.
    if (auto r = writer.submit(std::move(converted), expert_bytes); !r.ok()) return Error{r.error()};

    const double secs = seconds_since(layer_start);
    const size_t done = m + 1;
    report_progress(plan.progress, plan.progress_label, done, L);
    // Every fifth layer and the last one log memory: with L = 12 that is layers 5, 10 and 12.
    if (done % 5 == 0 || done == L)
      log_memory_usage(fmt::format("{} cache: {}/{} layers ({:.1f}s/layer, io={:.1f}s convert={:.1f}s)",
                                   cache_kind_name(plan.kind), done, L, secs, io, transpose));
    else
      ZLOG(Weights, debug, "  MoE layer {}: {} experts in {:.1f}s (io={:.1f}s convert={:.1f}s) [{}/{}]", m, E, secs,
           io, transpose, done, L);
  }

  // Shared blocks are written only when the header declares a shared intermediate size.
  if (hd.shared_inter > 0) {
    const ExpertByteSizes shared_bytes = cache_record_sizes(plan.kind, hd, hd.shared_inter);
    ZLOG(Weights, info, "Streaming shared experts for the {} cache ({} layers)...", cache_kind_name(plan.kind), L);
    for (size_t m = 0; m < L; ++m) {
      if (cancel_requested(plan.cancelled)) return Error{kCancelledText};
      auto block = source.shared(m);
      if (!block.ok()) return Error{block.error()};
      std::vector<UnifiedExpertWeights> x;
      x.push_back(std::move(*block));
      sums.shared.push_back(expert_checksum(x.front()));  // the block's; the gate joins it below
      if (auto r = writer.submit(std::move(x), shared_bytes); !r.ok()) return Error{r.error()};
    }
  }
  // Every submitted record must be written before the gates, which go straight to the file after
  // the shared blocks.
  if (auto r = writer.finish(); !r.ok()) return Error{r.error()};
  for (size_t m = 0; m < sums.shared.size(); ++m) {
    // A shared expert's checksum covers its block and, when gated, its gate vector.
    std::vector<uint64_t> parts{sums.shared[m]};
    if (hd.gated) {
      auto gate = source.shared_gate(m);
      if (!gate.ok()) return Error{gate.error()};
      // A gate must hold exactly hidden values.
      if (gate->size() != hd.hidden)
        return make_error("Shared expert gate of MoE layer {} has {} values, expected {}", m, gate->size(), hd.hidden);
      if (auto r = write_vec_u16(out, *gate); !r.ok()) return Error{r.error()};
      // Two bytes per value.
      parts.push_back(bytes_checksum(gate->data(), gate->size() * 2));
    }
    sums.shared[m] = layer_checksum(parts);
  }

  // Read before finish, covering the header, records and gates.
  const uint64_t file_bytes = out.bytes_written();
  if (auto r = out.finish(); !r.ok()) return make_error("Flush error: {}", r.error());
  // Checksums go into place first: a crash before the cache's rename leaves
  // them beside an older cache, which then fails its check and is rebuilt.
  if (auto r = write_checksums(plan.temp_path + ".sum", checksum_path(plan.path), sums); !r.ok())
    return make_error("Failed to write cache checksums: {}", r.error());
  if (auto r = temp.commit(plan.path); !r.ok())
    return make_error("Failed to rename {} cache file: {}", cache_kind_name(plan.kind), r.error());
  return file_bytes;
}

// Sets up and runs one build for either kind, and returns the group size actually used, which can
// differ from the request.
Result<size_t> streaming_build_expert_cache(const CacheBuildRequest& req, CacheKind kind) {
  const bool marlin = kind == CacheKind::Marlin;
  const ModelConfig& c = req.config;
  const size_t L = req.layers;
  const auto t0 = Clock::now();

  if (marlin) {
    ZLOG(Weights, info, "Streaming build MARLIN cache (INT{}): {} MoE layers from safetensors → {}", req.num_bits, L,
         req.path);
    log_memory_usage("before streaming_build_marlin_cache");
  } else {
    ZLOG(Weights, info, "Streaming build CPU {} cache: {} MoE layers from safetensors → {}", width_name(req.num_bits), L,
         req.path);
    log_memory_usage("before streaming_build_cpu_cache");
  }

  auto opened = open_build_shards(req.model_dir, c, L,
                                  marlin ? " (mmap, near-zero RAM)" : " for CPU cache build");
  if (!opened.ok()) return Error{opened.error()};
  BuildShards& src = *opened;

  auto settled = settle_source(req, src, kind);
  if (!settled.ok()) return Error{settled.error()};
  const size_t gs = settled->group_size;
  // Dimensions are checked against the settled group size, not the requested one.
  auto dims = check_expert_dims(c, gs, req.num_bits, marlin);
  if (!dims.ok()) return Error{dims.error()};
  // A declared shared block must exist: checked on the first layer before
  // anything is written, and on every layer as it is read.
  if (L > 0)
    if (auto r = check_shared_block_present(src, c, moe_decoder_layer(c, 0)); !r.ok()) return Error{r.error()};

  const auto bits = static_cast<uint8_t>(req.num_bits);
  CacheBuildPlan plan;
  plan.kind = kind;
  // What the cache is built from: a later load of other shards rebuilds it.
  plan.header = cache_header_for(kind, c, gs, req.config_hash, safetensors_source_id(req.model_dir), bits, bits);
  plan.header.layers = L;
  plan.path = req.path;
  plan.temp_path = req.temp_path;
  plan.progress_label = marlin ? "building GPU (Marlin) cache" : "building CPU cache";
  plan.cancelled = req.cancelled;
  plan.progress = req.progress;
  plan.hooks = req.hooks;

  // Only Marlin builds size the pool to physical cores.
  if (marlin) size_pool_to_physical_cores();
  ShardLayerSource source(req, src, settled->format, gs, kind);
  // Prefetches the first layer; read_layer asks for each next one.
  source.prefetch(0);
  auto built = build_expert_cache_file(plan, source);
  if (!built.ok()) return Error{built.error()};

  // After a successful build, the source pages are evicted, the shards dropped and freed heap
  // returned to the system with malloc_trim.
  for (const auto& [name, shard] : src.shards) shard.evict_page_cache();
  src.shards.clear();
  ::malloc_trim(0);

  const double secs = seconds_since(t0);
  // Decimal gigabytes; the rate is 0 when no time was measured.
  const double gb = static_cast<double>(*built) / 1e9;
  if (marlin) {
    ZLOG(Weights, info, "Marlin cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s)", gb, secs, secs > 0 ? gb / secs : 0.0);
    log_memory_usage("after streaming_build_marlin_cache");
  } else {
    ZLOG(Weights, info, "CPU {} cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s)", width_name(req.num_bits), gb, secs,
         secs > 0 ? gb / secs : 0.0);
    log_memory_usage("after streaming_build_cpu_cache");
  }
  return gs;
}

}  // namespace zelmor
