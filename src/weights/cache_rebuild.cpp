#include "weights/cache_rebuild.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "common/log.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_lock.hpp"

namespace zelmor {

bool cache_path_present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void discard_invalid_cache(const std::string& path) {
  for (const std::string& p : {checksum_path(path), path}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      remove_if_unheld(p);
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(p, ec);  // does not follow links
    if (ec) ZLOG(Weights, warn, "Could not remove {} for a rebuild: {}", p, ec.message());
  }
}

}  // namespace zelmor
