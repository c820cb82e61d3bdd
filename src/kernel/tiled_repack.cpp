// Tiled repack: whole runs of up to 256 elements copied into a zero-filled
// buffer. Plain copies, so baseline flags suffice.
#include "kernel/tiled_repack.hpp"

#include <algorithm>
#include <cstring>

#include "kernel/kernel_checks.hpp"

namespace zelmor {
namespace {

// rows x n elements of `elem` bytes -> tiles of rows x 256.
void tile_rows(const unsigned char* src, unsigned char* dst, size_t rows, size_t n, size_t elem) {
  const size_t tiles = (n + TILE_N - 1) / TILE_N;
  for (size_t t = 0; t < tiles; ++t) {
    const size_t c0 = t * TILE_N;
    const size_t cnt = std::min(TILE_N, n - c0);
    for (size_t r = 0; r < rows; ++r) {
      std::memcpy(dst + (t * rows * TILE_N + r * TILE_N) * elem, src + (r * n + c0) * elem, cnt * elem);
    }
  }
}

size_t tile_count(size_t n) { return (n + TILE_N - 1) / TILE_N; }

}  // namespace

std::vector<uint32_t> repack_tiled_int4_packed(std::span<const uint32_t> src, size_t k, size_t n) {
  const size_t rows = k / 8;
  require_at_least(src.size(), rows * n, "packed");
  std::vector<uint32_t> dst(rows * tile_count(n) * TILE_N, 0u);
  tile_rows(reinterpret_cast<const unsigned char*>(src.data()), reinterpret_cast<unsigned char*>(dst.data()), rows, n,
            sizeof(uint32_t));
  return dst;
}

std::vector<uint16_t> repack_tiled_scales(std::span<const uint16_t> src, size_t groups, size_t n) {
  require_at_least(src.size(), groups * n, "scales");
  std::vector<uint16_t> dst(groups * tile_count(n) * TILE_N, 0u);
  tile_rows(reinterpret_cast<const unsigned char*>(src.data()), reinterpret_cast<unsigned char*>(dst.data()), groups,
            n, sizeof(uint16_t));
  return dst;
}

std::vector<uint32_t> repack_tiled_int8_packed(std::span<const uint32_t> src, size_t k, size_t n) {
  require_at_least(src.size() * 4, k * n, "packed");
  std::vector<uint32_t> dst(k * tile_count(n) * TILE_N / 4, 0u);
  tile_rows(reinterpret_cast<const unsigned char*>(src.data()), reinterpret_cast<unsigned char*>(dst.data()), k, n, 1);
  return dst;
}

}  // namespace zelmor
