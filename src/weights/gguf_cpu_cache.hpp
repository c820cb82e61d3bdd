// The GGUF-derived CPU cache: every routed expert and shared block of a GGUF
// file converted once into the CPU transposed layout, with the fused gate/up
// (w13) and the down projection (w2) each at 4 or 8 bits, chosen from the
// GGUF types.
//
// {cache dir}/experts_gguf_avx2_g{group_size}.bin, in the format of
// weights/cache_format.hpp (kind GgufCpu; shared blocks of I_s = n_shared x I,
// never gated; the source identity is the GGUF file's).
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/fault.hpp"
#include "gguf/gguf_file.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/expert_weights.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

// `cache_dir` is the resolved cache folder (weights/cache_location.hpp).
std::string cache_path_gguf_avx2(const std::string& cache_dir, size_t group_size);

// Re-quantization width of a GGUF type (4 or 8) and whether it is exact.
uint8_t gguf_type_width(GgmlType type);
bool gguf_type_exact(GgmlType type);

// Widths from the gate and down tensors of L layers (starting at block
// first_k_dense_replace), with a warning per inexact type and the types record.
std::pair<uint8_t, uint8_t> choose_gguf_widths(const GgufFile& file, const ModelConfig& config, size_t layers);

// Buffer sizes of one expert with N = `inter`.
ExpertByteSizes cpu_expert_byte_sizes_mixed(size_t hidden, size_t inter, size_t group_size, uint8_t w13_bits,
                                            uint8_t w2_bits);

// 64 + L*E*P (+ L*S with shared blocks); none when the sizes overflow.
std::optional<uint64_t> expected_gguf_cpu_cache_size(const ModelConfig& config, size_t group_size, size_t layers,
                                                     uint8_t w13_bits, uint8_t w2_bits);

// bf16 scales of gate, up and down ([rows][cols / group_size] each) taken
// from their GGUF blocks; an empty one is quantized from its values.
using GgufBlockScales = std::array<std::vector<uint16_t>, 3>;

// The block scales of one projection's bytes when its blocks are the groups
// and its values d*q are whole codes at `bits` (Q4_0 at 32; Q8_0 at 32 and 8
// bits), so they convert exactly up to rounding d to bf16; else none.
std::vector<uint16_t> gguf_block_scales(GgmlType type, std::span<const uint8_t> bytes, size_t group_size,
                                        uint8_t bits);

// One expert from f32 values: gate, up [N][H], down [H][N], group-quantized at
// the two widths (at the blocks' scales where given, else from the values
// rounded to bf16) and transposed.
UnifiedExpertWeights gguf_expert_from_f32(std::span<const float> gate, std::span<const float> up,
                                          std::span<const float> down, size_t inter, size_t hidden,
                                          size_t group_size, uint8_t w13_bits, uint8_t w2_bits,
                                          const GgufBlockScales& scales = {});

// Converts all `layers` MoE layers of the GGUF file into the cache at `path`
// (through this builder's own temporary, removed on failure; the caller holds
// the build lock). Every expert tensor is checked against the config first.
// `cancelled` is asked between layers, `progress` told after each routed layer.
// Returns (w13_bits, w2_bits).
Result<std::pair<uint8_t, uint8_t>> streaming_build_cpu_cache_from_gguf(const std::string& gguf_path,
                                                                        const ModelConfig& config, size_t group_size,
                                                                        size_t layers, const std::string& path,
                                                                        uint64_t config_hash,
                                                                        const CancelCheck& cancelled = {},
                                                                        const ProgressFn& progress = {});

struct LoadedGgufCache {
  LoadedExperts experts;
  uint8_t w13_bits = 4;
  uint8_t w2_bits = 4;
};

// MoE layers [start, start + count) of a valid cache; widths from the file.
// `finish` is applied to each routed expert while its buffers still view the
// mapping (the engine passes its tiled repack, so each expert is copied once);
// every expert owns its buffers on return.
// A cache built from another GGUF than `source_id` says is invalid (none: not checked).
Result<LoadedGgufCache> load_gguf_cpu_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                            size_t start, size_t count, uint64_t config_hash,
                                            const ExpertFinish& finish = {},
                                            std::optional<uint64_t> source_id = {});

}  // namespace zelmor
