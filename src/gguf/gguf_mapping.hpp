// Read-only shared mapping of a whole GGUF file. The descriptor is closed as
// soon as the map exists; the map lives as long as its owner.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/fault.hpp"

namespace zelmor {

class GgufMapping {
 public:
  // Errors: "Failed to open GGUF file: {os error}", "Failed to mmap GGUF file: {os error}".
  static Result<GgufMapping> map(const std::string& path);

  GgufMapping(GgufMapping&& o) noexcept;
  GgufMapping& operator=(GgufMapping&& o) noexcept;
  GgufMapping(const GgufMapping&) = delete;
  GgufMapping& operator=(const GgufMapping&) = delete;
  ~GgufMapping();

  // Exactly the file's bytes (an empty file maps one page but shows none).
  std::span<const uint8_t> bytes() const { return {base_, size_}; }
  uint64_t size() const { return size_; }

 private:
  GgufMapping(const uint8_t* base, size_t map_len, size_t size) : base_(base), map_len_(map_len), size_(size) {}
  void release();

  const uint8_t* base_ = nullptr;
  size_t map_len_ = 0;
  size_t size_ = 0;
};

}  // namespace zelmor
