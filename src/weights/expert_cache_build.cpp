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

size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 64;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void size_pool_to_physical_cores() {
  const size_t n =
      physical_core_pool_size(read_text("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list"), available_cpus());
  pool::install(n);  // a pool that already exists stays as it is
  ZLOG(Weights, info, "Worker pool: {} threads = physical cores (cache build)", n);
}

struct Settled {
  ExpertSourceFormat format;
  size_t group_size;
};

Result<Settled> settle_source(const CacheBuildRequest& req, const BuildShards& src, CacheKind kind) {
  const ModelConfig& c = req.config;
  Settled s{detect_expert_source_format(src.index), req.group_size};
  if (s.format == ExpertSourceFormat::PrequantInt4) {
    auto gs = detect_prequant_group_size(src.index, src.shards, src.prefix, moe_decoder_layer(c, 0));
    if (!gs.ok()) return Error{gs.error()};
    s.group_size = *gs;
    if (s.group_size != req.group_size)
      ZLOG(Weights, info, "Pre-quantized model has group_size={}, overriding requested {}", s.group_size,
           req.group_size);
    if (kind == CacheKind::Cpu && req.num_bits != 4)
      return make_error("CPU INT{} cache not supported for pre-quantized INT4 models (would need dequant+requant)",
                        req.num_bits);
    return s;
  }
  if (kind == CacheKind::Cpu && req.num_bits == kMxfp4Bits) {
    if (s.format != ExpertSourceFormat::Mxfp4)
      return make_error("Native MXFP4 experts need a model with MXFP4 experts (.gate_up_proj_blocks tensors)");
    if (shared_intermediate_size(c) > 0)
      return make_error("Native MXFP4 experts do not support models with shared experts");
  }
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

UnifiedExpertWeights convert(const ExpertWeights& w, CacheKind kind, uint32_t num_bits) {
  if (kind == CacheKind::Marlin) return UnifiedExpertWeights::from_expert_weights_marlin(w, num_bits);
  return num_bits == 8 ? UnifiedExpertWeights::from_expert_weights_int8(w) : UnifiedExpertWeights::from_expert_weights(w);
}

ExpertByteSizes byte_sizes(CacheKind kind, size_t h, size_t i, size_t gs, uint32_t bits) {
  CacheHeader hd;
  hd.hidden = h;
  hd.group_size = gs;
  hd.w13_bits = hd.w2_bits = static_cast<uint8_t>(bits);
  return cache_record_sizes(kind, hd, i);
}

}  // namespace

