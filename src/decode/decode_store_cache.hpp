// The decode store's quantized weights, norms and router gates, with the
// host's own arrays, kept in one cache file beside the expert caches: a warm
// start reads them at page-cache speed instead of re-reading the shards and
// quantizing again.
//
// After the 128-byte cache header (kind "decode weights": group size, config
// hash, source identity, settings hash):
//   5 u64: weights W, norms N, routes R, host text bytes, host data bytes
//   W x 8 u64: rows, cols, group size, bits, tiled, packed words, scales, offset
//   N x 2 u64: values, offset
//   R x 5 u64: experts, hidden, bias values, correction values, offset
//   2 u64: host text offset, host data offset
//   then the data, every item at a 64-byte aligned offset (packed words then
//   scales; gate, bias, correction in f32).
// Checksums beside it ("{cache}.sum"): the header, then one per 64 MiB chunk of
// everything after the header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault.hpp"
#include "decode/decode_store.hpp"

namespace zelmor {

// What the file must have been built from and with.
struct DecodeCacheKey {
  uint64_t config_hash = 0;
  uint64_t source_id = 0;
  uint64_t settings = 0;  // the host's hash of everything that changes the stored bytes
  uint64_t group_size = 0;
};

// The host's part of the file, opaque here.
struct DecodeCacheHost {
  std::string text;
  std::vector<uint8_t> data;
};

inline constexpr size_t kDecodeCacheChunk = size_t{64} << 20;

// Writes every weight, norm and route of `s` with the host's part to
// `temp_path`, syncs it and renames it (with its checksums) to `path`.
Result<void> write_decode_store_cache(const DecodeStore& s, const std::string& path, const std::string& temp_path,
                                      const DecodeCacheKey& key, std::string_view host_text,
                                      std::span<const uint8_t> host_data);

// Reads the file into `s`, which must hold no weights, norms or routes yet.
// Every check (header, key, checksums, table bounds) runs before the store
// changes; any failure leaves it untouched and says why.
Result<DecodeCacheHost> load_decode_store_cache(DecodeStore& s, const std::string& path, const DecodeCacheKey& key);

}  // namespace zelmor

namespace zelmor {

// Where a model directory's decode weights cache lives (beside its expert
// caches, `file_name` inside that folder) and the key it must carry.
struct DecodeCacheTarget {
  std::string path;
  DecodeCacheKey key;
};
Result<DecodeCacheTarget> decode_cache_target(const std::string& model_dir, const std::string& file_name,
                                              uint64_t settings, uint64_t group_size);

// The whole load: no host part when nothing is at the path; when something
// is there but does not load, no host part, why it does not, and it is removed
// for the rebuild.
struct DecodeCacheLoad {
  std::optional<DecodeCacheHost> host;
  std::string why_not;
};
DecodeCacheLoad load_or_discard_decode_cache(DecodeStore& s, const DecodeCacheTarget& target);

// The whole save, under a per-process temporary name; stale temporaries of
// dead builders go first.
Result<void> save_decode_cache(const DecodeStore& s, const DecodeCacheTarget& target, std::string_view host_text,
                               std::span<const uint8_t> host_data);

}  // namespace zelmor
