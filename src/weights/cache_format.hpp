// The one description of the three expert cache files (CPU, Marlin,
// GGUF-derived CPU): header fields, versions, record sizes and file size,
// written and read by this code only.
//
// Header (128 bytes, little-endian, zero where unused):
//   0 "ZELM" | 4 u32 version | 8 u64 H | 16 u64 I | 24 u64 E | 32 u64 L
//   | 40 u64 group_size | 48 u64 config hash | 56 u32 I_s (shared width, 0: none)
//   | 60 u8 w13 bits | 61 u8 w2 bits | 62 u8 gated | 63 u8 kind
//   | 64 u64 source identity (what the cache was built from)
//   | 72 u64 settings hash (decode weights: what the store was asked to store) | 80.. zero
// Body: [L][E] routed experts of P bytes (w13 packed, w13 scales, w2 packed,
// w2 scales), then [L] shared blocks of S bytes when I_s > 0, then, when
// gated, [L][H] bf16 shared-gate vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/fault.hpp"
#include "weights/expert_weights.hpp"

namespace zelmor {

enum class CacheKind : uint8_t { Cpu = 1, Marlin = 2, GgufCpu = 3, DecodeWeights = 4 };

inline constexpr size_t kCacheHeaderBytes = 128;

// The format version of each kind; it moves on whenever its header or body changes.
uint32_t cache_format_version(CacheKind kind);
// "CPU", "Marlin", "GGUF CPU", "decode weights": the wording of messages.
const char* cache_kind_name(CacheKind kind);

struct CacheHeader {
  uint64_t hidden = 0, inter = 0, experts = 0, layers = 0, group_size = 0;
  uint64_t config_hash = 0;
  uint64_t source_id = 0;
  uint64_t shared_inter = 0;  // below 2^32
  uint64_t settings = 0;      // 0 in the expert caches
  bool gated = false;
  uint8_t w13_bits = 4, w2_bits = 4;
  bool operator==(const CacheHeader&) const = default;
};

std::array<uint8_t, kCacheHeaderBytes> encode_cache_header(CacheKind kind, const CacheHeader& h);

// Magic, version and kind checked; the fields as the file has them.
Result<CacheHeader> decode_cache_header(CacheKind kind, const uint8_t* bytes, uint64_t size);

// One record's buffer sizes at width `inter`.
ExpertByteSizes cache_record_sizes(CacheKind kind, const CacheHeader& h, uint64_t inter);

// The whole file's size; none when it overflows or a dimension is not below 2^31.
std::optional<uint64_t> cache_file_size(CacheKind kind, const CacheHeader& h);

// What a loader expects against what the file says, in a fixed order: the
// first difference as an error text ("{kind} cache ..."); widths are not
// compared when `file_widths` (the GGUF cache takes its widths from the file).
Result<void> compare_cache_header(CacheKind kind, const CacheHeader& file, const CacheHeader& want, bool file_widths);

}  // namespace zelmor
