// Tiled repack: whole runs of up to 256 elements, zeros past the last column.
// Plain copies, so baseline flags suffice.
#include "kernel/tiled_repack.hpp"

#include <algorithm>
#include <cstring>

#include "kernel/kernel_checks.hpp"

namespace zelmor {
namespace {

// rows x n elements of `elem` bytes -> tiles of rows x 256; the last tile's
// columns past n are written as zeros, so `dst` needs no clearing.
void tile_rows(const unsigned char* src, unsigned char* dst, size_t rows, size_t n, size_t elem) {
  // Tile count is ceil(n / 256); for n = 600 that gives 3 tiles, and the last one (c0 = 512)
  // copies 88 columns and zero-fills the other 168.
  const size_t tiles = (n + TILE_N - 1) / TILE_N;
  for (size_t t = 0; t < tiles; ++t) {
    const size_t c0 = t * TILE_N;
    const size_t cnt = std::min(TILE_N, n - c0);
    for (size_t r = 0; r < rows; ++r) {
      // The destination is [T][rows][256], so tile t starts t * rows * 256 elements in and its row
      // r starts r * 256 elements after that.
      unsigned char* row = dst + (t * rows * TILE_N + r * TILE_N) * elem;
      // The source is row-major [rows][n], so row r's slice for this tile starts at column c0 of
      // that row.
      std::memcpy(row, src + (r * n + c0) * elem, cnt * elem);
      if (cnt < TILE_N) std::memset(row + cnt * elem, 0, (TILE_N - cnt) * elem);
    }
  }
}

// Same ceil(n / 256) as tile_rows, so the size helpers below match what tile_rows writes.
size_t tile_count(size_t n) { return (n + TILE_N - 1) / TILE_N; }

template <typename T>
std::vector<T> into_vector(size_t words, void (*fill)(std::span<const T>, size_t, size_t, T*), std::span<const T> src,
                           size_t a, size_t n) {
  // The vector is sized by the matching size helper, and fill writes every element, padding
  // included.
  std::vector<T> dst(words);
  fill(src, a, n, dst.data());
  return dst;
}

}  // namespace

// Integer division by 8 gives the word rows; k = 64, n = 300 gives 8 * 2 * 256 = 4096 words.
size_t tiled_int4_words(size_t k, size_t n) { return k / 8 * tile_count(n) * TILE_N; }
size_t tiled_scale_count(size_t groups, size_t n) { return groups * tile_count(n) * TILE_N; }
// Each tile is 256 bytes per row and 256 is a multiple of 4, so this division is exact; k = 64, n
// = 300 gives 8192 words.
size_t tiled_int8_words(size_t k, size_t n) { return k * tile_count(n) * TILE_N / 4; }

void repack_tiled_int4_packed_into(std::span<const uint32_t> src, size_t k, size_t n, uint32_t* dst) {
  const size_t rows = k / 8;
  require_at_least(src.size(), rows * n, "packed");
  tile_rows(reinterpret_cast<const unsigned char*>(src.data()), reinterpret_cast<unsigned char*>(dst), rows, n,
            sizeof(uint32_t));
}

void repack_tiled_scales_into(std::span<const uint16_t> src, size_t groups, size_t n, uint16_t* dst) {
  require_at_least(src.size(), groups * n, "scales");
  tile_rows(reinterpret_cast<const unsigned char*>(src.data()), reinterpret_cast<unsigned char*>(dst), groups, n,
            sizeof(uint16_t));
}

void repack_tiled_int8_packed_into(std::span<const uint32_t> src, size_t k, size_t n, uint32_t* dst) {
  // The check counts bytes, since each INT8 weight is one byte of the packed words.
  require_at_least(src.size() * 4, k * n, "packed");
  // With an element size of 1, the packed words are tiled byte by byte, so a tile row can start
  // mid-word in the source.
  tile_rows(reinterpret_cast<const unsigned char*>(src.data()), reinterpret_cast<unsigned char*>(dst), k, n, 1);
}

void repack_tiled_scale_bytes_into(std::span<const uint8_t> src, size_t groups, size_t n, uint8_t* dst) {
  require_at_least(src.size(), groups * n, "scales");
  tile_rows(src.data(), dst, groups, n, 1);
}

std::vector<uint8_t> repack_tiled_scale_bytes(std::span<const uint8_t> src, size_t groups, size_t n) {
  return into_vector<uint8_t>(tiled_scale_count(groups, n), repack_tiled_scale_bytes_into, src, groups, n);
}

std::vector<uint32_t> repack_tiled_int4_packed(std::span<const uint32_t> src, size_t k, size_t n) {
  return into_vector<uint32_t>(tiled_int4_words(k, n), repack_tiled_int4_packed_into, src, k, n);
}

std::vector<uint16_t> repack_tiled_scales(std::span<const uint16_t> src, size_t groups, size_t n) {
  return into_vector<uint16_t>(tiled_scale_count(groups, n), repack_tiled_scales_into, src, groups, n);
}

std::vector<uint32_t> repack_tiled_int8_packed(std::span<const uint32_t> src, size_t k, size_t n) {
  return into_vector<uint32_t>(tiled_int8_words(k, n), repack_tiled_int8_packed_into, src, k, n);
}

}  // namespace zelmor
