#include "weights/marlin_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "weights/expert_cache_build.hpp"
#include "weights/expert_cache_load.hpp"
#include "weights/marlin/marlin_repack.hpp"

namespace zelmor {

std::string cache_path_marlin(const std::string& cache_dir, size_t group_size, uint32_t num_bits) {
  if (num_bits == 4) return fmt::format("{}/experts_marlin_g{}.bin", cache_dir, group_size);
  return fmt::format("{}/experts_marlin_{}b_g{}.bin", cache_dir, num_bits, group_size);
}

namespace {
std::string with_extension(const std::string& path, const char* ext) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".bin") == 0)
    return path.substr(0, path.size() - 3) + ext;
  return path + "." + ext;
}
constexpr uint64_t kMaxDim = uint64_t{1} << 31;
}  // namespace

std::string marlin_temp_path(const std::string& cache_path) { return with_extension(cache_path, "bin.tmp"); }
std::string marlin_lock_path(const std::string& cache_path) { return with_extension(cache_path, "bin.lock"); }

std::array<uint8_t, kCacheHeaderBytes> marlin_cache_header(const ModelConfig& config, size_t layers,
                                                           size_t group_size, uint64_t config_hash) {
  std::array<uint8_t, kCacheHeaderBytes> h{};
  std::memcpy(h.data(), "ZELM", 4);
  put_u32(h.data() + 4, kMarlinCacheVersion);
  put_u64(h.data() + 8, config.hidden_size);
  put_u64(h.data() + 16, config.moe_intermediate_size);
  put_u64(h.data() + 24, config.n_routed_experts);
  put_u64(h.data() + 32, layers);
  put_u64(h.data() + 40, group_size);
  put_u64(h.data() + 48, config_hash);
  // The shared block is described by its width (a count of experts does not
  // cover a block of its own size) and whether a gate vector follows.
  put_u32(h.data() + 56, static_cast<uint32_t>(std::min<size_t>(shared_intermediate_size(config), UINT32_MAX)));
  h[60] = shared_expert_gated(config) ? 1 : 0;
  return h;
}

std::optional<uint64_t> expected_marlin_cache_size(const ModelConfig& config, size_t group_size, uint32_t num_bits,
                                                   size_t layers) {
  const size_t H = config.hidden_size, I = config.moe_intermediate_size;
  const uint64_t is = shared_intermediate_size(config);
  if (group_size == 0 || H >= kMaxDim || I >= kMaxDim || is >= kMaxDim) return std::nullopt;
  uint64_t le = 0, body = 0, total = 0;
  if (!mul_ok(layers, config.n_routed_experts, le) ||
      !mul_ok(le, marlin_expert_byte_sizes(H, I, group_size, num_bits).total(), body) ||
      !add_ok(kCacheHeaderBytes, body, total))
    return std::nullopt;
  if (is > 0) {
    uint64_t shared = 0;
    if (!mul_ok(layers, marlin_expert_byte_sizes(H, is, group_size, num_bits).total(), shared) ||
        !add_ok(total, shared, total))
      return std::nullopt;
    if (shared_expert_gated(config) && !add_ok(total, shared_gate_section_bytes(H, layers), total))
      return std::nullopt;
  }
  return total;
}

Result<size_t> streaming_build_marlin_cache(const std::string& model_dir, const ModelConfig& config,
                                            size_t group_size, uint64_t config_hash, size_t layers,
                                            const std::string& path, uint32_t num_bits,
                                            const CancelCheck& cancelled, const ProgressFn& progress) {
  CacheBuildRequest req;
  req.model_dir = model_dir;
  req.config = config;
  req.group_size = group_size;
  req.config_hash = config_hash;
  req.num_bits = num_bits;
  req.layers = layers;
  req.path = path;
  req.temp_path = marlin_temp_path(path);  // one builder at a time: the lock guards it
  req.cancelled = cancelled;
  req.progress = progress;
  return streaming_build_expert_cache(req, CacheKind::Marlin);
}

Result<LoadedExperts> load_marlin_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                        size_t start, size_t count, uint64_t config_hash, uint32_t num_bits) {
  return load_expert_cache(path, config, group_size, start, count, config_hash, num_bits, CacheKind::Marlin);
}

UnifiedExpertWeights read_marlin_expert(const uint8_t* bytes, size_t& cursor, size_t hidden, size_t inter,
                                        size_t group_size, uint32_t num_bits) {
  return read_expert_buffers(bytes, cursor, marlin_expert_byte_sizes(hidden, inter, group_size, num_bits), hidden,
                             inter, group_size, num_bits);
}

size_t physical_core_pool_size(const std::optional<std::string>& siblings_list, size_t available_cpus) {
  if (!siblings_list) return available_cpus;
  std::string_view s = *siblings_list;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  size_t entries = 1;
  for (char c : s) entries += c == ',';
  return std::max<size_t>(1, available_cpus / entries);
}

}  // namespace zelmor
