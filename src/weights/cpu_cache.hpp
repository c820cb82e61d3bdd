// The CPU expert cache: every routed expert and shared block of a model in
// the CPU transposed layout, so a later start only copies bytes.
//
// {cache dir}/experts_cpu_int{bits}_g{group_size}.bin (native MXFP4 experts:
// experts_cpu_mxfp4_g{group_size}.bin, bits kMxfp4Bits), in the format of
// weights/cache_format.hpp (kind Cpu, both widths `bits`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/fault.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_format.hpp"
#include "weights/expert_weights.hpp"
#include "weights/model_config.hpp"

namespace zelmor {


// `cache_dir` is the resolved cache folder (weights/cache_location.hpp).
std::string cache_path_cpu(const std::string& cache_dir, uint32_t num_bits, size_t group_size);

// The header bytes for a file of `layers` MoE layers built from `source_id`.
std::array<uint8_t, kCacheHeaderBytes> cpu_cache_header(const ModelConfig& config, size_t layers, size_t group_size,
                                                        uint64_t config_hash, uint32_t num_bits,
                                                        uint64_t source_id = 0);

// Header + L*E*P (+ L*S with shared blocks, + gates); none when the sizes overflow.
std::optional<uint64_t> expected_cpu_cache_size(const ModelConfig& config, size_t group_size, uint32_t num_bits,
                                                size_t layers, bool has_shared, size_t shared_inter);

// Builds the cache for all MoE layers at `path`; returns the group size used.
Result<size_t> streaming_build_cpu_cache(const std::string& model_dir, const ModelConfig& config, size_t group_size,
                                         uint64_t config_hash, uint32_t num_bits, const std::string& path,
                                         const CancelCheck& cancelled = {}, const ProgressFn& progress = {});

// MoE layers [start, start + count) of a valid cache, copied out of the
// mapping once: through `finish` for routed experts when given. A cache
// built from another source than `source_id` is invalid (none: not checked).
Result<LoadedExperts> load_cpu_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                     size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                     const ExpertFinish& finish = {}, std::optional<uint64_t> source_id = {});

}  // namespace zelmor
