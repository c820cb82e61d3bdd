// GGUF header, metadata and tensor directory parsing. Every count and length
// comes from the file, so nothing is sized from them up front: loops end at
// the first read past the end, which bounds work and memory by the file size.
#include "gguf/gguf_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string_view>

#include "common/log.hpp"
#include "gguf/dequant.hpp"
#include "gguf/reader.hpp"

namespace zelmor {
namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF"
// Magic, version, tensor count and key-value count: 4 + 4 + 8 + 8 bytes.
constexpr size_t kHeaderBytes = 24;
// The tensor data region starts at the next multiple of 32 after the directory.
constexpr uint64_t kDataAlignment = 32;

// Only these four keys are stored; every other value is skipped according to its type.
bool is_kept_key(std::string_view key) {
  return key == "general.name" || key == "general.architecture" || key == "general.file_type" ||
         key == "general.quantization_version";
}

// Reads a kept key's value; nothing for types that are not kept (after skipping them).
Result<std::optional<GgufMetaValue>> read_kept_value(Reader& r, uint32_t type) {
  using Out = std::optional<GgufMetaValue>;
  // Value type ids: 4 u32, 5 i32, 6 f32, 7 bool in one byte, 8 string, 10 u64. A kept key with any
  // other type, e.g. an array, is skipped and not stored.
  switch (type) {
    case 4: { auto v = r.read_u32(); if (!v) return Error{v.error()}; return Out(GgufMetaValue(*v)); }
    case 5: { auto v = r.read_i32(); if (!v) return Error{v.error()}; return Out(GgufMetaValue(*v)); }
    case 6: { auto v = r.read_f32(); if (!v) return Error{v.error()}; return Out(GgufMetaValue(*v)); }
    // Any nonzero byte reads as true.
    case 7: { auto v = r.read_u8(); if (!v) return Error{v.error()}; return Out(GgufMetaValue(*v != 0)); }
    case 8: { auto v = r.read_string(); if (!v) return Error{v.error()}; return Out(GgufMetaValue(std::move(*v))); }
    case 10: { auto v = r.read_u64(); if (!v) return Error{v.error()}; return Out(GgufMetaValue(*v)); }
    default: {
      auto s = r.skip_value(type);
      if (!s) return Error{s.error()};
      return Out(std::nullopt);
    }
  }
}

Result<GgufTensorInfo> read_tensor_info(Reader& r) {
  GgufTensorInfo info;
  auto name = r.read_string();
  if (!name) return Error{name.error()};
  info.name = std::move(*name);
  auto n_dims = r.read_u32();
  if (!n_dims) return Error{n_dims.error()};
  // Each dimension takes 8 bytes, so capping by remaining / 8 keeps a huge n_dims from reserving
  // more than the file could hold.
  info.dims.reserve(std::min<uint64_t>(*n_dims, r.remaining() / 8));
  for (uint32_t d = 0; d < *n_dims; ++d) {
    auto v = r.read_u64();
    if (!v) return Error{v.error()};
    info.dims.push_back(*v);
  }
  auto type_id = r.read_u32();
  if (!type_id) return Error{type_id.error()};
  // An unknown type id fails the whole parse, not just this tensor.
  auto type = ggml_type_from_id(*type_id);
  if (!type) return Error{type.error()};
  info.ggml_type = *type;
  auto offset = r.read_u64();
  if (!offset) return Error{offset.error()};
  info.offset = *offset;
  info.n_elements = 1;
  // With no dimensions the count stays 1; dims {4096, 32000} give 131072000.
  for (uint64_t d : info.dims) info.n_elements *= d;  // wraps, as the format's readers do
  return info;
}

std::string type_census(const std::unordered_map<std::string, GgufTensorInfo>& tensors) {
  std::map<uint32_t, uint64_t> counts;
  // Counting by numeric id keeps the map ordered by id before the sort.
  for (const auto& [name, info] : tensors) counts[static_cast<uint32_t>(info.ggml_type)]++;
  std::vector<std::pair<GgmlType, uint64_t>> rows;
  for (const auto& [id, n] : counts) rows.emplace_back(static_cast<GgmlType>(id), n);
  // Most frequent type first; the stable sort keeps ties in ascending id order, giving e.g.
  // "Q4_K=200, F32=65".
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}={}", rows[i].first, rows[i].second);
  }
  return out;
}

}  // namespace

