// An opened GGUF file (versions 2 and 3): the kept metadata, the tensor
// directory and views of tensor bytes in the read-only map. Immutable after
// `open`, so views and dequantization may be taken from several threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/fault.hpp"
#include "gguf/ggml_type.hpp"
#include "common/mapped_file.hpp"

namespace zelmor {

// One kept metadata value: U32, I32, F32, U64, Bool or String, in that order.
using GgufMetaValue = std::variant<uint32_t, int32_t, float, uint64_t, bool, std::string>;

struct GgufTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // GGUF order: dims[0] is the contiguous one
  GgmlType ggml_type = GgmlType::F32;
  uint64_t offset = 0;      // relative to the data section
  uint64_t n_elements = 1;  // product of dims, wrapping
  uint32_t part = 0;        // the file of a split model that holds the data (0: the first)
};

class GgufFile {
 public:
  // A path named "<name>-00001-of-0000N.gguf" (N > 1) opens the N parts of a
  // split model as one file: metadata from the first, tensors from all.
  static Result<GgufFile> open(const std::string& path);

  const std::vector<std::string>& tensor_names() const { return tensor_names_; }
  const std::unordered_map<std::string, GgufTensorInfo>& tensors() const { return tensors_; }
  const std::unordered_map<std::string, GgufMetaValue>& metadata() const { return metadata_; }
  uint64_t data_offset() const { return data_offset_; }
  uint64_t file_size() const { return map_.size(); }
  // The parts after the first of a split model (empty for a single file).
  const std::vector<std::string>& other_part_paths() const { return other_part_paths_; }
  // The file before its data section: header, metadata and tensor directory.
  std::span<const uint8_t> directory_bytes() const {
    return map_.bytes().first(static_cast<size_t>(std::min<uint64_t>(data_offset_, map_.size())));
  }

  // The tensor's bytes inside the map, whole blocks: [data_offset + offset, +ceil(n/B)*S).
  Result<std::span<const uint8_t>> tensor_data(const GgufTensorInfo& info) const;
  Result<std::vector<float>> dequantize_tensor(const GgufTensorInfo& info) const;

  // gate, up, down names of layer `layer`'s shared expert when its gate tensor exists.
  std::optional<std::array<std::string, 3>> find_shared_expert_tensors(uint64_t layer) const;

 private:
  explicit GgufFile(MappedFile map) : map_(std::move(map)) {}
  static Result<GgufFile> open_one(const std::string& path);
  Result<void> add_part(GgufFile part, const std::string& path);

  struct Part {
    MappedFile map;
    uint64_t data_offset = 0;
  };

  MappedFile map_;
  std::vector<Part> other_parts_;  // part k + 1 of a split model at index k
  std::vector<std::string> other_part_paths_;
  std::vector<std::string> tensor_names_;
  std::unordered_map<std::string, GgufTensorInfo> tensors_;
  std::unordered_map<std::string, GgufMetaValue> metadata_;
  uint64_t data_offset_ = 0;
};

}  // namespace zelmor
