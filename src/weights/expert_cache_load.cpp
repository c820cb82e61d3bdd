#include "weights/expert_cache_load.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/log.hpp"
#include "common/mapped_file.hpp"
#include "common/unique_fd.hpp"
#include "numa/worker_pool.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin/marlin_repack.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {
namespace {

// Message wording of the two caches.
struct Texts {
  const char* open;
  const char* mmap;
  const char* small;
  const char* magic;
  const char* version;
  const char* header;
  const char* hash;
  const char* size;
};

constexpr Texts kCpuTexts = {
    "Failed to open CPU cache: {}",
    "Failed to mmap CPU cache: {}",
    "CPU cache too small for header",
    "Bad magic in CPU cache",
    "Cache version {}, expected {} (CPU)",
    "CPU cache header mismatch: file has {}h/{}m/{}e/{}L/g{}, expected {}h/{}m/{}e/{}L/g{}",
    "Config hash mismatch in CPU cache",
    "CPU cache size mismatch: expected {} bytes, got {}",
};
constexpr Texts kMarlinTexts = {
    "Failed to open Marlin cache: {}",
    "Failed to mmap Marlin cache: {}",
    "Marlin cache too small for header",
    "Bad magic in Marlin cache",
    "Cache version {}, expected {} (Marlin)",
    "Marlin cache header mismatch: file has {}h/{}m/{}e/{}L/g{}, expected {}h/{}m/{}e/{}L/g{}",
    "Config hash mismatch in Marlin cache",
    "Marlin cache size mismatch: expected {} bytes, got {}",
};

template <typename... Args>
Error err(const char* text, Args&&... args) {
  return Error{fmt::format(fmt::runtime(text), std::forward<Args>(args)...)};
}

}  // namespace