Result<GgufFile> GgufFile::open(const std::string& path) {
  auto first = open_one(path);
  if (!first) return first;
  // "<name>-00001-of-00003.gguf": the data of a split model continues in the other parts.
  static const std::regex split(R"((.*-)00001(-of-(\d{5})\.gguf))", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(path, m, split)) return first;
  // Five digits, so count is at most 99999; a count of 0 or 1 adds no parts.
  const uint32_t count = static_cast<uint32_t>(std::stoul(m[3].str()));
  for (uint32_t k = 2; k <= count; ++k) {
    // Example: "m-00001-of-00003.gguf" gives "m-00002-of-00003.gguf", then
    // "m-00003-of-00003.gguf".
    const std::string part_path = fmt::format("{}{:05d}{}", m[1].str(), k, m[2].str());
    auto part = open_one(part_path);
    // Any part that fails to open fails the whole model, and the parts already added are discarded
    // together with first.
    if (!part) return make_error("GGUF split part {} of {} ({}): {}", k, count, part_path, part.error());
    if (auto added = first->add_part(std::move(*part), part_path); !added) return Error{added.error()};
  }
  if (count > 1) ZLOG(Gguf, info, "GGUF split model: {} parts, {} tensors", count, first->tensors_.size());
  return first;
}

Result<void> GgufFile::add_part(GgufFile part, const std::string& path) {
  // Parts are numbered from 1; 0 stands for the first file, and tensor_data finds part k at
  // other_parts_[k - 1].
  const uint32_t index = static_cast<uint32_t>(other_parts_.size() + 1);
  // Names are taken in the part's file order; each entry is moved out of the part's map, so a
  // repeated name finds nothing the second time and is skipped.
  for (const std::string& name : part.tensor_names_) {
    auto it = part.tensors_.find(name);
    if (it == part.tensors_.end()) continue;  // a duplicate name within the part, already moved
    GgufTensorInfo info = std::move(it->second);
    part.tensors_.erase(it);
    info.part = index;
    tensor_names_.push_back(name);
    // A name already present from an earlier file is overwritten, so the latest part wins in
    // tensors_.
    tensors_.insert_or_assign(name, std::move(info));
  }
  // Only the part's mapping and data offset are kept; its metadata is dropped.
  other_parts_.push_back(Part{std::move(part.map_), part.data_offset_});
  other_part_paths_.push_back(path);
  return {};
}

