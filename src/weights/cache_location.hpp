// Where a model's expert caches live. By default inside the model directory
// (`<model_dir>/.zelmor_cache`). A cache root chosen by the host (the `cache_dir`
// keyword of load, else ZELMOR_CACHE_DIR) holds one folder per model instead,
// `<root>/<key>-<model directory name>` with a key of the config hash and the
// model's path, so models never share files and an edited config.json gets a
// fresh folder. A model directory that cannot be
// written (a shared model store, a read-only mount) falls back to the user's
// cache root, $XDG_CACHE_HOME/zelmor (default ~/.cache/zelmor), the same way,
// unless caches were already built into it (then they are mapped from there).
// File names, formats and validation inside the folder do not depend on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/fault.hpp"

namespace zelmor {

// The machine-facing inputs of the choice, replaceable in tests.
struct CacheEnv {
  std::optional<std::string> zelmor_cache_dir;  // ZELMOR_CACHE_DIR
  std::optional<std::string> xdg_cache_home;    // XDG_CACHE_HOME
  std::optional<std::string> home;              // HOME
  std::function<bool(const std::string&)> writable;
  std::function<bool(const std::string&)> holds_caches;  // a folder with expert cache files in it

  static CacheEnv from_process();
};

// `<model_dir>/.zelmor_cache`.
std::string model_cache_dir(const std::string& model_dir);

// `<16 hex digits>-<last component of model_dir>`: the digits are the
// FNV-1a 64 of the config hash (8 bytes, little-endian) followed by the
// model directory's absolute, normalised path.
std::string cache_folder_name(const std::string& model_dir, uint64_t config_hash);

// The user's cache root: $XDG_CACHE_HOME/zelmor (an absolute XDG_CACHE_HOME
// only), else $HOME/.cache/zelmor; none without either.
std::optional<std::string> user_cache_root(const CacheEnv& env);

// The directory for this model's caches. `cache_root` is the host's explicit
// choice (it wins over the environment). Logs one info line when it falls back
// because the model directory is not writable.
Result<std::string> resolve_cache_dir(const std::string& model_dir, uint64_t config_hash,
                                      const std::optional<std::string>& cache_root, const CacheEnv& env);

// When `dir` is a read-only model directory's own cache folder, chosen only
// because caches were built into it: the folder the load falls back to when
// those caches do not load and cannot be rebuilt there. Otherwise none.
std::optional<std::string> read_only_fallback_dir(const std::string& model_dir, uint64_t config_hash,
                                                  const std::string& dir,
                                                  const std::optional<std::string>& cache_root, const CacheEnv& env);

// The config hash of model_dir's config.json (a regular file only).
Result<uint64_t> model_config_hash(const std::string& model_dir);

// "{the model's cache folder}/{file_name}", reading config.json for its hash;
// `file_name` must be a plain name (no '/', not starting with '.').
Result<std::string> model_cache_file(const std::string& model_dir, const std::string& file_name,
                                     const CacheEnv& env);

}  // namespace zelmor
