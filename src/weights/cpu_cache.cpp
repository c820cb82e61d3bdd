/*
 * Wraps the shared expert-cache machinery for the CPU kind. It names the file, builds or predicts
 * its header and size, and fills a CacheBuildRequest or CacheExpect for the common build and load
 * paths. The bit width goes into both width fields of the header as one byte.
 */
#include "weights/cpu_cache.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "kernel/mxfp4_block.hpp"

#include "weights/expert_cache_build.hpp"
#include "weights/expert_cache_load.hpp"

namespace zelmor {

std::string cache_path_cpu(const std::string& cache_dir, uint32_t num_bits, size_t group_size) {
  // Bits 4 and group 32 give {dir}/experts_cpu_int4_g32.bin; the MXFP4 tag replaces the int width.
  if (num_bits == kMxfp4Bits) return fmt::format("{}/experts_cpu_mxfp4_g{}.bin", cache_dir, group_size);
  return fmt::format("{}/experts_cpu_int{}_g{}.bin", cache_dir, num_bits, group_size);
}

std::array<uint8_t, kCacheHeaderBytes> cpu_cache_header(const ModelConfig& config, size_t layers, size_t group_size,
                                                        uint64_t config_hash, uint32_t num_bits, uint64_t source_id) {
  CacheHeader h = cache_header_for(CacheKind::Cpu, config, group_size, config_hash, source_id,
                                   static_cast<uint8_t>(num_bits), static_cast<uint8_t>(num_bits));
  // cache_header_for takes no layer count, so it is set afterwards.
  h.layers = layers;
  return encode_cache_header(CacheKind::Cpu, h);
}

std::optional<uint64_t> expected_cpu_cache_size(const ModelConfig& config, size_t group_size, uint32_t num_bits,
                                                size_t layers, bool has_shared, size_t shared_inter) {
  // The hash and source id are left 0 for the size estimate.
  CacheHeader h = cache_header_for(CacheKind::Cpu, config, group_size, 0, 0, static_cast<uint8_t>(num_bits),
                                   static_cast<uint8_t>(num_bits));
  h.layers = layers;
  // Without a shared block the shared size is 0 and no gate is counted, whatever shared_inter
  // holds.
  h.shared_inter = has_shared ? shared_inter : 0;
  h.gated = has_shared && shared_expert_gated(config);
  return cache_file_size(CacheKind::Cpu, h);
}

Result<size_t> streaming_build_cpu_cache(const std::string& model_dir, const ModelConfig& config, size_t group_size,
                                         uint64_t config_hash, uint32_t num_bits, const std::string& path,
                                         const CancelCheck& cancelled, const ProgressFn& progress) {
  CacheBuildRequest req;
  req.model_dir = model_dir;
  req.config = config;
  req.group_size = group_size;
  req.config_hash = config_hash;
  req.num_bits = num_bits;
  // Every MoE layer of the model goes into the file.
  req.layers = moe_layer_count(config);
  req.path = path;
  // CPU builds are not coordinated between processes: a per-process
  // temporary name keeps two concurrent builds from writing one file.
  req.temp_path = fmt::format("{}.tmp.{}", path, ::getpid());
  req.cancelled = cancelled;
  req.progress = progress;
  return streaming_build_expert_cache(req, CacheKind::Cpu);
}

Result<LoadedExperts> load_cpu_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                     size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                     const ExpertFinish& finish, std::optional<uint64_t> source_id) {
  const auto bits = static_cast<uint8_t>(num_bits);
  // The expected header is built as for a build, with source id 0 when none is given. The last
  // field makes the loader compare source ids only when the caller gave one.
  const CacheExpect want{CacheKind::Cpu,
                         cache_header_for(CacheKind::Cpu, config, group_size, config_hash, source_id.value_or(0), bits,
                                          bits),
                         false, source_id.has_value()};
  return load_expert_cache(path, want, start, count, finish);
}

}  // namespace zelmor
