// Walks the metadata section of an opened GGUF file a second time, keeping
// every value. The file was validated by GgufFile::open, but the walk checks
// every read again: it must never trust a count it has not bounded.
#include "gguf/gguf_metadata.hpp"

#include <bit>
#include <cstring>

#include "gguf/reader.hpp"

namespace zelmor {
namespace {

// The GGUF header is u32 magic, u32 version, u64 tensor count and u64 key count, so the key count
// sits at offset 16.
constexpr size_t kHeaderBytes = 24;

// Arrays nest; a file could nest them deeply enough to exhaust the stack.
constexpr int kMaxDepth = 64;

// Reads one value of GGUF type `type` and returns it as JSON. `depth` counts enclosing arrays and
// grows by one for each nested array.
Result<nlohmann::json> read_value(Reader& r, uint32_t type, int depth) {
  auto u8 = [&]() -> Result<uint64_t> {
    auto v = r.read_u8();
    if (!v) return Error{v.error()};
    return uint64_t{*v};
  };
  // Builds the value from two single bytes, low byte first, so the result is little-endian on any
  // host.
  auto u16 = [&]() -> Result<uint64_t> {
    auto lo = r.read_u8();
    if (!lo) return Error{lo.error()};
    auto hi = r.read_u8();
    if (!hi) return Error{hi.error()};
    return uint64_t{*lo} | (uint64_t{*hi} << 8);
  };
  switch (type) {
    case 0: { auto v = u8(); if (!v) return Error{v.error()}; return nlohmann::json(*v); }
    // Signed types reinterpret the unsigned bits: byte 0xFF gives -1.
    case 1: { auto v = u8(); if (!v) return Error{v.error()}; return nlohmann::json(static_cast<int8_t>(*v)); }
    case 2: { auto v = u16(); if (!v) return Error{v.error()}; return nlohmann::json(*v); }
    case 3: { auto v = u16(); if (!v) return Error{v.error()}; return nlohmann::json(static_cast<int16_t>(*v)); }
    case 4: { auto v = r.read_u32(); if (!v) return Error{v.error()}; return nlohmann::json(*v); }
    case 5: { auto v = r.read_i32(); if (!v) return Error{v.error()}; return nlohmann::json(*v); }
    case 6: { auto v = r.read_f32(); if (!v) return Error{v.error()}; return nlohmann::json(*v); }
    // Any nonzero byte counts as true.
    case 7: { auto v = r.read_u8(); if (!v) return Error{v.error()}; return nlohmann::json(*v != 0); }
    case 8: { auto v = r.read_string(); if (!v) return Error{v.error()}; return nlohmann::json(std::move(*v)); }
    case 9: {
      // Checked before the array header is read. A top-level array has depth 0, so an array nested
      // 64 levels inside it fails.
      if (depth >= kMaxDepth) return make_error("GGUF metadata arrays nested deeper than {}", kMaxDepth);
      auto elem = r.read_u32();
      if (!elem) return Error{elem.error()};
      auto count = r.read_u64();
      if (!count) return Error{count.error()};
      nlohmann::json out = nlohmann::json::array();
      // Every element takes at least one byte, so the loop ends at the file's end.
      for (uint64_t i = 0; i < *count; ++i) {
        // The element type is checked only when an element is read. An empty array with an unknown
        // element type yields [] without an error.
        auto v = read_value(r, *elem, depth + 1);
        if (!v) return Error{v.error()};
        out.push_back(std::move(*v));
      }
      return out;
    }
    case 10: { auto v = r.read_u64(); if (!v) return Error{v.error()}; return nlohmann::json(*v); }
    case 11: {
      auto v = r.read_u64();
      if (!v) return Error{v.error()};
      // Type 11 reinterprets the u64 bits as i64.
      return nlohmann::json(static_cast<int64_t>(*v));
    }
    case 12: {
      auto v = r.read_u64();
      if (!v) return Error{v.error()};
      // Type 12 is an f64 stored as raw bits.
      return nlohmann::json(std::bit_cast<double>(*v));
    }
    default:
      return make_error("Unknown metadata value type: {}", type);
  }
}

}  // namespace

Result<nlohmann::json> gguf_directory_json(const GgufFile& file) {
  const std::span<const uint8_t> bytes = file.directory_bytes();
  // `directory_bytes` stops at the data section, so no read can reach tensor bytes.
  if (bytes.size() < kHeaderBytes) return Error{"GGUF file too small for header"};
  uint64_t kv_count;
  // `kv_count` is not bounded here. Each pair needs at least 12 bytes (key length and type), so a
  // huge count fails at the end of the bytes rather than looping on.
  std::memcpy(&kv_count, bytes.data() + 16, 8);
  Reader r(bytes, kHeaderBytes);
  nlohmann::json meta = nlohmann::json::object();
  for (uint64_t i = 0; i < kv_count; ++i) {
    auto key = r.read_string();
    if (!key) return Error{key.error()};
    auto type = r.read_u32();
    if (!type) return Error{type.error()};
    auto v = read_value(r, *type, 0);
    if (!v) return Error{v.error()};
    meta[*key] = std::move(*v);
  }
  nlohmann::json tensors = nlohmann::json::object();
  for (const auto& [name, info] : file.tensors()) {
    tensors[name] = {{"dims", info.dims}, {"type", std::string(ggml_type_name(info.ggml_type))}};
  }
  return nlohmann::json{{"metadata", std::move(meta)}, {"tensors", std::move(tensors)}};
}

}  // namespace zelmor
