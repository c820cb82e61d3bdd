#include "weights/cpu_cache.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "kernel/mxfp4_block.hpp"

#include "weights/expert_cache_build.hpp"
#include "weights/expert_cache_load.hpp"

namespace zelmor {

std::string cache_path_cpu(const std::string& cache_dir, uint32_t num_bits, size_t group_size) {
  if (num_bits == kMxfp4Bits) return fmt::format("{}/experts_cpu_mxfp4_g{}.bin", cache_dir, group_size);
  return fmt::format("{}/experts_cpu_int{}_g{}.bin", cache_dir, num_bits, group_size);
}

std::array<uint8_t, kCacheHeaderBytes> cpu_cache_header(const ModelConfig& config, size_t layers, size_t group_size,
                                                        uint64_t config_hash, uint32_t num_bits) {
  std::array<uint8_t, kCacheHeaderBytes> h{};
  std::memcpy(h.data(), "ZELM", 4);
  put_u32(h.data() + 4, kCpuCacheVersion);
  put_u64(h.data() + 8, config.hidden_size);
  put_u64(h.data() + 16, config.moe_intermediate_size);
  put_u64(h.data() + 24, config.n_routed_experts);
  put_u64(h.data() + 32, layers);
  put_u64(h.data() + 40, group_size);
  put_u64(h.data() + 48, config_hash);
  put_u32(h.data() + 56, static_cast<uint32_t>(std::min<size_t>(shared_intermediate_size(config), UINT32_MAX)));
  h[60] = static_cast<uint8_t>(num_bits);
  h[61] = shared_expert_gated(config) ? 1 : 0;
  return h;
}

Result<void> write_cpu_cache_header(CacheFileWriter& w, const ModelConfig& config, size_t layers, size_t group_size,
                                    uint64_t config_hash, uint32_t num_bits) {
  const auto h = cpu_cache_header(config, layers, group_size, config_hash, num_bits);
  auto r = w.write(h.data(), h.size());
  if (!r.ok()) return make_error("Write error: {}", r.error());
  return {};
}

namespace {
// Keeps every per-expert product far from 2^64.
constexpr uint64_t kMaxDim = uint64_t{1} << 31;
}  // namespace

std::optional<uint64_t> expected_cpu_cache_size(const ModelConfig& config, size_t group_size, uint32_t num_bits,
                                                size_t layers, bool has_shared, size_t shared_inter) {
  const size_t H = config.hidden_size, I = config.moe_intermediate_size;
  if (group_size == 0 || H >= kMaxDim || I >= kMaxDim || (has_shared && shared_inter >= kMaxDim)) return std::nullopt;
  uint64_t le = 0, body = 0, total = 0;
  if (!mul_ok(layers, config.n_routed_experts, le) ||
      !mul_ok(le, cpu_expert_byte_sizes(H, I, group_size, num_bits).total(), body) ||
      !add_ok(kCacheHeaderBytes, body, total))
    return std::nullopt;
  if (has_shared) {
    uint64_t shared = 0;
    if (!mul_ok(layers, cpu_expert_byte_sizes(H, shared_inter, group_size, num_bits).total(), shared) ||
        !add_ok(total, shared, total))
      return std::nullopt;
    if (shared_expert_gated(config) && !add_ok(total, shared_gate_section_bytes(H, layers), total))
      return std::nullopt;
  }
  return total;
}

Result<size_t> streaming_build_cpu_cache(const std::string& model_dir, const ModelConfig& config, size_t group_size,
                                         uint64_t config_hash, uint32_t num_bits, const std::string& path,
                                         const CancelCheck& cancelled) {
  CacheBuildRequest req;
  req.model_dir = model_dir;
  req.config = config;
  req.group_size = group_size;
  req.config_hash = config_hash;
  req.num_bits = num_bits;
  req.layers = moe_layer_count(config);
  req.path = path;
  // CPU builds are not coordinated between processes: a per-process
  // temporary name keeps two concurrent builds from writing one file.
  req.temp_path = fmt::format("{}.tmp.{}", path, ::getpid());
  req.cancelled = cancelled;
  return streaming_build_expert_cache(req, CacheKind::Cpu);
}

Result<LoadedExperts> load_cpu_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                     size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                     const ExpertFinish& finish) {
  return load_expert_cache(path, config, group_size, start, count, config_hash, num_bits, CacheKind::Cpu,
                           finish);
}

UnifiedExpertWeights read_unified_expert_cpu(const uint8_t* bytes, size_t& cursor, size_t hidden, size_t inter,
                                             size_t group_size, uint32_t num_bits) {
  return read_expert_buffers(bytes, cursor, cpu_expert_byte_sizes(hidden, inter, group_size, num_bits), hidden, inter,
                             group_size, num_bits);
}

}  // namespace zelmor
