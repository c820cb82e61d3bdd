/*
 * XORs in each byte, then multiplies; empty input returns the starting constant unchanged.
 */
#include "weights/config_hash.hpp"

namespace zelmor {

uint64_t config_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace zelmor