Result<size_t> streaming_build_expert_cache(const CacheBuildRequest& req, CacheKind kind) {
  const bool marlin = kind == CacheKind::Marlin;
  const ModelConfig& c = req.config;
  const size_t L = req.layers, E = c.n_routed_experts, H = c.hidden_size, I = c.moe_intermediate_size;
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
  const ExpertSourceFormat format = settled->format;
  const size_t gs = settled->group_size;
  const bool native_mxfp4 = !marlin && req.num_bits == kMxfp4Bits;
  auto dims = check_expert_dims(c, gs, req.num_bits, marlin);
  if (!dims.ok()) return Error{dims.error()};

  auto dir = create_directories(parent_dir(req.path));
  if (!dir.ok()) return make_error("Failed to create cache dir: {}", dir.error());
  auto created = CacheFileWriter::create(req.temp_path);
  if (!created.ok())
    return marlin ? make_error("Failed to create cache file: {}", created.error())
                  : make_error("Failed to create CPU cache file: {}", created.error());
  TempFile temp(req.temp_path);
  CacheFileWriter& out = *created;
  // What the cache is built from: a later load of other shards rebuilds it.
  const uint64_t source = safetensors_source_id(req.model_dir);
  const auto header = marlin ? marlin_cache_header(c, L, gs, req.config_hash, req.num_bits, source)
                             : cpu_cache_header(c, L, gs, req.config_hash, req.num_bits, source);
  if (auto r = out.write(header.data(), header.size()); !r.ok()) return make_error("Write error: {}", r.error());
  CacheChecksums sums;
  sums.header = bytes_checksum(header.data(), header.size());

  if (marlin) size_pool_to_physical_cores();

  // A declared shared block must exist: checked on the first layer before
  // anything is written, and on every layer as it is read.
  if (L > 0)
    if (auto r = check_shared_block_present(src, c, moe_decoder_layer(c, 0)); !r.ok()) return Error{r.error()};
  const ExpertByteSizes expert_bytes = byte_sizes(kind, H, I, gs, req.num_bits);
  auto prefetch_layer = [&](size_t layer) {
    prefetch_tensors(src, layer_expert_tensor_names(src, format, c, layer, req.num_bits));
    if (!marlin) return;
    if (format == ExpertSourceFormat::Mxfp4)
      ZLOG(Weights, debug, "Issued MXFP4 prefetch for layer {} bulk tensors", layer);
    else
      ZLOG(Weights, debug, "Issued MADV_WILLNEED prefetch for layer {} experts", layer);
  };

  // Declared after the file and its temporary: on every way out the writer
  // is joined before the temporary goes.
  LayerWriter writer(out, [&req, L](size_t index) -> Result<void> {
    if (req.hooks.writing && index < L) return req.hooks.writing(index);
    return {};
  });

  if (L > 0) prefetch_layer(moe_decoder_layer(c, 0));
  for (size_t m = 0; m < L; ++m) {
    if (cancel_requested(req.cancelled)) return Error{kCancelledText};
    const size_t layer = moe_decoder_layer(c, m);
    const auto layer_start = Clock::now();
    std::vector<ExpertWeights> experts;
    std::vector<UnifiedExpertWeights> converted(E);
    if (native_mxfp4) {
      // Blocks kept: the layer goes straight into the kernels' layout.
      auto kept = load_mxfp4_layer_native(layer, src.prefix, src.index, src.shards, c, gs);
      if (!kept.ok()) return Error{kept.error()};
      converted = std::move(*kept);
    } else {
      auto loaded = load_layer_experts(src, format, c, layer, gs, req.num_bits);
      if (!loaded.ok()) return Error{loaded.error()};
      experts = std::move(*loaded);
      if (experts.size() != E)
        return make_error("Layer {}: loaded {} experts, expected {}", layer, experts.size(), E);
      for (size_t e = 0; e < E; ++e) {
        auto shape = check_expert_shape(experts[e], H, I, gs, req.num_bits, expert_base_name(src.naming, layer, e));
        if (!shape.ok()) return Error{shape.error()};
      }
    }
    // The experts are copied out: this layer's source pages are done with,
    // which keeps them out of the peak while the layer converts.
    release_tensor_pages(src, layer_expert_tensor_names(src, format, c, layer, req.num_bits));
    if (m + 1 < L) prefetch_layer(moe_decoder_layer(c, m + 1));
    const double io = seconds_since(layer_start);

    const auto convert_start = Clock::now();
    std::vector<uint64_t> hashes(E);
    pool::for_each_index(E, [&](size_t e) {
      if (req.hooks.converting && e == 0) req.hooks.converting(m);
      if (!native_mxfp4) {
        converted[e] = convert(experts[e], kind, req.num_bits);
        experts[e] = ExpertWeights{};  // one copy of each expert at a time
      }
      hashes[e] = expert_checksum(converted[e]);
    });
    sums.layers.push_back(layer_checksum(hashes));
    const double transpose = seconds_since(convert_start);

    // Waits for the previous layer's write, then writes this one while the
    // next converts.
    if (auto r = writer.submit(std::move(converted), expert_bytes); !r.ok()) return Error{r.error()};

    const double secs = seconds_since(layer_start);
    const size_t done = m + 1;
    report_progress(req.progress, marlin ? "building GPU (Marlin) cache" : "building CPU cache", done, L);
    if (done % 5 == 0 || done == L) {
      if (marlin)
        log_memory_usage(fmt::format("Marlin cache: {}/{} layers ({:.1f}s/layer, io={:.1f}s repack={:.1f}s)", done, L,
                                     secs, io, transpose));
      else
        log_memory_usage(fmt::format("CPU cache: {}/{} layers ({:.1f}s/layer, io={:.1f}s transpose={:.1f}s)", done,
                                     L, secs, io, transpose));
    } else if (marlin) {
      ZLOG(Weights, debug, "  Layer {}: {} experts in {:.1f}s (io={:.1f}s repack={:.1f}s) [{}/{}]", layer, E, secs, io,
           transpose, done, L);
    } else {
      ZLOG(Weights, debug, "  Layer {}: {} experts in {:.1f}s (io={:.1f}s transpose={:.1f}s) [{}/{}]", layer, E, secs,
           io, transpose, done, L);
    }
  }

  if (shared_intermediate_size(c) > 0) {
    const size_t is = shared_intermediate_size(c);  // below 2^64: checked by check_expert_dims
    const ExpertByteSizes shared_bytes = byte_sizes(kind, H, is, gs, req.num_bits);
    if (marlin)
      ZLOG(Weights, info, "Streaming shared experts ({} layers)...", L);
    else
      ZLOG(Weights, info, "Streaming shared experts for CPU cache ({} layers)...", L);
    for (size_t m = 0; m < L; ++m) {
      if (cancel_requested(req.cancelled)) return Error{kCancelledText};
      if (auto r = check_shared_block_present(src, c, moe_decoder_layer(c, m)); !r.ok()) return Error{r.error()};
      const std::string base = shared_block_base_name(c, src.prefix, moe_decoder_layer(c, m));
      auto block = load_and_quantize_expert(base, src.index, src.shards, gs, req.num_bits);
      if (!block.ok()) return Error{block.error()};
      auto shape = check_expert_shape(*block, H, is, gs, req.num_bits, base);
      if (!shape.ok()) return Error{shape.error()};
      std::vector<UnifiedExpertWeights> x;
      x.push_back(convert(*block, kind, req.num_bits));
      *block = ExpertWeights{};
      sums.shared.push_back(expert_checksum(x.front()));  // the block's; the gate joins it below
      release_tensor_pages(src, {base + ".gate_proj.weight", base + ".up_proj.weight", base + ".down_proj.weight"});
      if (auto r = writer.submit(std::move(x), shared_bytes); !r.ok()) return Error{r.error()};
    }
  }
  if (auto r = writer.finish(); !r.ok()) return Error{r.error()};
  const bool gated = shared_intermediate_size(c) > 0 && shared_expert_gated(c);
  for (size_t m = 0; m < sums.shared.size(); ++m) {
    // A shared expert's checksum covers its block and, when gated, its gate vector.
    std::vector<uint64_t> parts{sums.shared[m]};
    if (gated) {
      auto gate = load_shared_expert_gate(src.prefix, moe_decoder_layer(c, m), H, src.index, src.shards);
      if (!gate.ok()) return Error{gate.error()};
      if (auto r = write_vec_u16(out, *gate); !r.ok()) return Error{r.error()};
      parts.push_back(bytes_checksum(gate->data(), gate->size() * 2));
    }
    sums.shared[m] = layer_checksum(parts);
  }

  const uint64_t file_bytes = out.bytes_written();
  if (auto r = out.close(); !r.ok()) return make_error("Flush error: {}", r.error());
  // Checksums go into place first: a crash before the cache's rename leaves
  // them beside an older cache, which then fails its check and is rebuilt.
  TempFile sum_temp(req.temp_path + ".sum");
  if (auto r = write_checksums(sum_temp.path(), sums); !r.ok())
    return make_error("Failed to write cache checksums: {}", r.error());
  if (auto r = sum_temp.commit(checksum_path(req.path)); !r.ok())
    return make_error("Failed to write cache checksums: {}", r.error());
  if (auto r = temp.commit(req.path); !r.ok())
    return marlin ? make_error("Failed to rename cache file: {}", r.error())
                  : make_error("Failed to rename CPU cache file: {}", r.error());

  for (const auto& [name, shard] : src.shards) shard.evict_page_cache();
  src.shards.clear();
  ::malloc_trim(0);

  const double secs = seconds_since(t0);
  const double gb = static_cast<double>(file_bytes) / 1e9;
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
