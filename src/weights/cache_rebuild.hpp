// The rebuild rule shared by the expert caches: anything at a cache's path
// that does not load (a damaged file, a directory, a FIFO) goes, with its
// checksum file, so the build that follows can take the name.
#pragma once

#include <string>

namespace zelmor {

// Whether anything (of any kind) is at `path`; a dangling link counts.
bool cache_path_present(const std::string& path);

// Removes what is at an invalid cache's path and its checksum file. A regular
// file goes only when no builder holds its lock; a directory goes with its
// contents; links go themselves, never their targets.
void discard_invalid_cache(const std::string& path);

}  // namespace zelmor
