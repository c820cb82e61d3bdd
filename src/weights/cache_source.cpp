/*
 * Derives a 64-bit identity for a cache's source by checksumming text built from file stamps: for
 * safetensors, each shard the index names with its size and modification time; for GGUF, the
 * file's stamp, a checksum of its directory bytes and the stamps of its other parts. A change in
 * any of these changes the id.
 */
#include "weights/cache_source.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <set>

#include "weights/cache_checksum.hpp"
#include "weights/safetensors_io/safetensors_index.hpp"

namespace zelmor {
namespace {

// size and modification time in nanoseconds; "missing" when it cannot be stat'ed.
std::string file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  // Seconds are scaled to nanoseconds and the remainder added: 5 s and 7 ns give 5000000007.
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_size), ns);
}

}  // namespace

uint64_t safetensors_source_id(const std::string& model_dir) {
  auto index = read_model_safetensors_index(model_dir);
  if (!index.ok()) return 0;
  // The set keeps each shard once, in sorted order.
  std::set<std::string> shards;
  for (const auto& [name, shard] : index->weight_map) shards.insert(shard);
  std::string text;
  for (const auto& shard : shards) text += fmt::format("{}\n{}\n", shard, file_stamp(model_dir + "/" + shard));
  return bytes_checksum(text.data(), text.size());
}

uint64_t gguf_source_id(const GgufFile& file, const std::string& path) {
  const auto dir = file.directory_bytes();
  std::string text =
      fmt::format("gguf\n{}\n{:016x}\n", file_stamp(path), bytes_checksum(dir.data(), dir.size()));
  for (const std::string& part : file.other_part_paths()) text += fmt::format("{}\n", file_stamp(part));
  return bytes_checksum(text.data(), text.size());
}

}  // namespace zelmor
