// Writes small safetensors files byte by byte, for cases the Python writer
// cannot produce (wrong dtypes, short tensors) and for quick fixtures.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace zelmor::testing {

class ShardBuilder {
 public:
  ShardBuilder& add(const std::string& name, const std::string& dtype, std::vector<size_t> shape,
                    const std::string& bytes) {
    header_[name] = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {data_.size(), data_.size() + bytes.size()}}};
    data_ += bytes;
    // Keep every tensor 8-byte aligned, as real writers do.
    data_.resize((data_.size() + 7) / 8 * 8, '\0');
    return *this;
  }
  template <typename T>
  ShardBuilder& add_values(const std::string& name, const std::string& dtype, std::vector<size_t> shape,
                           const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return add(name, dtype, std::move(shape), bytes);
  }
  void write(const std::filesystem::path& path) const {
    std::string h = header_.empty() ? std::string("{}") : header_.dump();
    h.resize((h.size() + 7) / 8 * 8, ' ');
    std::string out(8, '\0');
    const uint64_t n = h.size();
    std::memcpy(out.data(), &n, 8);
    write_file(path, out + h + data_);
  }

 private:
  nlohmann::json header_ = nlohmann::json::object();
  std::string data_;
};

}  // namespace zelmor::testing
