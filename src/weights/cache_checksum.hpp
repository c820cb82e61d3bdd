// Checksums of the expert caches, kept in a small file beside each cache
// ("{cache}.sum") so the caches' own formats stay as they are. One 64-bit
// XXH3 per region: the header, each MoE layer's routed experts, each layer's
// shared expert. A layer's checksum is the XXH3 of its experts' XXH3s in
// order, so builders and loaders hash experts in parallel and the cost hides
// in the copy they make anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "weights/expert_weights.hpp"

namespace zelmor {

struct CacheChecksums {
  uint64_t header = 0;
  std::vector<uint64_t> layers;  // [L] routed experts of each MoE layer
  std::vector<uint64_t> shared;  // [L] or empty without shared experts
};

std::string checksum_path(const std::string& cache_path);

uint64_t bytes_checksum(const void* data, size_t len);
// The XXH3 of an expert's four buffers in cache-file order (w13 packed,
// w13 scales, w2 packed, w2 scales): equal to bytes_checksum of its record.
uint64_t expert_checksum(const UnifiedExpertWeights& x);
// A layer's checksum from its experts' checksums, in expert order.
uint64_t layer_checksum(std::span<const uint64_t> experts);

// Writes the checksums to `temp_path`, syncs them and renames them to
// `final_path`, holding the temporary's lock until it is renamed.
Result<void> write_checksums(const std::string& temp_path, const std::string& final_path, const CacheChecksums& sums);

// The checksums beside a cache: none when the file is absent (a cache built
// before checksums existed), an error when it is there but unreadable or
// does not match the cache's layer count.
Result<std::optional<CacheChecksums>> read_checksums(const std::string& path, size_t layers, bool has_shared);

// Renames a cache and its checksum file together (checksums first: a crash
// in between leaves a mismatch, which rebuilds, never an unchecked cache).
Result<void> rename_cache_files(const std::string& from, const std::string& to);

}  // namespace zelmor
