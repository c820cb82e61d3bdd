/*
 * Chooses the folder for a model's caches. An explicit root wins, then ZELMOR_CACHE_DIR. Next
 * comes the in-model folder, when it or the model directory can be written or it already holds
 * caches. Last is the user cache root. Every filesystem and environment query goes through
 * CacheEnv, so tests can substitute them. read_only_fallback_dir reruns the choice with
 * holds_caches forced false to find where a failed read-only cache can be rebuilt.
 */
#include "weights/cache_location.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/log.hpp"
#include "common/mapped_file.hpp"
#include "weights/config_hash.hpp"

namespace zelmor {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty are treated alike, so an empty ZELMOR_CACHE_DIR selects no root.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The cache folder would be created here: writable means the caches can be built.
bool dir_writable(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// A missing or unreadable directory sets `ec` and iterates nothing, giving false. Otherwise any
// entry named experts_*.bin counts.
bool dir_holds_caches(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("experts_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) return true;
  }
  return false;
}

}  // namespace

CacheEnv CacheEnv::from_process() {
  // Binds the real environment variables and the real directory probes.
  return CacheEnv{env_text("ZELMOR_CACHE_DIR"), env_text("XDG_CACHE_HOME"), env_text("HOME"), &dir_writable,
                  &dir_holds_caches};
}

std::string model_cache_dir(const std::string& model_dir) { return model_dir + "/.zelmor_cache"; }

std::string cache_folder_name(const std::string& model_dir, uint64_t config_hash) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(model_dir), ec);
  // If the absolute path cannot be formed, the path as given is hashed and named instead.
  if (ec) p = fs::path(model_dir);
  p = p.lexically_normal();
  std::string full = p.string();
  // A normalised "/models/foo/" keeps its slash and would have an empty filename. Stripping it
  // gives the name "foo". The root "/" is kept and falls back to "model".
  if (full.size() > 1 && full.back() == '/') full.pop_back();  // a trailing separator
  std::string name = std::filesystem::path(full).filename().string();
  if (name.empty() || name == "." || name == "..") name = "model";
  // The key covers the model's own path as well as its config.json: two
  // checkpoints of one config and folder name never share caches.
  uint64_t key = 0xcbf29ce484222325ULL;
  auto mix = [&key](uint8_t b) { key = (key ^ b) * 0x100000001b3ULL; };
  // The config hash goes in low byte first, then every character of the full path.
  for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(config_hash >> (8 * i)));
  for (char c : full) mix(static_cast<uint8_t>(c));
  return fmt::format("{:016x}-{}", key, name);
}

std::optional<std::string> user_cache_root(const CacheEnv& env) {
  // XDG: a relative XDG_CACHE_HOME is invalid and ignored.
  if (env.xdg_cache_home && env.xdg_cache_home->front() == '/') return *env.xdg_cache_home + "/zelmor";
  if (env.home) return *env.home + "/.cache/zelmor";
  return std::nullopt;
}

Result<std::string> resolve_cache_dir(const std::string& model_dir, uint64_t config_hash,
                                      const std::optional<std::string>& cache_root, const CacheEnv& env) {
  // Either root yields a per-model folder under it, with no writability check.
  const std::optional<std::string>& root = cache_root ? cache_root : env.zelmor_cache_dir;
  if (root) return *root + "/" + cache_folder_name(model_dir, config_hash);

  const std::string in_model = model_cache_dir(model_dir);
  // Caches built into a store that is read-only now are still mapped from there.
  if (env.writable(in_model) || env.writable(model_dir) || env.holds_caches(in_model)) return in_model;

  const auto user_root = user_cache_root(env);
  if (!user_root)
    return make_error(
        "Model directory {} is not writable and no cache directory is set (cache_dir=, ZELMOR_CACHE_DIR, "
        "XDG_CACHE_HOME or HOME)",
        model_dir);
  // The user root is named the same way as an explicit root, so models there do not collide.
  const std::string dir = *user_root + "/" + cache_folder_name(model_dir, config_hash);
  ZLOG(Weights, info, "Model directory {} is not writable: expert caches go to {}", model_dir, dir);
  return dir;
}

std::optional<std::string> read_only_fallback_dir(const std::string& model_dir, uint64_t config_hash,
                                                  const std::string& dir,
                                                  const std::optional<std::string>& cache_root, const CacheEnv& env) {
  const std::string in_model = model_cache_dir(model_dir);
  // Returns a fallback only when `dir` is the in-model folder and neither it nor the model
  // directory is writable, meaning it was picked because caches were there.
  if (cache_root || env.zelmor_cache_dir || dir != in_model || env.writable(in_model) || env.writable(model_dir))
    return std::nullopt;
  CacheEnv without = env;
  // With existing caches ignored, resolution skips the in-model folder and goes to the user root.
  without.holds_caches = [](const std::string&) { return false; };
  auto other = resolve_cache_dir(model_dir, config_hash, cache_root, without);
  // None when there is no user root, or when it resolves to the same folder.
  if (!other.ok() || *other == dir) return std::nullopt;
  return *other;
}

Result<uint64_t> model_config_hash(const std::string& model_dir) {
  std::error_code ec;
  const MappedFile config = MappedFile::open_read_only(model_dir + "/config.json", ec);
  if (ec) return make_error("cannot read {}/config.json: {}", model_dir, ec.message());
  return config_hash(std::string_view(reinterpret_cast<const char*>(config.data()), config.size()));
}

Result<std::string> model_cache_file(const std::string& model_dir, const std::string& file_name,
                                     const CacheEnv& env) {
  // The empty check comes first, so `file_name[0]` is never read on an empty name. Names such as
  // "a/b" or ".x" are refused.
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name[0] == '.')
    return make_error("cache file name must be a plain file name, got '{}'", file_name);
  auto hash = model_config_hash(model_dir);
  // Errors from hashing and from resolution pass through unchanged.
  if (!hash.ok()) return Error{hash.error()};
  auto dir = resolve_cache_dir(model_dir, *hash, std::nullopt, env);
  if (!dir.ok()) return Error{dir.error()};
  return *dir + "/" + file_name;
}

}  // namespace zelmor
