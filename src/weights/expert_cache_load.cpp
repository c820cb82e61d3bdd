/*
 * Builds the header a cache of a given config should carry, and reads a range of MoE layers back
 * out of a cache file. The load maps the file once and shares that mapping with every view it
 * hands out. It then checks the decoded header against the expected one, the layer range, the
 * exact file size and the header checksum. Next it walks the routed layers, hashing each expert
 * record in parallel as it reads it and comparing each layer's combined hash, and then does the
 * same for the shared blocks and their gate vectors. Page advice brackets each layer:
 * MADV_WILLNEED before it is read and MADV_DONTNEED after.
 */
#include "weights/expert_cache_load.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/log.hpp"
#include "common/mapped_file.hpp"
#include "numa/worker_pool.hpp"
#include "weights/cache_checksum.hpp"

namespace zelmor {

CacheHeader cache_header_for(CacheKind kind, const ModelConfig& c, size_t group_size, uint64_t config_hash,
                             uint64_t source_id, uint8_t w13_bits, uint8_t w2_bits) {
  CacheHeader h;
  h.hidden = c.hidden_size;
  h.inter = c.moe_intermediate_size;
  h.experts = c.n_routed_experts;
  h.layers = moe_layer_count(c);
  h.group_size = group_size;
  h.config_hash = config_hash;
  h.source_id = source_id;
  if (kind == CacheKind::GgufCpu) {
    uint64_t is = 0;
    // For the GGUF-derived cache the shared width is n_shared_experts × I; if that product
    // overflows, UINT64_MAX is stored instead of a wrapped value.
    h.shared_inter = mul_ok(c.n_shared_experts, c.moe_intermediate_size, is) ? is : UINT64_MAX;
    h.gated = false;
  } else {
    h.shared_inter = shared_intermediate_size(c);
    // A config with no shared block is never marked gated, whatever shared_expert_gated says.
    h.gated = h.shared_inter > 0 && shared_expert_gated(c);
  }
  h.w13_bits = w13_bits;
  h.w2_bits = w2_bits;
  return h;
}

Result<LoadedExperts> load_expert_cache(const std::string& path, const CacheExpect& want, size_t start, size_t count,
                                        const ExpertFinish& finish) {
  const CacheKind kind = want.kind;
  const bool marlin = kind == CacheKind::Marlin;
  const char* what = cache_kind_name(kind);
  const auto t0 = std::chrono::steady_clock::now();

  std::error_code ec;
  MappedFile file = MappedFile::open_read_only(path, ec);
  if (ec) {
    // A directory, FIFO or device at the path is an invalid cache like any other.
    const bool open_failed = ec.value() == ENOENT || ec.value() == EACCES || ec.value() == EISDIR ||
                             ec == std::errc::invalid_argument;
    return open_failed ? make_error("Failed to open {} cache: {}", what, ec.message())
                       : make_error("Failed to mmap {} cache: {}", what, ec.message());
  }
  // Shared with every view handed out; the mapping holds the inode it was
  // opened with, so a cache renamed over this path later changes nothing here.
  const auto map = std::make_shared<const MappedFile>(std::move(file));
  const uint8_t* p = map->data();
  const uint64_t file_size = map->size();

  auto decoded = decode_cache_header(kind, p, file_size);
  if (!decoded.ok()) return Error{decoded.error()};
  CacheHeader want_header = want.header;
  // Copying the file's own values into the expected header makes the comparison pass on those
  // fields. This covers the source id when it is not checked and the two widths when they come
  // from the file.
  if (!want.check_source) want_header.source_id = decoded->source_id;
  if (want.file_widths) {
    want_header.w13_bits = decoded->w13_bits;
    want_header.w2_bits = decoded->w2_bits;
  }
  if (auto r = compare_cache_header(kind, *decoded, want_header, want.file_widths); !r.ok()) return Error{r.error()};
  const CacheHeader& h = *decoded;
  const size_t H = h.hidden, I = h.inter, E = h.experts, L = h.layers, gs = h.group_size;
  uint64_t end = 0;
  // add_ok keeps start + count from wrapping. For example, start 58 and count 4 with L = 61 gives
  // end 62 and an error. If the sum overflows, the message reports the maximum as the end.
  if (!add_ok(start, count, end) || end > L)
    return make_error("Range [{}, {}) exceeds total MoE layers {}", start,
                      add_ok(start, count, end) ? end : std::numeric_limits<uint64_t>::max(), L);
  const auto expected = cache_file_size(kind, h);
  // The size must match exactly. When cache_file_size cannot compute a size, the file is refused
  // and the expected size is logged as the maximum.
  if (!expected || *expected != file_size)
    return make_error("{} cache size mismatch: expected {} bytes, got {}", what,
                      expected ? *expected : std::numeric_limits<uint64_t>::max(), file_size);

  const bool has_shared = h.shared_inter > 0;
  // A cache without its checksums is never used unverified: it is rebuilt.
  auto sums_read = read_checksums(checksum_path(path), L, has_shared);
  // read_checksums separates an unreadable checksum file (an error) from an absent one (an empty
  // result); both refuse the cache.
  if (!sums_read.ok()) return make_error("{} cache checksums unusable: {}", what, sums_read.error());
  if (!*sums_read) return make_error("{} cache has no checksum file {}", what, checksum_path(path));
  const CacheChecksums& sums = **sums_read;
  if (bytes_checksum(p, kCacheHeaderBytes) != sums.header)
    return make_error("{} cache checksum mismatch in the header", what);

  // From here every offset below lies inside the file: the size matched.
  // Views first; CPU experts then become owned (through `finish` for routed
  // ones), reading the mapped bytes once.
  auto read = [&](size_t& cursor, size_t inter, bool routed, size_t k, size_t e) {
    UnifiedExpertWeights x = view_expert_buffers(map, cursor, cache_record_sizes(kind, h, inter), H, inter, gs,
                                                 h.w13_bits);
    x.w2_bits = h.w2_bits;
    if (!marlin) own_cpu_expert(x, routed, finish, k, e);
    return x;
  };
  // P is the byte size of one routed expert record, so each layer spans E × P bytes.
  const uint64_t P = cache_record_sizes(kind, h, I).total();

  if (start == 0 && count == L)
    ZLOG(Weights, info, "Loading {} cache: {} (all {} layers)", what, path, L);
  else
    ZLOG(Weights, info, "Loading {} cache (partial): layers [{}-{}), {} of {} ({})", what, start, end, count, L, path);

  LoadedExperts out;
  out.w13_bits = h.w13_bits;
  out.w2_bits = h.w2_bits;
  out.experts.resize(count);
  // Routed layers start right after the header. For example, start 2 with E = 64 and P = 1 MiB
  // begins 128 MiB past the header.
  size_t cursor = kCacheHeaderBytes + start * E * P;
  for (size_t k = 0; k < count; ++k) {
    map->advise(cursor, E * P, MADV_WILLNEED);
    auto& layer = out.experts[k];
    layer.resize(E);
    const size_t layer_base = cursor;
    std::vector<uint64_t> hashes(E);
    // Each task uses its own copy of the offset and writes only to slot e of `hashes` and `layer`,
    // so the tasks share no mutable state.
    pool::for_each_index(E, [&](size_t e) {
      size_t c = layer_base + e * P;
      hashes[e] = bytes_checksum(p + c, P);
      layer[e] = read(c, I, true, k, e);
    });
    // Per-expert hashes are combined in expert order and compared with the stored checksum of the
    // absolute layer start + k. The layer has already been read when a mismatch returns an error.
    if (layer_checksum(hashes) != sums.layers[start + k])
      return make_error("{} cache checksum mismatch in MoE layer {}", what, start + k);
    // Copied or verified: the process's pages go, the page cache keeps the file.
    map->advise(layer_base, E * P, MADV_DONTNEED);
    cursor = layer_base + E * P;
    if ((k + 1) % 10 == 0 || k + 1 == count)
      ZLOG(Weights, info, "  {} cache loaded: {}/{} layers ({:.1f} GB)", what, k + 1, count, cursor / 1e9);
  }
  // The shared section follows all L × E routed records: first L shared blocks of S bytes each,
  // then, when gated, L gate vectors of H bf16 values each.
  if (has_shared) {
    const uint64_t S = cache_record_sizes(kind, h, h.shared_inter).total();
    const size_t base = kCacheHeaderBytes + L * E * P + start * S;
    // Gate vectors follow all L shared blocks.
    const uint64_t gates = kCacheHeaderBytes + L * E * P + L * S;
    out.shared.resize(count);
    std::vector<uint64_t> hashes(count);
    pool::for_each_index(count, [&](size_t k) {
      size_t c = base + k * S;
      hashes[k] = bytes_checksum(p + c, S);
      out.shared[k] = read(c, h.shared_inter, false, k, 0);
    });
    if (h.gated) out.shared_gates.resize(count);
    for (size_t k = 0; k < count; ++k) {
      // A layer's shared checksum combines the block's hash with, when gated, the hash of its gate
      // vector, in that order.
      std::vector<uint64_t> parts{hashes[k]};
      if (h.gated) {
        const uint8_t* g = p + gates + (start + k) * H * 2;
        parts.push_back(bytes_checksum(g, H * 2));
        out.shared_gates[k].resize(H);
        std::memcpy(out.shared_gates[k].data(), g, H * 2);
      }
      if (layer_checksum(parts) != sums.shared[start + k])
        return make_error("{} cache checksum mismatch in the shared expert of MoE layer {}", what, start + k);
    }
    // `cursor` is used only for the size logged below. When gated it is the end of the gate
    // section; otherwise it is the end of the last shared block read.
    cursor = h.gated ? gates + L * H * 2 : base + count * S;
    ZLOG(Weights, info, "  Loaded {} shared experts ({})", count, what);
  }

  // Drops every page this process still holds from the mapping; Marlin views fault their pages
  // back in from the page cache when used.
  map->advise_all(MADV_DONTNEED);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ZLOG(Weights, info, "{} cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB", what, secs, count,
       E, out.shared.size(), cursor / 1e9);
  return out;
}

}  // namespace zelmor
