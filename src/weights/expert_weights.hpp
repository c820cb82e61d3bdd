// Expert weight records and the CPU transposed layout.
//
// `ExpertWeights` holds one expert's gate, up and down projections as loaded
// (row-major grouped layout). `UnifiedExpertWeights` holds the same expert in
// the layout the integer kernels and the caches use: gate and up fused into
// w13 (2I rows x H columns), down as w2 (H rows x I columns), both stored
// input-block-major, output-minor:
//   INT4 packed: [K/8][N] u32, word kb*N+n = columns 8kb..8kb+7 of row n
//   INT8 packed: [K][N] i8 held in ceil(K*N/4) u32 words, tail bytes zero
//   scales:      [K/group_size][N] bf16
// The same record also carries Marlin-layout data when built by the Marlin
// repack; which layout a store holds is the store's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "weights/expert_buffer.hpp"
#include "weights/marlin/group_quant.hpp"

namespace zelmor {

// One quantized matrix in the row-major grouped layout: INT4 or INT8.
struct QuantWeight {
  std::variant<QuantizedInt4, QuantizedInt8> value;

  QuantWeight() = default;
  QuantWeight(QuantizedInt4 q) : value(std::move(q)) {}
  QuantWeight(QuantizedInt8 q) : value(std::move(q)) {}

  bool is_int4() const { return value.index() == 0; }
  bool is_int8() const { return value.index() == 1; }

  // Fails with "Expected INT4 weight, got INT8" when this holds INT8.
  const QuantizedInt4& as_int4() const;
  // Fails with "Expected INT8 weight, got INT4" when this holds INT4.
  const QuantizedInt8& as_int8() const;

  size_t rows() const;
  size_t cols() const;
  size_t group_size() const;
};

// One expert as loaded: gate [I][H], up [I][H], down [H][I].
struct ExpertWeights {
  QuantWeight gate;
  QuantWeight up;
  QuantWeight down;
};

struct UnifiedExpertWeights {
  // Owned, or views into a mapped cache (Marlin experts are served that way).
  ExpertBuffer<uint32_t> w13_packed;  // INT4 [H/8][2I] u32; INT8 [H][2I] i8 as words
  ExpertBuffer<uint16_t> w13_scales;  // [H/group_size][2I] bf16, gate first
  ExpertBuffer<uint32_t> w2_packed;   // INT4 [I/8][H] u32; INT8 [I][H] i8 as words
  ExpertBuffer<uint16_t> w2_scales;   // [I/group_size][H] bf16
  std::optional<std::vector<float>> gate_bias;  // [I], attached by the engine
  std::optional<std::vector<float>> up_bias;    // [I]
  std::optional<std::vector<float>> down_bias;  // [H]
  size_t hidden_size = 0;        // H
  size_t intermediate_size = 0;  // I
  size_t group_size = 0;
  bool tiled = false;  // set once the kernels' tiled repack has rearranged the buffers
  int16_t numa_node = -1;  // node the buffers were written on during load; -1: not placed
  uint8_t w13_bits = 4;  // 4, 8, or kMxfp4Bits (kernel/mxfp4_block.hpp): scales then hold E8M0 bytes
  uint8_t w2_bits = 4;

  // INT4 projections -> CPU transposed layout. Sizes come from the gate.
  static UnifiedExpertWeights from_expert_weights(const ExpertWeights& expert);
  // INT8 projections -> CPU transposed layout.
  static UnifiedExpertWeights from_expert_weights_int8(const ExpertWeights& expert);
  // Marlin layout; num_bits 4 selects INT4, anything else INT8 (marlin_repack.cpp).
  static UnifiedExpertWeights from_expert_weights_marlin(const ExpertWeights& expert, uint32_t num_bits);
};

// Byte sizes of one expert's four buffers, in cache-file order.
struct ExpertByteSizes {
  size_t w13_packed = 0;
  size_t w13_scales = 0;
  size_t w2_packed = 0;
  size_t w2_scales = 0;

  size_t total() const { return w13_packed + w13_scales + w2_packed + w2_scales; }
  bool operator==(const ExpertByteSizes&) const = default;
};

// CPU transposed layout sizes; num_bits 4 is INT4, kMxfp4Bits MXFP4 kept
// as E2M1 codes with one E8M0 byte per 32 inputs, anything else INT8.
ExpertByteSizes cpu_expert_byte_sizes(size_t hidden_size, size_t intermediate_size, size_t group_size,
                                      uint32_t num_bits);

}  // namespace zelmor
