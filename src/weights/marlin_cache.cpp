/*
 * Names, sizes, builds and loads the Marlin expert cache by filling in shared cache descriptions
 * and handing them to the generic expert-cache builder and loader with CacheKind::Marlin. The
 * header written, the expected size and the loader's expectation all come from cache_header_for
 * with the same bit width for both widths, so the three agree field for field. Temp and lock paths
 * are derived from the cache path, so every process computes the same names. A separate helper
 * sizes a build's worker pool from a sibling-list string.
 */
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
  // INT4 keeps the name without a bit count: dir "cache" with gs 128 gives
  // "cache/experts_marlin_g128.bin", while 8 bits gives "cache/experts_marlin_8b_g128.bin".
  if (num_bits == 4) return fmt::format("{}/experts_marlin_g{}.bin", cache_dir, group_size);
  return fmt::format("{}/experts_marlin_{}b_g{}.bin", cache_dir, num_bits, group_size);
}

namespace {
std::string with_extension(const std::string& path, const char* ext) {
  // Only the three letters "bin" are cut, so the dot stays: "x.bin" with "bin.tmp" becomes
  // "x.bin.tmp".
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".bin") == 0)
    return path.substr(0, path.size() - 3) + ext;
  // A path without ".bin" gets a dot and the whole extension appended, e.g. "x" becomes
  // "x.bin.lock".
  return path + "." + ext;
}
}  // namespace

std::string marlin_temp_path(const std::string& cache_path) { return with_extension(cache_path, "bin.tmp"); }
std::string marlin_lock_path(const std::string& cache_path) { return with_extension(cache_path, "bin.lock"); }

std::array<uint8_t, kCacheHeaderBytes> marlin_cache_header(const ModelConfig& config, size_t layers,
                                                           size_t group_size, uint64_t config_hash, uint32_t num_bits,
                                                           uint64_t source_id) {
  const auto bits = static_cast<uint8_t>(num_bits);
  CacheHeader h = cache_header_for(CacheKind::Marlin, config, group_size, config_hash, source_id, bits, bits);
  // The layer count is not an argument of cache_header_for, so it is set afterwards and recorded
  // in the encoded header.
  h.layers = layers;
  return encode_cache_header(CacheKind::Marlin, h);
}

std::optional<uint64_t> expected_marlin_cache_size(const ModelConfig& config, size_t group_size, uint32_t num_bits,
                                                   size_t layers) {
  const auto bits = static_cast<uint8_t>(num_bits);
  // Config hash and source id are passed as 0 because only the file size derived from the header
  // is returned.
  CacheHeader h = cache_header_for(CacheKind::Marlin, config, group_size, 0, 0, bits, bits);
  h.layers = layers;
  return cache_file_size(CacheKind::Marlin, h);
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
                                        size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                        std::optional<uint64_t> source_id) {
  const auto bits = static_cast<uint8_t>(num_bits);
  // The last flag is true only when a source id was given; an absent id is encoded as 0 and left
  // unchecked.
  const CacheExpect want{CacheKind::Marlin,
                         cache_header_for(CacheKind::Marlin, config, group_size, config_hash, source_id.value_or(0),
                                          bits, bits),
                         false, source_id.has_value()};
  return load_expert_cache(path, want, start, count);
}

size_t physical_core_pool_size(const std::optional<std::string>& siblings_list, size_t available_cpus) {
  if (!siblings_list) return available_cpus;
  std::string_view s = *siblings_list;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Counts comma-separated entries: "0,64" gives 2, so 128 CPUs become a pool of 64; a range such
  // as "0-1" counts as one entry, and an empty string as one.
  size_t entries = 1;
  for (char c : s) entries += c == ',';
  // The max keeps the pool at 1 or more when there are fewer CPUs than entries, e.g. 1 / 2 gives
  // 0, which becomes 1.
  return std::max<size_t>(1, available_cpus / entries);
}

}  // namespace zelmor
