// One safetensors shard, memory-mapped. Tensors are never copied: readers get
// views into the map, each checked against the file before it is handed out.
// An open shard is immutable and may be read from many threads at once.
//
// File layout (little-endian): u64 N | N bytes of JSON header | data region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/mapped_file.hpp"
#include "weights/safetensors_io/dtype.hpp"
#include "weights/safetensors_io/safetensors_error.hpp"

namespace zelmor {

struct TensorInfo {
  Dtype dtype = Dtype::U8;
  std::vector<size_t> shape;  // outermost first
  // Byte range [start, end) relative to the data region; unchecked until read.
  size_t data_start = 0;
  size_t data_end = 0;
};

class MmapSafetensors {
 public:
  using TensorMap = std::map<std::string, TensorInfo, std::less<>>;

  // Maps the file and parses its header; offsets are checked when read.
  static SafetensorsResult<MmapSafetensors> open(const std::string& path);

  const TensorMap& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view name) const;
  size_t file_size() const { return map_.size(); }
  size_t data_start() const { return data_start_; }  // 8 + N

  // The raw bytes of a tensor, any dtype.
  SafetensorsResult<std::span<const uint8_t>> tensor_data(std::string_view name) const;

  // The tensor as elements of T (2 bytes: I16/F16/BF16; 4 bytes: I32/F32).
  // The element count is the product of the shape (1 for []). A dtype of
  // another size is a precondition failure ("Type size mismatch: ...").
  template <typename T>
  SafetensorsResult<std::span<const T>> tensor_as_slice(std::string_view name) const {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "typed views exist for 2- and 4-byte elements");
    static_assert(std::is_trivially_copyable_v<T>);
    auto r = typed_view(name, sizeof(T));
    if (!r.ok()) return r.error();
    const auto& [ptr, count] = *r;
    return std::span<const T>(reinterpret_cast<const T*>(ptr), count);
  }

  // Read-ahead hint for one tensor's pages; unknown names and failures are ignored.
  void prefetch_tensor(std::string_view name) const;
  // Drops the whole shard's pages; failures are ignored.
  void evict_page_cache() const;

 private:
  struct RawView {
    const uint8_t* ptr;
    size_t count;
  };
  SafetensorsResult<RawView> typed_view(std::string_view name, size_t elem_size) const;
  // Checked byte range of a tensor inside the file: [file offset, length).
  SafetensorsResult<std::pair<size_t, size_t>> byte_range(std::string_view name, const TensorInfo& info) const;

  MappedFile map_;
  size_t data_start_ = 0;
  TensorMap tensors_;
};

}  // namespace zelmor
