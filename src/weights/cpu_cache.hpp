// The CPU expert cache: every routed expert and shared block of a model in
// the CPU transposed layout, so a later start only copies bytes.
//
// {cache dir}/experts_cpu_int{bits}_g{group_size}.bin (native MXFP4 experts:
// experts_cpu_mxfp4_g{group_size}.bin, bits kMxfp4Bits), little-endian:
//   header (64 bytes): "ZELM" | u32 version 5 | u64 H | u64 I | u64 E | u64 L
//                      | u64 group_size | u64 config hash | u32 I_s | u8 bits | u8 gated | 2 zero
//   body: [L][E] experts of P bytes (w13_packed, w13_scales, w2_packed, w2_scales),
//         then, with a shared block (I_s > 0), [L] blocks of S bytes,
//         then, when gated, [L][H] bf16 shared-gate vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/fault.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/expert_weights.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

inline constexpr uint32_t kCpuCacheVersion = 5;
inline constexpr size_t kCacheHeaderBytes = 64;

// `cache_dir` is the resolved cache folder (weights/cache_location.hpp).
std::string cache_path_cpu(const std::string& cache_dir, uint32_t num_bits, size_t group_size);

// The 64 header bytes for a file of `layers` MoE layers.
std::array<uint8_t, kCacheHeaderBytes> cpu_cache_header(const ModelConfig& config, size_t layers, size_t group_size,
                                                        uint64_t config_hash, uint32_t num_bits);
// Error: "Write error: {}".
Result<void> write_cpu_cache_header(CacheFileWriter& w, const ModelConfig& config, size_t layers, size_t group_size,
                                    uint64_t config_hash, uint32_t num_bits);

// 64 + L*E*P (+ L*S with shared blocks); none when the sizes overflow.
std::optional<uint64_t> expected_cpu_cache_size(const ModelConfig& config, size_t group_size, uint32_t num_bits,
                                                size_t layers, bool has_shared, size_t shared_inter);

// Builds the cache for all MoE layers at `path`; returns the group size used.
Result<size_t> streaming_build_cpu_cache(const std::string& model_dir, const ModelConfig& config, size_t group_size,
                                         uint64_t config_hash, uint32_t num_bits, const std::string& path,
                                         const CancelCheck& cancelled = {});

// MoE layers [start, start + count) of a valid cache, copied out of the
// mapping once: through `finish` for routed experts when given.
Result<LoadedExperts> load_cpu_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                     size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                     const ExpertFinish& finish = {});

// One expert or block at `cursor` (advanced past it). The caller has checked
// that the bytes exist.
UnifiedExpertWeights read_unified_expert_cpu(const uint8_t* bytes, size_t& cursor, size_t hidden, size_t inter,
                                             size_t group_size, uint32_t num_bits);

}  // namespace zelmor