Result<LoadedExperts> load_expert_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                        size_t start, size_t count, uint64_t config_hash, uint32_t num_bits,
                                        CacheKind kind, const ExpertFinish& finish) {
  const bool marlin = kind == CacheKind::Marlin;
  const Texts& t = marlin ? kMarlinTexts : kCpuTexts;
  const auto t0 = std::chrono::steady_clock::now();

  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return err(t.open, std::error_code(errno, std::system_category()).message());
  }
  std::error_code ec;
  MappedFile file = MappedFile::open_read_only(path, ec);
  if (ec) return err(t.mmap, ec.message());
  // Shared with every view handed out; the mapping holds the inode it was
  // opened with, so a cache renamed over this path later changes nothing here.
  const auto map = std::make_shared<const MappedFile>(std::move(file));
  const uint8_t* p = map->data();
  const uint64_t file_size = map->size();

  if (file_size < kCacheHeaderBytes) return err(t.small);
  if (std::memcmp(p, "ZELM", 4) != 0) return err(t.magic);
  const uint32_t version = get_u32(p + 4);
  const uint32_t want_version = marlin ? kMarlinCacheVersion : kCpuCacheVersion;
  if (version != want_version) return err(t.version, version, want_version);
  const uint64_t fh = get_u64(p + 8), fi = get_u64(p + 16), fe = get_u64(p + 24), fl = get_u64(p + 32),
                 fg = get_u64(p + 40), fhash = get_u64(p + 48);
  const size_t H = config.hidden_size, I = config.moe_intermediate_size, E = config.n_routed_experts;
  const size_t L = moe_layer_count(config);
  if (fh != H || fi != I || fe != E || fl != L || fg != group_size)
    return err(t.header, fh, fi, fe, fl, fg, H, I, E, L, group_size);
  if (fhash != config_hash) return err(t.hash);
  const uint64_t fshared = get_u32(p + 56);
  const bool fgated = (marlin ? p[60] : p[61]) != 0;
  const size_t shared_inter = shared_intermediate_size(config);
  const bool gated = shared_expert_gated(config);
  if (fshared != shared_inter || fgated != gated)
    return make_error("Shared expert mismatch: cache={}{}, config={}{}", fshared, fgated ? " gated" : "",
                      shared_inter, gated ? " gated" : "");
  if (!marlin && p[60] != num_bits)
    return make_error("CPU cache num_bits mismatch: cache=INT{}, expected INT{}", p[60], num_bits);
  uint64_t end = 0;
  if (!add_ok(start, count, end) || end > L)
    return make_error("Range [{}, {}) exceeds total MoE layers {}", start,
                      add_ok(start, count, end) ? end : std::numeric_limits<uint64_t>::max(), L);

  const bool has_shared = fshared > 0;
  std::optional<uint64_t> expected;
  if (group_size != 0)
    expected = marlin ? expected_marlin_cache_size(config, group_size, num_bits, L)
                      : expected_cpu_cache_size(config, group_size, num_bits, L, has_shared, shared_inter);
  if (!expected || *expected != file_size)
    return err(t.size, expected ? *expected : std::numeric_limits<uint64_t>::max(), file_size);

  auto sums = read_checksums(checksum_path(path), L, has_shared);
  if (!sums.ok()) return make_error("{} cache checksums unusable: {}", marlin ? "Marlin" : "CPU", sums.error());
  if (!*sums) ZLOG(Weights, warn, "No checksums beside {}: loading it unverified", path);
  const char* what = marlin ? "Marlin" : "CPU";
  if (*sums && bytes_checksum(p, kCacheHeaderBytes) != (*sums)->header)
    return make_error("{} cache checksum mismatch in the header", what);

  // From here every offset below lies inside the file: the size matched.
  // Views first; CPU experts then become owned (through `finish` for routed
  // ones), reading the mapped bytes once.
  auto read = [&](size_t& cursor, size_t inter, bool routed, size_t k, size_t e) {
    const ExpertByteSizes sizes = marlin ? marlin_expert_byte_sizes(H, inter, group_size, num_bits)
                                         : cpu_expert_byte_sizes(H, inter, group_size, num_bits);
    UnifiedExpertWeights x = view_expert_buffers(map, cursor, sizes, H, inter, group_size, num_bits);
    if (!marlin) own_cpu_expert(x, routed, finish, k, e);
    return x;
  };
  const uint64_t P = (marlin ? marlin_expert_byte_sizes(H, I, group_size, num_bits)
                             : cpu_expert_byte_sizes(H, I, group_size, num_bits))
                         .total();

  if (start == 0 && count == L) {
    if (marlin)
      ZLOG(Weights, info, "Loading MARLIN cache: {} (all {} layers)", path, L);
    else
      ZLOG(Weights, info, "Loading CPU INT{} cache: {} (all {} layers)", num_bits, path, L);
  } else if (marlin) {
    ZLOG(Weights, info, "Loading MARLIN cache (partial): layers [{}-{}), {} of {} ({})", start, end, count, L, path);
  } else {
    ZLOG(Weights, info, "Loading CPU INT{} cache (partial): layers [{}-{}), {} of {} ({})", num_bits, start, end,
         count, L, path);
  }

  LoadedExperts out;
  out.experts.resize(count);
  size_t cursor = kCacheHeaderBytes + start * E * P;
  for (size_t k = 0; k < count; ++k) {
    map->advise(cursor, E * P, MADV_WILLNEED);
    auto& layer = out.experts[k];
    layer.resize(E);
    const size_t layer_base = cursor;
    std::vector<uint64_t> hashes(E);
    pool::for_each_index(E, [&](size_t e) {
      size_t c = layer_base + e * P;
      if (*sums) hashes[e] = bytes_checksum(p + c, P);
      layer[e] = read(c, I, true, k, e);
    });
    if (*sums && layer_checksum(hashes) != (*sums)->layers[start + k])
      return make_error("{} cache checksum mismatch in MoE layer {}", what, start + k);
    // Copied or verified: the process's pages go, the page cache keeps the file.
    map->advise(layer_base, E * P, MADV_DONTNEED);
    cursor = layer_base + E * P;
    if ((k + 1) % 10 == 0 || k + 1 == count) {
      if (marlin)
        ZLOG(Weights, info, "  Marlin cache loaded: {}/{} layers ({:.1f} GB)", k + 1, count, cursor / 1e9);
      else
        ZLOG(Weights, info, "  CPU cache loaded: {}/{} layers ({:.1f} GB)", k + 1, count, cursor / 1e9);
    }
  }
  if (has_shared) {
    const uint64_t S = (marlin ? marlin_expert_byte_sizes(H, shared_inter, group_size, num_bits)
                               : cpu_expert_byte_sizes(H, shared_inter, group_size, num_bits))
                           .total();
    cursor = kCacheHeaderBytes + L * E * P + start * S;
    out.shared.resize(count);
    const size_t base = cursor;
    std::vector<uint64_t> hashes(count);
    pool::for_each_index(count, [&](size_t k) {
      size_t c = base + k * S;
      if (*sums) hashes[k] = bytes_checksum(p + c, S);
      out.shared[k] = read(c, shared_inter, false, k, 0);
    });
    for (size_t k = 0; *sums && k < count; ++k) {
      if (layer_checksum({&hashes[k], 1}) != (*sums)->shared[start + k])
        return make_error("{} cache checksum mismatch in the shared expert of MoE layer {}", what, start + k);
    }
    cursor = base + count * S;
    if (gated) {
      // Gate vectors follow all L shared blocks.
      const uint64_t gates = kCacheHeaderBytes + L * E * P + L * S;
      out.shared_gates.resize(count);
      for (size_t k = 0; k < count; ++k) {
        auto& g = out.shared_gates[k];
        g.resize(H);
        std::memcpy(g.data(), p + gates + (start + k) * H * 2, H * 2);
      }
      cursor = gates + L * H * 2;
    }
    if (marlin)
      ZLOG(Weights, info, "  Loaded {} shared experts (Marlin)", count);
    else
      ZLOG(Weights, info, "  Loaded {} shared experts (CPU INT{})", count, num_bits);
  }

  map->advise_all(MADV_DONTNEED);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (marlin)
    ZLOG(Weights, info, "MARLIN cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB", secs, count,
         E, out.shared.size(), cursor / 1e9);
  else
    ZLOG(Weights, info, "CPU INT{} cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB", num_bits,
         secs, count, E, out.shared.size(), cursor / 1e9);
  return out;
}

}  // namespace zelmor
