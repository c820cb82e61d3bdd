// The tile operations the AMX kernels use, in one thin layer: configure,
// zero, load, the signed x signed and unsigned x signed byte dot products,
// store, release. The hardware form issues the instructions; the test build
// (ZELMOR_AVX512_EMULATED) runs an exact scalar model of them instead, which
// also refuses shapes the hardware would reject, so tile layout, tails and
// group logic are checked on machines without AMX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fault.hpp"
#include "kernel/avx512/simd512__avx512.hpp"

#ifdef ZELMOR_AVX512_EMULATED
#define ZELMOR_AMX_NS amx_emulated
#else
#define ZELMOR_AMX_NS amx
#endif

namespace zelmor::ZELMOR_AMX_NS {

inline constexpr int kTiles = 8;
inline constexpr size_t kTileRows = 16;   // rows per tile
inline constexpr size_t kTileBytes = 64;  // bytes per tile row

// The 64-byte tile configuration (palette 1): per tile its rows and bytes per row.
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};

  void set(int tile, size_t tile_rows, size_t bytes_per_row) {
    rows[tile] = static_cast<uint8_t>(tile_rows);
    colsb[tile] = static_cast<uint16_t>(bytes_per_row);
  }
};
static_assert(sizeof(TileConfig) == 64);

#ifdef ZELMOR_AVX512_EMULATED

// Scalar model: eight 16 x 64-byte registers, loaded and stored by the
// configured shape, products summed per 4-byte group and added wrapping in i32.
class Tiles {
 public:
  explicit Tiles(const TileConfig& cfg) : cfg_(cfg) {
    for (int t = 0; t < kTiles; ++t) {
      ZELMOR_ASSERT(cfg.rows[t] <= kTileRows && cfg.colsb[t] <= kTileBytes && cfg.colsb[t] % 4 == 0);
    }
    std::memset(reg_, 0, sizeof(reg_));
  }
  Tiles(const Tiles&) = delete;
  Tiles& operator=(const Tiles&) = delete;

  template <int T>
  void zero() {
    std::memset(reg_[T], 0, sizeof(reg_[T]));
  }
  template <int T>
  void load(const void* base, size_t stride) {
    std::memset(reg_[T], 0, sizeof(reg_[T]));
    const auto* p = static_cast<const uint8_t*>(base);
    for (size_t r = 0; r < cfg_.rows[T]; ++r) std::memcpy(reg_[T][r], p + r * stride, cfg_.colsb[T]);
  }
  template <int T>
  void store(void* base, size_t stride) const {
    auto* p = static_cast<uint8_t*>(base);
    for (size_t r = 0; r < cfg_.rows[T]; ++r) std::memcpy(p + r * stride, reg_[T][r], cfg_.colsb[T]);
  }
  // C[m][n] += sum over k, i<4 of A[m][4k+i] * B[k][4n+i]; A signed, B signed.
  template <int C, int A, int B>
  void dpbssd() {
    dot<C, A, B, true>();
  }
  // The same with A's bytes unsigned.
  template <int C, int A, int B>
  void dpbusd() {
    dot<C, A, B, false>();
  }

 private:
  template <int C, int A, int B, bool kSignedA>
  void dot() {
    // The shape rules of the instructions: A's K matches B's rows, rows and columns agree.
    ZELMOR_ASSERT(cfg_.colsb[A] / 4 == cfg_.rows[B]);
    ZELMOR_ASSERT(cfg_.rows[C] == cfg_.rows[A] && cfg_.colsb[C] == cfg_.colsb[B]);
    for (size_t m = 0; m < cfg_.rows[C]; ++m) {
      for (size_t n = 0; n < cfg_.colsb[C] / 4u; ++n) {
        uint32_t acc;
        std::memcpy(&acc, reg_[C][m] + 4 * n, 4);
        for (size_t k = 0; k < cfg_.rows[B]; ++k) {
          for (size_t i = 0; i < 4; ++i) {
            const uint8_t a = reg_[A][m][4 * k + i];
            const int32_t av = kSignedA ? static_cast<int8_t>(a) : static_cast<int32_t>(a);
            const int32_t bv = static_cast<int8_t>(reg_[B][k][4 * n + i]);
            acc += static_cast<uint32_t>(av * bv);
          }
        }
        std::memcpy(reg_[C][m] + 4 * n, &acc, 4);
      }
    }
  }

  TileConfig cfg_;
  uint8_t reg_[kTiles][kTileRows][kTileBytes];
};

#else

// The instructions; the configuration lives from construction to release.
// GCC's tile intrinsics paste their tile argument into the assembly text, so
// a template parameter cannot name the register: the same instructions are
// written here with the register number as an immediate operand.
class Tiles {
 public:
  explicit Tiles(const TileConfig& cfg) { __asm__ volatile("ldtilecfg %0" ::"m"(cfg)); }
  ~Tiles() { __asm__ volatile("tilerelease" ::: "memory"); }
  Tiles(const Tiles&) = delete;
  Tiles& operator=(const Tiles&) = delete;

  template <int T>
  void zero() {
    __asm__ volatile("tilezero %%tmm%c0" ::"i"(T));
  }
  template <int T>
  void load(const void* base, size_t stride) {
    __asm__ volatile("tileloadd (%0,%1,1), %%tmm%c2" ::"r"(base), "r"(stride), "i"(T) : "memory");
  }
  template <int T>
  void store(void* base, size_t stride) const {
    __asm__ volatile("tilestored %%tmm%c2, (%0,%1,1)" ::"r"(base), "r"(stride), "i"(T) : "memory");
  }
  template <int C, int A, int B>
  void dpbssd() {
    __asm__ volatile("tdpbssd %%tmm%c2, %%tmm%c1, %%tmm%c0" ::"i"(C), "i"(A), "i"(B));
  }
  template <int C, int A, int B>
  void dpbusd() {
    __asm__ volatile("tdpbusd %%tmm%c2, %%tmm%c1, %%tmm%c0" ::"i"(C), "i"(A), "i"(B));
  }
};

#endif

}  // namespace zelmor::ZELMOR_AMX_NS
