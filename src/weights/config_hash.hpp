// The key of every expert cache: a 64-bit FNV-1a hash over the raw bytes of
// the model's config.json, so any edit of the file (even whitespace) makes
// the caches stale.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelmor {

uint64_t config_hash(std::string_view bytes);

}  // namespace zelmor
