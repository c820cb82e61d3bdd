// The Marlin expert cache: every routed expert and shared block in the Marlin
// layout, ready for the host to copy to its GPUs.
//
// {cache dir}/experts_marlin_g{gs}.bin (INT4) or
// experts_marlin_{bits}b_g{gs}.bin, in the format of weights/cache_format.hpp
// (kind Marlin, both widths `bits`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/fault.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/expert_weights.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

// `cache_dir` is the resolved cache folder (weights/cache_location.hpp).
std::string cache_path_marlin(const std::string& cache_dir, size_t group_size, uint32_t num_bits);
// The cache name with "bin" replaced by "bin.tmp" / "bin.lock".
std::string marlin_temp_path(const std::string& cache_path);
std::string marlin_lock_path(const std::string& cache_path);

std::array<uint8_t, kCacheHeaderBytes> marlin_cache_header(const ModelConfig& config, size_t layers,
                                                           size_t group_size, uint64_t config_hash,
                                                           uint32_t num_bits = 4, uint64_t source_id = 0);

std::optional<uint64_t> expected_marlin_cache_size(const ModelConfig& config, size_t group_size, uint32_t num_bits,
                                                   size_t layers);

// Writes the cache for `layers` MoE layers at `path`; returns the group size used.
Result<size_t> streaming_build_marlin_cache(const std::string& model_dir, const ModelConfig& config,
                                            size_t group_size, uint64_t config_hash, size_t layers,
                                            const std::string& path, uint32_t num_bits,
                                            const CancelCheck& cancelled = {}, const ProgressFn& progress = {});

// A cache built from another source than `source_id` is invalid (none: not checked).
Result<LoadedExperts> load_marlin_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                        size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                        std::optional<uint64_t> source_id = {});

// Pool size for a build: available logical CPUs divided by the entries of
// cpu0's thread_siblings_list (the plain count when it is unreadable).
size_t physical_core_pool_size(const std::optional<std::string>& siblings_list, size_t available_cpus);

}  // namespace zelmor
