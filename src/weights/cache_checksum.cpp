/*
 * Computes XXH3 checksums for expert cache regions and stores them in a fixed-layout file beside
 * the cache. expert_checksum streams one expert's four buffers, and layer_checksum hashes the list
 * of per-expert hashes. write_checksums writes header, layers, then shared into a locked temporary
 * that is committed by rename. read_checksums maps the file back and rejects any size or header
 * field that differs from what the caller expects.
 */
#include "weights/cache_checksum.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/mapped_file.hpp"
#include "weights/cache_file_io.hpp"

namespace zelmor {
namespace {

// "ZSUM" | u32 version | u64 layers | u32 has_shared | u32 0 | u64 header | u64 layers[L] | u64 shared[L]
constexpr uint32_t kVersion = 1;
constexpr size_t kHead = 32;

}  // namespace

std::string checksum_path(const std::string& cache_path) { return cache_path + ".sum"; }

uint64_t bytes_checksum(const void* data, size_t len) { return XXH3_64bits(data, len); }

uint64_t expert_checksum(const UnifiedExpertWeights& x) {
  XXH3_state_t st;
  XXH3_64bits_reset(&st);
  // Element counts times 4 and 2 bytes, because packed buffers hold 32-bit words and scales 16-bit
  // values; reordering these updates changes every layer checksum.
  XXH3_64bits_update(&st, x.w13_packed.data(), x.w13_packed.size() * 4);
  XXH3_64bits_update(&st, x.w13_scales.data(), x.w13_scales.size() * 2);
  XXH3_64bits_update(&st, x.w2_packed.data(), x.w2_packed.size() * 4);
  XXH3_64bits_update(&st, x.w2_scales.data(), x.w2_scales.size() * 2);
  return XXH3_64bits_digest(&st);
}

uint64_t layer_checksum(std::span<const uint64_t> experts) { return XXH3_64bits(experts.data(), experts.size_bytes()); }

Result<void> write_checksums(const std::string& temp_path, const std::string& final_path, const CacheChecksums& sums) {
  // Value-initialised, so header bytes not written below stay zero. Example: 2 layers with shared
  // experts give 32 + 8*(1+2+2) = 72 bytes.
  std::vector<uint8_t> out(kHead + 8 * (1 + sums.layers.size() + sums.shared.size()));
  std::memcpy(out.data(), "ZSUM", 4);
  put_u32(out.data() + 4, kVersion);
  put_u64(out.data() + 8, sums.layers.size());
  put_u32(out.data() + 16, sums.shared.empty() ? 0 : 1);
  uint8_t* p = out.data() + kHead;
  put_u64(p, sums.header);
  p += 8;
  for (uint64_t v : sums.layers) put_u64(p, v), p += 8;
  for (uint64_t v : sums.shared) put_u64(p, v), p += 8;
  auto w = CacheFileWriter::create(temp_path);
  if (!w.ok()) return Error{w.error()};
  // Made only after create succeeds, so a failed create never unlinks the path. Declared after w,
  // so it is destroyed first and unlinks a failed temporary while the writer still holds its lock.
  TempFile temp(temp_path);
  if (auto r = w->write(out.data(), out.size()); !r.ok()) return r;
  if (auto r = w->finish(); !r.ok()) return r;
  return temp.commit(final_path);
}

Result<std::optional<CacheChecksums>> read_checksums(const std::string& path, size_t layers, bool has_shared) {
  std::error_code ec;
  MappedFile map = MappedFile::open_read_only(path, ec);
  if (ec) {
    // A missing file is an empty optional, not an error.
    if (ec.value() == ENOENT) return std::optional<CacheChecksums>{};
    return make_error("cannot read {}: {}", path, ec.message());
  }
  const uint8_t* p = map.data();
  // For example, 3 layers without shared experts need 32 + 8*4 = 64 bytes.
  const size_t want = kHead + 8 * (1 + layers + (has_shared ? layers : 0));
  if (map.size() != want || std::memcmp(p, "ZSUM", 4) != 0 || get_u32(p + 4) != kVersion ||
      get_u64(p + 8) != layers || get_u32(p + 16) != (has_shared ? 1u : 0u))
    return make_error("checksum file {} does not match the cache", path);
  CacheChecksums s;
  p += kHead;
  s.header = get_u64(p);
  p += 8;
  s.layers.resize(layers);
  for (auto& v : s.layers) v = get_u64(p), p += 8;
  if (has_shared) {
    s.shared.resize(layers);
    for (auto& v : s.shared) v = get_u64(p), p += 8;
  }
  return std::optional<CacheChecksums>{std::move(s)};
}

Result<void> rename_cache_files(const std::string& from, const std::string& to) {
  // ENOENT is tolerated so that a cache without a checksum file can still be renamed.
  if (::rename(checksum_path(from).c_str(), checksum_path(to).c_str()) != 0 && errno != ENOENT)
    return Error{errno_text(errno)};
  if (::rename(from.c_str(), to.c_str()) != 0) return Error{errno_text(errno)};
  return sync_directory(parent_dir(to));
}

}  // namespace zelmor
