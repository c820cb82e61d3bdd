// Parsing model.safetensors.index.json; only "weight_map" is read.
#include "weights/safetensors_io/safetensors_index.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <system_error>

#include "common/mapped_file.hpp"
#include "weights/safetensors_io/mmap_safetensors.hpp"

namespace zelmor {

using nlohmann::json;

bool shard_name_inside(std::string_view name) {
  // Shards are opened relative to the model directory: no absolute path, no
  // ".." step out of it (symbolic links inside it, as hub caches use, are fine).
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  // Splits on '/' and rejects any component equal to "..". Looping while start <= size also visits
  // a trailing empty component, so "a/../b" is rejected, while "a/..b" and "dir/" pass.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<SafetensorsIndex> SafetensorsIndex::from_json(const json& root) {
  // Any bad entry fails the whole index. Each value must be a string naming a shard that stays
  // inside the model directory.
  if (!root.is_object()) return make_error("index is not a JSON object");
  auto wm = root.find("weight_map");
  if (wm == root.end()) return make_error("missing field `weight_map`");
  if (!wm->is_object()) return make_error("`weight_map` is not an object");
  SafetensorsIndex index;
  for (auto it = wm->begin(); it != wm->end(); ++it) {
    if (!it.value().is_string()) return make_error("`weight_map` entry '{}' is not a string", it.key());
    std::string shard = it.value().get<std::string>();
    if (!shard_name_inside(shard)) return make_error("index names a shard outside the model directory: {}", shard);
    index.weight_map.emplace(it.key(), std::move(shard));
  }
  return index;
}

Result<SafetensorsIndex> read_safetensors_index(const std::string& path) {
  std::error_code ec;
  MappedFile file = MappedFile::open_read_only(path, ec);
  if (ec) return make_error("Failed to read safetensors index: {}", ec.message());
  json root;
  try {
    const char* p = reinterpret_cast<const char*>(file.data());
    root = json::parse(p, p + file.size());
  } catch (const json::exception& e) {
    return make_error("Failed to parse safetensors index: {}", e.what());
  }
  auto index = SafetensorsIndex::from_json(root);
  // from_json's message gets the same prefix as a JSON syntax error, so both kinds of parse
  // failure read alike.
  if (!index.ok()) return make_error("Failed to parse safetensors index: {}", index.error());
  return index;
}

namespace {
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

Result<SafetensorsIndex> read_model_safetensors_index(const std::string& model_dir) {
  const std::string index_path = model_dir + "/model.safetensors.index.json";
  const std::string single = model_dir + "/model.safetensors";
  // The index file is tried when it exists, and also when neither file exists, so the error can
  // name both. An index that exists but fails to read or parse is returned with its own error.
  if (file_exists(index_path) || !file_exists(single)) {
    auto index = read_safetensors_index(index_path);
    if (!index.ok() && !file_exists(index_path))
      return make_error("{} (no {} and no {})", index.error(), index_path, single);
    return index;
  }
  // For a single-file model, the shard is opened only to list its tensor names, and each name is
  // mapped to model.safetensors.
  auto st = MmapSafetensors::open(single);
  if (!st.ok()) return make_error("Failed to read safetensors index: {}: {}", single, st.error().message());
  SafetensorsIndex index;
  for (const auto& [name, info] : st->tensors()) index.weight_map.emplace(name, "model.safetensors");
  return index;
}

}  // namespace zelmor
