// The one body reader of the expert caches (CPU, Marlin, GGUF-derived CPU):
// map the file, check its header against what the load expects, its size and
// its checksums (every byte read, gate vectors included), then read a range
// of MoE layers. Marlin experts stay in the mapping (read-only views that keep
// it alive: the page cache holds them, shared and evictable); CPU experts are
// copied out once, in parallel, with each layer's pages dropped behind the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fault.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_format.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

struct CacheExpect {
  CacheKind kind = CacheKind::Cpu;
  CacheHeader header;        // the fields the file must have
  bool file_widths = false;  // widths from the file (GGUF-derived cache)
  bool check_source = true;  // false: any source identity (a caller that does not know it)
};

// The header a cache of this config has: shared width and gate as the config
// says (the GGUF-derived cache: n_shared_experts x I, never gated).
CacheHeader cache_header_for(CacheKind kind, const ModelConfig& c, size_t group_size, uint64_t config_hash,
                             uint64_t source_id, uint8_t w13_bits, uint8_t w2_bits);

Result<LoadedExperts> load_expert_cache(const std::string& path, const CacheExpect& want, size_t start, size_t count,
                                        const ExpertFinish& finish = {});

}  // namespace zelmor
