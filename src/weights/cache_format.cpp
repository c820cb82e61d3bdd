/*
 * Writes, reads and sizes the fixed header of the expert cache files and checks it against what a
 * loader expects. encode_cache_header stamps the magic, the kind's version from
 * cache_format_version and the kind byte. decode_cache_header refuses a file on size, magic,
 * version or kind before it reads any field from the same offsets. cache_file_size builds the
 * expected length from cache_record_sizes with overflow-checked arithmetic. compare_cache_header
 * then reports the first field that differs.
 */
#include "weights/cache_format.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "weights/cache_file_io.hpp"
#include "weights/marlin/marlin_repack.hpp"

namespace zelmor {
namespace {
// Keeps every per-record product far from 2^64.
constexpr uint64_t kMaxDim = uint64_t{1} << 31;
}  // namespace

// decode_cache_header requires the exact version, so raising a number here makes every older file
// of that kind fail to load.
uint32_t cache_format_version(CacheKind kind) {
  switch (kind) {
    case CacheKind::Cpu:
      return 6;
    case CacheKind::Marlin:
      return 5;
    case CacheKind::GgufCpu:
      return 7;  // 7: Q4_0 / Q8_0 blocks keep their codes and scales at group 32
    case CacheKind::DecodeWeights:
      return 1;
  }
  // Reached only for a kind value outside the enumerators.
  return 0;
}

const char* cache_kind_name(CacheKind kind) {
  switch (kind) {
    case CacheKind::Cpu:
      return "CPU";
    case CacheKind::Marlin:
      return "Marlin";
    case CacheKind::GgufCpu:
      return "GGUF CPU";
    case CacheKind::DecodeWeights:
      return "decode weights";
  }
  return "?";
}

std::array<uint8_t, kCacheHeaderBytes> encode_cache_header(CacheKind kind, const CacheHeader& h) {
  // The braces zero the array, which is what leaves bytes 80 to 127 zero.
  std::array<uint8_t, kCacheHeaderBytes> b{};
  std::memcpy(b.data(), "ZELM", 4);
  put_u32(b.data() + 4, cache_format_version(kind));
  put_u64(b.data() + 8, h.hidden);
  put_u64(b.data() + 16, h.inter);
  put_u64(b.data() + 24, h.experts);
  put_u64(b.data() + 32, h.layers);
  put_u64(b.data() + 40, h.group_size);
  put_u64(b.data() + 48, h.config_hash);
  // The field is four bytes wide, so the width is clamped rather than truncated.
  put_u32(b.data() + 56, static_cast<uint32_t>(std::min<uint64_t>(h.shared_inter, UINT32_MAX)));
  b[60] = h.w13_bits;
  b[61] = h.w2_bits;
  b[62] = h.gated ? 1 : 0;
  // The kind byte separates kinds even where the version alone would not, for example a
  // decode-weights file (1) against any expert cache.
  b[63] = static_cast<uint8_t>(kind);
  put_u64(b.data() + 64, h.source_id);
  put_u64(b.data() + 72, h.settings);
  return b;
}

Result<CacheHeader> decode_cache_header(CacheKind kind, const uint8_t* p, uint64_t size) {
  const char* name = cache_kind_name(kind);
  // The size is checked before the magic is compared, so no byte past `size` is read.
  if (size < kCacheHeaderBytes) return make_error("{} cache too small for header", name);
  if (std::memcmp(p, "ZELM", 4) != 0) return make_error("Bad magic in {} cache", name);
  const uint32_t version = get_u32(p + 4);
  if (version != cache_format_version(kind))
    return make_error("Cache version {}, expected {} ({})", version, cache_format_version(kind), name);
  if (p[63] != static_cast<uint8_t>(kind)) return make_error("{} cache: the file is a cache of another kind", name);
  CacheHeader h;
  h.hidden = get_u64(p + 8);
  h.inter = get_u64(p + 16);
  h.experts = get_u64(p + 24);
  h.layers = get_u64(p + 32);
  h.group_size = get_u64(p + 40);
  h.config_hash = get_u64(p + 48);
  h.shared_inter = get_u32(p + 56);
  h.w13_bits = p[60];
  h.w2_bits = p[61];
  // Any nonzero byte reads as gated.
  h.gated = p[62] != 0;
  h.source_id = get_u64(p + 64);
  h.settings = get_u64(p + 72);
  return h;
}

// Marlin sizes a whole record at w13_bits. The other kinds take the w13 halves from a call at
// w13_bits and the w2 halves from a call at w2_bits, so mixed widths such as 4 and 8 size each
// part correctly.
ExpertByteSizes cache_record_sizes(CacheKind kind, const CacheHeader& h, uint64_t inter) {
  if (kind == CacheKind::Marlin) return marlin_expert_byte_sizes(h.hidden, inter, h.group_size, h.w13_bits);
  const ExpertByteSizes a = cpu_expert_byte_sizes(h.hidden, inter, h.group_size, h.w13_bits);
  const ExpertByteSizes b = cpu_expert_byte_sizes(h.hidden, inter, h.group_size, h.w2_bits);
  return {a.w13_packed, a.w13_scales, b.w2_packed, b.w2_scales};
}

std::optional<uint64_t> cache_file_size(CacheKind kind, const CacheHeader& h) {
  // A zero group size and any width at or above kMaxDim are refused up front. Experts and layers
  // are not bounded here; only mul_ok catches their overflow.
  if (h.group_size == 0 || h.hidden >= kMaxDim || h.inter >= kMaxDim || h.shared_inter >= kMaxDim)
    return std::nullopt;
  uint64_t le = 0, body = 0, total = 0;
  // Example: 2 layers and 4 experts with records of P bytes give 128 + 8P. Shared blocks of S
  // bytes add 2S, and a gate section is added on top when gated.
  if (!mul_ok(h.layers, h.experts, le) || !mul_ok(le, cache_record_sizes(kind, h, h.inter).total(), body) ||
      !add_ok(kCacheHeaderBytes, body, total))
    return std::nullopt;
  if (h.shared_inter > 0) {
    uint64_t shared = 0;
    if (!mul_ok(h.layers, cache_record_sizes(kind, h, h.shared_inter).total(), shared) ||
        !add_ok(total, shared, total))
      return std::nullopt;
    // The gate section is counted only inside the shared branch, so gated with no shared width
    // adds nothing.
    if (h.gated && !add_ok(total, shared_gate_section_bytes(h.hidden, h.layers), total)) return std::nullopt;
  }
  return total;
}

Result<void> compare_cache_header(CacheKind kind, const CacheHeader& f, const CacheHeader& w, bool file_widths) {
  const char* name = cache_kind_name(kind);
  // Checks run in the order dimensions, config hash, source, settings, shared expert, widths, and
  // the first difference is returned.
  if (f.hidden != w.hidden || f.inter != w.inter || f.experts != w.experts || f.layers != w.layers ||
      f.group_size != w.group_size)
    return make_error("{} cache header mismatch: file has {}h/{}m/{}e/{}L/g{}, expected {}h/{}m/{}e/{}L/g{}", name,
                      f.hidden, f.inter, f.experts, f.layers, f.group_size, w.hidden, w.inter, w.experts, w.layers,
                      w.group_size);
  if (f.config_hash != w.config_hash) return make_error("Config hash mismatch in {} cache", name);
  if (f.source_id != w.source_id)
    return make_error("{} cache was built from other weights (source identity {:016x}, now {:016x})", name,
                      f.source_id, w.source_id);
  if (f.settings != w.settings)
    return make_error("{} cache was built with other settings ({:016x}, now {:016x})", name, f.settings, w.settings);
  if (f.shared_inter != w.shared_inter || f.gated != w.gated)
    return make_error("Shared expert mismatch: cache={}{}, config={}{}", f.shared_inter, f.gated ? " gated" : "",
                      w.shared_inter, w.gated ? " gated" : "");
  if (file_widths) {
    // When the widths come from the file, only the values 4 and 8 are accepted.
    if (f.w13_bits != 4 && f.w13_bits != 8) return make_error("Invalid w13_bits in cache: {}", f.w13_bits);
    if (f.w2_bits != 4 && f.w2_bits != 8) return make_error("Invalid w2_bits in cache: {}", f.w2_bits);
  } else if (f.w13_bits != w.w13_bits || f.w2_bits != w.w2_bits) {
    auto widths = [](const CacheHeader& h) {
      // Equal widths print as "INT4"; 4 and 8 print as "INT4/INT8".
      return h.w13_bits == h.w2_bits ? fmt::format("INT{}", h.w13_bits)
                                     : fmt::format("INT{}/INT{}", h.w13_bits, h.w2_bits);
    };
    return make_error("{} cache num_bits mismatch: cache={}, expected {}", name, widths(f), widths(w));
  }
  return {};
}

}  // namespace zelmor