Result<GgufFile> GgufFile::open_one(const std::string& path) {
  std::error_code ec;
  MappedFile mapped = MappedFile::open_read_only(path, ec);
  if (ec) return make_error("Failed to open GGUF file: {}", ec.message());
  GgufFile file(std::move(mapped));
  const std::span<const uint8_t> bytes = file.map_.bytes();

  // The size check comes before the fixed-offset header reads below.
  if (bytes.size() < kHeaderBytes) return Error{"GGUF file too small for header"};
  uint32_t magic, version;
  uint64_t tensor_count, kv_count;
  std::memcpy(&magic, bytes.data(), 4);
  std::memcpy(&version, bytes.data() + 4, 4);
  std::memcpy(&tensor_count, bytes.data() + 8, 8);
  std::memcpy(&kv_count, bytes.data() + 16, 8);
  if (magic != kMagic) return make_error("Bad GGUF magic: 0x{:08x} (expected 0x{:08x})", magic, kMagic);
  if (version != 2 && version != 3) return make_error("Unsupported GGUF version: {} (supported: 2-3)", version);
  ZLOG(Gguf, info, "GGUF v{}: {} tensors, {} metadata KV pairs, {:.1f} GB", version, tensor_count, kv_count,
       static_cast<double>(bytes.size()) / 1e9);

  // Parsing continues right after the 24-byte header.
  Reader r(bytes, kHeaderBytes);
  // Counting from 1 lets the progress message appear after every 100th entry.
  for (uint64_t i = 1; i <= kv_count; ++i) {
    auto key = r.read_string();
    if (!key) return Error{key.error()};
    auto type = r.read_u32();
    if (!type) return Error{type.error()};
    if (is_kept_key(*key)) {
      auto v = read_kept_value(r, *type);
      if (!v) return Error{v.error()};
      // A repeated kept key overwrites the earlier value.
      if (v->has_value()) file.metadata_.insert_or_assign(std::move(*key), std::move(**v));
    } else if (auto s = r.skip_value(*type); !s) {
      return Error{s.error()};
    }
    if (i % 100 == 0) ZLOG(Gguf, debug, "Parsed {}/{} metadata entries", i, kv_count);
  }

  for (uint64_t i = 0; i < tensor_count; ++i) {
    auto info = read_tensor_info(r);
    if (!info) return Error{info.error()};
    // Names keep file order, repeats included, while the map keeps the last entry for each name.
    file.tensor_names_.push_back(info->name);
    std::string key = info->name;
    file.tensors_.insert_or_assign(std::move(key), std::move(*info));
  }

  const uint64_t pos = r.pos();
  // Rounds up to a multiple of 32: a directory ending at 1000 puts the data at 1024, and one
  // ending at 1024 stays there.
  file.data_offset_ = (pos + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
  ZLOG(Gguf, info, "GGUF parsed: {} tensors, data starts at offset {} ({:.1f} MB header+metadata)", file.tensors_.size(),
       file.data_offset_, static_cast<double>(file.data_offset_) / 1e6);
  ZLOG(Gguf, info, "GGUF tensor types: {}", type_census(file.tensors_));
  return file;
}

Result<std::span<const uint8_t>> GgufFile::tensor_data(const GgufTensorInfo& info) const {
  const uint64_t be = ggml_block_elems(info.ggml_type);
  const uint64_t bb = ggml_block_bytes(info.ggml_type);
  // 128-bit: offsets and element counts come from the file and may be anything.
  using u128 = unsigned __int128;
  // Rounds up, so a partial last block is counted: Q4_0 with 70 elements spans 3 blocks, 54 bytes,
  // although dequantization decodes only the first 2.
  const u128 blocks = info.n_elements / be + (info.n_elements % be != 0 ? 1 : 0);
  // Part 0 is this file; any larger index must name a part added by add_part.
  if (info.part > other_parts_.size()) return make_error("Tensor '{}' names a missing part {}", info.name, info.part);
  const MappedFile& map = info.part == 0 ? map_ : other_parts_[info.part - 1].map;
  const uint64_t data_offset = info.part == 0 ? data_offset_ : other_parts_[info.part - 1].data_offset;
  // Both terms are 64-bit values, so the 128-bit sum and end cannot wrap.
  const u128 start = static_cast<u128>(data_offset) + info.offset;
  const u128 end = start + blocks * bb;
  const uint64_t size = map.size();
  // Once end is within the file size, both casts to size_t keep their values and the subspan lies
  // inside the mapping.
  if (end > size) return make_error("Tensor '{}' data [{}..{}) exceeds file size {}", info.name, start, end, size);
  return map.bytes().subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

Result<std::vector<float>> GgufFile::dequantize_tensor(const GgufTensorInfo& info) const {
  auto data = tensor_data(info);
  if (!data) return Error{data.error()};
  // The element count, not the byte length, drives the decode; values after the last whole block
  // stay 0.
  return dequantize_raw_data(info.ggml_type, *data, info.n_elements);
}

std::optional<std::array<std::string, 3>> GgufFile::find_shared_expert_tensors(uint64_t layer) const {
  std::string gate = fmt::format("blk.{}.ffn_gate_shexp.weight", layer);
  // Only the gate name is looked up; the up and down names are returned without checking that they
  // exist.
  if (!tensors_.contains(gate)) return std::nullopt;
  return std::array<std::string, 3>{std::move(gate), fmt::format("blk.{}.ffn_up_shexp.weight", layer),
                                    fmt::format("blk.{}.ffn_down_shexp.weight", layer)};
}

}  // namespace zelmor
