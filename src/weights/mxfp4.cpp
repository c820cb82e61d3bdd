// MXFP4 dequantization and layer loading. Every product of an E2M1 value and
// a power of two is exact in bf16, so the f32 product is truncated, not rounded.
#include "weights/mxfp4.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

constexpr std::array<float, 16> kE2M1 = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                         0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

constexpr size_t kBlockElems = 32;
constexpr size_t kBlockBytes = 16;

uint16_t upper_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}

// Rows [row_begin, row_end) of a block matrix into `out` ([rows][bpr*32] bf16),
// reading row r from `blocks`/`scales` at row index row_map(r).
template <typename RowMap>
void dequantize_rows(const uint8_t* blocks, const uint8_t* scales, size_t blocks_per_row, size_t row_begin,
                     size_t row_end, RowMap row_map, uint16_t* out) {
  const size_t row_elems = blocks_per_row * kBlockElems;
  for (size_t r = row_begin; r < row_end; ++r) {
    const size_t src = row_map(r);
    const uint8_t* brow = blocks + src * blocks_per_row * kBlockBytes;
    const uint8_t* srow = scales + src * blocks_per_row;
    uint16_t* orow = out + r * row_elems;
    for (size_t b = 0; b < blocks_per_row; ++b) {
      const float factor = e8m0_factor(srow[b]);
      const uint8_t* block = brow + b * kBlockBytes;
      uint16_t* o = orow + b * kBlockElems;
      for (size_t k = 0; k < kBlockBytes; ++k) {
        o[2 * k] = upper_bits(kE2M1[block[k] & 0x0F] * factor);
        o[2 * k + 1] = upper_bits(kE2M1[block[k] >> 4] * factor);
      }
    }
  }
}

// Rows at a time per pool task: enough work to outweigh scheduling.
constexpr size_t kRowChunk = 32;

template <typename RowMap>
void dequantize_parallel(const uint8_t* blocks, const uint8_t* scales, size_t rows, size_t blocks_per_row,
                         RowMap row_map, uint16_t* out) {
  pool::for_chunks(rows, kRowChunk, [&](size_t begin, size_t end) {
    dequantize_rows(blocks, scales, blocks_per_row, begin, end, row_map, out);
  });
}

std::optional<size_t> checked_mul(std::initializer_list<size_t> factors) {
  size_t p = 1;
  for (size_t f : factors) {
    if (f != 0 && p > std::numeric_limits<size_t>::max() / f) return std::nullopt;
    p *= f;
  }
  return p;
}

QuantWeight quantize(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size,
                     uint32_t num_bits) {
  if (num_bits == 4) return quantize_int4(data, rows, cols, group_size);
  return quantize_int8(data, rows, cols, group_size);
}

}  // namespace

float e2m1_value(uint8_t code) { return kE2M1[code & 0x0F]; }

float e8m0_factor(uint8_t scale) {
  const uint32_t bits = static_cast<uint32_t>(scale) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::vector<uint16_t> dequantize_mxfp4_to_bf16(std::span<const uint8_t> blocks, std::span<const uint8_t> scales,
                                               size_t rows, size_t blocks_per_row) {
  auto n_scales = checked_mul({rows, blocks_per_row});
  auto n_bytes = checked_mul({rows, blocks_per_row, kBlockBytes});
  auto n_out = checked_mul({rows, blocks_per_row, kBlockElems});
  ZELMOR_ASSERT(n_scales && n_bytes && n_out);
  ZELMOR_ASSERT(blocks.size() >= *n_bytes && scales.size() >= *n_scales);
  std::vector<uint16_t> out(*n_out);
  dequantize_parallel(blocks.data(), scales.data(), rows, blocks_per_row, [](size_t r) { return r; }, out.data());
  return out;
}

Result<std::vector<ExpertWeights>> load_mxfp4_layer_experts(size_t layer, std::string_view prefix,
                                                            const SafetensorsIndex& index, const OpenShards& shards,
                                                            const ModelConfig& config, size_t group_size,
                                                            uint32_t num_bits) {
  const std::string base = fmt::format("{}.layers.{}.mlp.experts", prefix, layer);
  const std::string names[4] = {base + ".gate_up_proj_blocks", base + ".gate_up_proj_scales",
                                base + ".down_proj_blocks", base + ".down_proj_scales"};
  std::span<const uint8_t> data[4];
  for (int i = 0; i < 4; ++i) {
    auto bytes = load_u8_tensor(names[i], index, shards);
    if (!bytes.ok()) return Error{bytes.error()};
    data[i] = *bytes;
  }
  const auto& [gu_blocks, gu_scales, dn_blocks, dn_scales] = data;

  const size_t H = config.hidden_size, I = config.moe_intermediate_size, E = config.n_routed_experts;
  ZLOG(Weights, info, "MXFP4 layer {}: {} experts, gate_up=[{},{}], down=[{},{}]", layer, E, 2 * I, H, H, I);
  if (H % kBlockElems != 0 || I % kBlockElems != 0)
    return make_error("MXFP4 layer {}: hidden_size {} and intermediate_size {} must be multiples of 32", layer, H, I);
  const size_t hb = H / kBlockElems, ib = I / kBlockElems;

  // Bytes per expert of each tensor; every product is checked, the config is outside input.
  const std::optional<size_t> per_expert[4] = {checked_mul({2, I, hb, kBlockBytes}), checked_mul({2, I, hb}),
                                               checked_mul({H, ib, kBlockBytes}), checked_mul({H, ib})};
  for (int i = 0; i < 4; ++i) {
    auto need = per_expert[i] ? checked_mul({*per_expert[i], E}) : std::nullopt;
    if (!need || data[i].size() < *need)
      return make_error("MXFP4 tensor {} too short: {} bytes, need {} experts of {} bytes", names[i], data[i].size(),
                        E, per_expert[i] ? fmt::format("{}", *per_expert[i]) : std::string("too many"));
  }
  auto gu_elems = checked_mul({I, H}), dn_elems = checked_mul({H, I});
  if (!gu_elems || !dn_elems) return make_error("MXFP4 layer {}: expert of {}x{} is too large", layer, H, I);

  std::vector<ExpertWeights> experts;
  if (E == 0) return experts;
  experts.reserve(E);
  // One expert's bf16 copy at a time: gate [I][H], up [I][H], down [H][I].
  std::vector<uint16_t> gate(*gu_elems), up(*gu_elems), down(*dn_elems);
  for (size_t e = 0; e < E; ++e) {
    const uint8_t* gub = gu_blocks.data() + e * *per_expert[0];
    const uint8_t* gus = gu_scales.data() + e * *per_expert[1];
    const uint8_t* dnb = dn_blocks.data() + e * *per_expert[2];
    const uint8_t* dns = dn_scales.data() + e * *per_expert[3];
    // Even gate-up rows are gate rows, odd ones up rows.
    dequantize_parallel(gub, gus, I, hb, [](size_t j) { return 2 * j; }, gate.data());
    dequantize_parallel(gub, gus, I, hb, [](size_t j) { return 2 * j + 1; }, up.data());
    dequantize_parallel(dnb, dns, H, ib, [](size_t r) { return r; }, down.data());

    ExpertWeights w;
    pool::for_each_index(3, [&](size_t p) {
      if (p == 0) w.gate = quantize(gate, I, H, group_size, num_bits);
      if (p == 1) w.up = quantize(up, I, H, group_size, num_bits);
      if (p == 2) w.down = quantize(down, H, I, group_size, num_bits);
    });
    experts.push_back(std::move(w));
  }
  return experts;
}

}  // namespace zelmor
