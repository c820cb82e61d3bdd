// Shard opening and tensor views. The header and every offset come from an
// outside file, so each is checked before any byte behind it is touched.
#include "weights/safetensors_io/mmap_safetensors.hpp"

#include <sys/mman.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>

#include "common/json_excerpt.hpp"
#include "common/log.hpp"

namespace zelmor {
namespace {

using nlohmann::json;

// Accepts a non-negative JSON integer whether the reader stored it as unsigned or signed. Floats,
// negatives and non-numbers give nullopt, so a dimension written as 3.0 or -1 is rejected.
std::optional<size_t> as_size(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<size_t>(v.get<int64_t>());
  return std::nullopt;
}

// One header entry, object form {"dtype", "shape", "data_offsets"} or the
// array form [dtype, shape, data_offsets]. Returns an error text or nothing.
std::optional<std::string> parse_tensor_info(const std::string& name, const json& entry, TensorInfo& out) {
  // These point into `entry` and are used only while it is alive, inside this call.
  const json *dtype, *shape, *offsets;
  if (entry.is_object()) {
    auto d = entry.find("dtype"), s = entry.find("shape"), o = entry.find("data_offsets");
    if (d == entry.end()) return fmt::format("tensor '{}': missing field `dtype`", name);
    if (s == entry.end()) return fmt::format("tensor '{}': missing field `shape`", name);
    if (o == entry.end()) return fmt::format("tensor '{}': missing field `data_offsets`", name);
    dtype = &*d, shape = &*s, offsets = &*o;
  } else if (entry.is_array()) {
    if (entry.size() != 3) return fmt::format("tensor '{}': expected 3 elements, got {}", name, entry.size());
    dtype = &entry[0], shape = &entry[1], offsets = &entry[2];
  } else {
    return fmt::format("tensor '{}': entry is neither an object nor an array", name);
  }

  if (!dtype->is_string()) return fmt::format("tensor '{}': dtype is not a string", name);
  auto d = dtype_from_name(dtype->get_ref<const std::string&>());
  if (!d) return fmt::format("tensor '{}': unknown dtype {}", name, dtype->get_ref<const std::string&>());
  out.dtype = *d;

  if (!shape->is_array()) return fmt::format("tensor '{}': shape is not an array", name);
  // Cleared so that a reused TensorInfo does not keep dimensions from an earlier entry.
  out.shape.clear();
  out.shape.reserve(shape->size());
  for (const json& dim : *shape) {
    auto v = as_size(dim);
    if (!v) return fmt::format("tensor '{}': shape holds {}, not an unsigned integer", name, json_excerpt(dim));
    out.shape.push_back(*v);
  }

  if (!offsets->is_array() || offsets->size() != 2)
    return fmt::format("tensor '{}': data_offsets is not a pair", name);
  auto start = as_size((*offsets)[0]), end = as_size((*offsets)[1]);
  if (!start || !end) return fmt::format("tensor '{}': data_offsets are not unsigned integers", name);
  // The offsets are stored as written. Their order and their bounds are checked only later, by
  // byte_range, on each read.
  out.data_start = *start;
  out.data_end = *end;
  return std::nullopt;
}

SafetensorsError error(SafetensorsError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }

}  // namespace

// The order of steps matters: the length prefix is checked against the mapped size before any
// header byte is read, and all entries are parsed before any data is reached.
SafetensorsResult<MmapSafetensors> MmapSafetensors::open(const std::string& path) {
  using Kind = SafetensorsError::Kind;
  std::error_code ec;
  MmapSafetensors st;
  st.map_ = MappedFile::open_read_only(path, ec);
  if (ec) return error(Kind::Io, ec.message());

  const size_t size = st.map_.size();
  // Fewer than 8 bytes cannot hold the u64 length prefix.
  if (size < 8) return error(Kind::FileTooSmall, "");
  uint64_t n;
  std::memcpy(&n, st.map_.data(), 8);  // little-endian on every supported target
  // Comparing n with size - 8 cannot wrap around, where 8 + n could: with a 100-byte file, n = 92
  // passes and n = 93 fails.
  if (n > size - 8) return error(Kind::FileTooSmall, "");  // also catches 8 + N overflowing
  st.data_start_ = 8 + static_cast<size_t>(n);

  json header;
  try {
    const char* h = reinterpret_cast<const char*>(st.map_.data() + 8);
    header = json::parse(h, h + n);
  } catch (const json::exception& e) {
    // The reader's text may quote a long token from the file.
    std::string what = e.what();
    // The JSON reader's text is cut to 200 characters so that a huge token cannot flood the error.
    if (what.size() > 200) what = what.substr(0, 200) + "...";
    return error(Kind::HeaderParse, std::move(what));
  }
  if (!header.is_object()) return error(Kind::HeaderParse, "header is not a JSON object");
  for (auto it = header.begin(); it != header.end(); ++it) {
    // The __metadata__ entry is skipped and never becomes a tensor.
    if (it.key() == "__metadata__") continue;
    TensorInfo info;
    // The first malformed entry fails the whole open, so no partly parsed shard is ever returned.
    if (auto err = parse_tensor_info(it.key(), it.value(), info)) return error(Kind::HeaderParse, *err);
    st.tensors_.emplace(it.key(), std::move(info));
  }

  // Hints sequential read-ahead for the whole file.
  st.map_.advise_all(MADV_SEQUENTIAL);
  ZLOG(WeightsSafetensors, info, "Opened {} — {} tensors, {:.1f} MB data", path, st.tensors_.size(),
       static_cast<double>(size - st.data_start_) / 1048576.0);
  return st;
}

const TensorInfo* MmapSafetensors::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

SafetensorsResult<std::pair<size_t, size_t>> MmapSafetensors::byte_range(std::string_view name,
                                                                         const TensorInfo& info) const {
  // data_start_ <= file size holds since open; compare without adding.
  const size_t region = map_.size() - data_start_;
  // With a 1000-byte data region, offsets [600, 1000) pass, while [600, 1001) and [700, 600) fail.
  // The pair returned is the absolute file offset and the length in bytes.
  if (info.data_end < info.data_start || info.data_end > region)
    return error(SafetensorsError::Kind::DataOffsetOutOfBounds, std::string(name));
  return std::pair<size_t, size_t>{data_start_ + info.data_start, info.data_end - info.data_start};
}

SafetensorsResult<std::span<const uint8_t>> MmapSafetensors::tensor_data(std::string_view name) const {
  const TensorInfo* info = find(name);
  if (!info) return error(SafetensorsError::Kind::TensorNotFound, std::string(name));
  auto range = byte_range(name, *info);
  if (!range.ok()) return range.error();
  return std::span<const uint8_t>(map_.data() + range->first, range->second);
}

SafetensorsResult<MmapSafetensors::RawView> MmapSafetensors::typed_view(std::string_view name,
                                                                        size_t elem_size) const {
  const TensorInfo* info = find(name);
  if (!info) return error(SafetensorsError::Kind::TensorNotFound, std::string(name));
  auto range = byte_range(name, *info);
  if (!range.ok()) return range.error();
  const size_t dsize = dtype_size(info->dtype);
  // A size mismatch here aborts through fail() rather than returning an error value.
  // load_typed_tensor checks the dtype first, so that a mismatch coming from the file becomes an
  // error instead.
  if (dsize != elem_size) fail(type_size_mismatch_message(elem_size, info->dtype));

  // The shape must fit inside the byte range, and the elements must be
  // aligned for their type; a header that claims otherwise is not trusted.
  const auto out_of_bounds = error(SafetensorsError::Kind::DataOffsetOutOfBounds, std::string(name));
  size_t count = 1;
  for (size_t dim : info->shape) {
    // Guards the product against overflow. A zero dimension makes count 0 and skips the test, and
    // an empty shape leaves count at 1, a scalar.
    if (dim != 0 && count > SIZE_MAX / dim) return out_of_bounds;
    count *= dim;
  }
  // Division avoids overflow: 10 four-byte elements need a range of at least 40 bytes. A range
  // larger than the shape needs is still accepted.
  if (count > range->second / elem_size) return out_of_bounds;
  // Alignment is tested on the file offset: an I32 tensor starting at file offset 1026 is
  // rejected.
  if (range->first % elem_size != 0) return out_of_bounds;
  return RawView{map_.data() + range->first, count};
}

void MmapSafetensors::prefetch_tensor(std::string_view name) const {
  const TensorInfo* info = find(name);
  if (!info) return;
  auto range = byte_range(name, *info);
  // Tensors with a bad range or zero length are skipped silently.
  if (!range.ok() || range->second == 0) return;
  map_.advise(range->first, range->second, MADV_WILLNEED);
}

// Later reads fault the dropped pages back in from the file.
void MmapSafetensors::evict_page_cache() const { map_.advise_all(MADV_DONTNEED); }

}  // namespace zelmor
