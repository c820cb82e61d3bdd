// MXFP4 dequantization and layer loading. Every product of an E2M1 value and
// a power of two is exact in bf16, so the f32 product is truncated, not rounded.
#include "weights/mxfp4.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Each E2M1 block is 32 four-bit codes packed two per byte, so it takes 16 bytes; a row of
// blocks_per_row blocks therefore spans blocks_per_row * 16 bytes of codes and blocks_per_row
// scale bytes.
constexpr size_t kBlockElems = 32;
constexpr size_t kBlockBytes = 16;

// Truncates an f32 to bf16 by keeping its top 16 bits, with no rounding step. For example, 1.5 *
// 2^3 = 12.0 is 0x41400000, which gives 0x4140.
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
  // Output row r is written at r * row_elems, indexed by r and not by the source row, so `out`
  // must hold at least row_end rows.
  const size_t row_elems = blocks_per_row * kBlockElems;
  for (size_t r = row_begin; r < row_end; ++r) {
    // row_map picks which stored row feeds output row r. The gate-up loader passes 2j and 2j+1
    // here to split the interleaved gate and up rows into separate matrices.
    const size_t src = row_map(r);
    const uint8_t* brow = blocks + src * blocks_per_row * kBlockBytes;
    const uint8_t* srow = scales + src * blocks_per_row;
    uint16_t* orow = out + r * row_elems;
    for (size_t b = 0; b < blocks_per_row; ++b) {
      // All 32 elements of block b share this one power-of-two factor from the row's scale bytes.
      const float factor = e8m0_factor(srow[b]);
      const uint8_t* block = brow + b * kBlockBytes;
      uint16_t* o = orow + b * kBlockElems;
      for (size_t k = 0; k < kBlockBytes; ++k) {
        // The low nibble is the earlier element: byte 0x72 yields kE2M1[2] then kE2M1[7], which is
        // 1.0 then 6.0 before scaling.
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
  // Each task gets a disjoint [begin, end) slice of output rows, so tasks never write the same
  // memory. Rows that map to the same source are only read.
  pool::for_chunks(rows, kRowChunk, [&](size_t begin, size_t end) {
    dequantize_rows(blocks, scales, blocks_per_row, begin, end, row_map, out);
  });
}

// Multiplies the factors in order and returns nullopt as soon as p * f would pass SIZE_MAX. For
// example, {2^33, 2^32} fails on a 64-bit size_t. A zero factor skips the test and makes the
// product 0.
std::optional<size_t> checked_mul(std::initializer_list<size_t> factors) {
  size_t p = 1;
  for (size_t f : factors) {
    if (f != 0 && p > std::numeric_limits<size_t>::max() / f) return std::nullopt;
    p *= f;
  }
  return p;
}

// num_bits of 4 selects INT4; any other value, not just 8, falls through to INT8.
QuantWeight quantize(std::span<const uint16_t> data, size_t rows, size_t cols, size_t group_size,
                     uint32_t num_bits) {
  if (num_bits == 4) return quantize_int4(data, rows, cols, group_size);
  return quantize_int8(data, rows, cols, group_size);
}

}  // namespace

float e8m0_factor(uint8_t scale) {
  // Shifts the byte into the f32 exponent field with sign and mantissa zero. So 127 gives 2^0 =
  // 1.0, 130 gives 8.0, 0 gives the all-zero pattern +0.0, and 255 gives +inf.
  const uint32_t bits = static_cast<uint32_t>(scale) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::vector<uint16_t> dequantize_mxfp4_to_bf16(std::span<const uint8_t> blocks, std::span<const uint8_t> scales,
                                               size_t rows, size_t blocks_per_row) {
  // The element, byte and scale counts are each checked for overflow before they size the output
  // or bound the reads that follow.
  auto n_scales = checked_mul({rows, blocks_per_row});
  auto n_bytes = checked_mul({rows, blocks_per_row, kBlockBytes});
  auto n_out = checked_mul({rows, blocks_per_row, kBlockElems});
  ZELMOR_ASSERT(n_scales && n_bytes && n_out);
  ZELMOR_ASSERT(blocks.size() >= *n_bytes && scales.size() >= *n_scales);
  std::vector<uint16_t> out(*n_out);
  // The identity row map makes output row r come from stored row r.
  dequantize_parallel(blocks.data(), scales.data(), rows, blocks_per_row, [](size_t r) { return r; }, out.data());
  return out;
}

namespace {

// The four tensors of a layer, checked to hold E experts, with each one's
// bytes per expert.
struct LayerTensors {
  // Filled in this order by read_layer_tensors. Each span covers all E experts back to back.
  std::span<const uint8_t> data[4];  // gate_up blocks, gate_up scales, down blocks, down scales
  // Byte stride from one expert to the next in the matching tensor, so expert e starts at e *
  // per_expert[i].
  size_t per_expert[4] = {};
};

// The E8M0 scale 0xFF is NaN: a file holding one is corrupt, not a model.
Result<void> check_scales_finite(const std::string& name, std::span<const uint8_t> scales, size_t per_expert,
                                 size_t blocks_per_row) {
  // An empty scale tensor has no block to check.
  if (scales.empty()) return {};
  // A single scan covers every expert at once. Only the first 0xFF found is reported.
  const uint8_t* nan = static_cast<const uint8_t*>(std::memchr(scales.data(), 0xFF, scales.size()));
  if (!nan) return {};
  const size_t at = static_cast<size_t>(nan - scales.data());
  // Splits the flat byte offset into expert, row and block. With per_expert 6, blocks_per_row 3
  // and offset 10, that is expert 1 and in 4, so row 1, block 1.
  const size_t e = at / per_expert, in = at % per_expert;
  return make_error("MXFP4 tensor {} has a NaN scale (0xFF) in expert {}, row {}, block {}", name, e,
                    in / blocks_per_row, in % blocks_per_row);
}

Result<LayerTensors> read_layer_tensors(size_t layer, std::string_view prefix, const SafetensorsIndex& index,
                                        const OpenShards& shards, const ModelConfig& config) {
  const std::string base = fmt::format("{}.layers.{}.mlp.experts", prefix, layer);
  const std::string names[4] = {base + ".gate_up_proj_blocks", base + ".gate_up_proj_scales",
                                base + ".down_proj_blocks", base + ".down_proj_scales"};
  const size_t H = config.hidden_size, I = config.moe_intermediate_size, E = config.n_routed_experts;
  ZLOG(Weights, info, "MXFP4 layer {}: {} experts, gate_up=[{},{}], down=[{},{}]", layer, E, 2 * I, H, H, I);
  if (H % kBlockElems != 0 || I % kBlockElems != 0)
    return make_error("MXFP4 layer {}: hidden_size {} and intermediate_size {} must be multiples of 32", layer, H, I);
  const size_t hb = H / kBlockElems, ib = I / kBlockElems;
  // Exact shapes, u8 only: a transposed or float tensor of enough bytes would
  // load and compute another model.
  if (!checked_mul({E, 2, I, hb, kBlockBytes}) || !checked_mul({E, H, ib, kBlockBytes}))
    return make_error("MXFP4 layer {}: {} experts of {}x{} are too large", layer, E, H, I);
  const std::vector<size_t> shapes[4] = {{E, 2 * I, hb, kBlockBytes}, {E, 2 * I, hb}, {E, H, ib, kBlockBytes}, {E, H, ib}};

  LayerTensors t;
  for (int i = 0; i < 4; ++i) {
    auto shard = shard_for_tensor(names[i], index, shards);
    if (!shard.ok()) return Error{shard.error()};
    const TensorInfo* info = (*shard)->find(names[i]);
    if (!info) return make_error("Tensor not in shard: {}", names[i]);
    // The shape must match exactly, not just hold enough bytes.
    if (info->dtype != Dtype::U8 || info->shape != shapes[i])
      return make_error("MXFP4 tensor {} is {} [{}], expected U8 [{}]", names[i], dtype_name(info->dtype),
                        fmt::join(info->shape, ", "), fmt::join(shapes[i], ", "));
    auto bytes = load_u8_tensor(names[i], index, shards);
    if (!bytes.ok()) return Error{bytes.error()};
    t.data[i] = *bytes;
    // Block tensors have 16 bytes per block and scale tensors one byte per block; dimensions 1 and
    // 2 are the rows and blocks of one expert.
    t.per_expert[i] = *checked_mul({shapes[i][1], shapes[i][2], i % 2 == 0 ? kBlockBytes : 1});
  }
  // Gate-up scales have hb blocks per row and down scales have ib, so each check is given its own
  // width to turn an offset into a position.
  if (auto r = check_scales_finite(names[1], t.data[1], t.per_expert[1], hb); !r.ok()) return Error{r.error()};
  if (auto r = check_scales_finite(names[3], t.data[3], t.per_expert[3], ib); !r.ok()) return Error{r.error()};
  return t;
}

}  // namespace

Result<std::vector<ExpertWeights>> load_mxfp4_layer_experts(size_t layer, std::string_view prefix,
                                                            const SafetensorsIndex& index, const OpenShards& shards,
                                                            const ModelConfig& config, size_t group_size,
                                                            uint32_t num_bits) {
  auto tensors = read_layer_tensors(layer, prefix, index, shards, config);
  if (!tensors.ok()) return Error{tensors.error()};
  const auto& [gu_blocks, gu_scales, dn_blocks, dn_scales] = tensors->data;
  const size_t* per_expert = tensors->per_expert;
  const size_t H = config.hidden_size, I = config.moe_intermediate_size, E = config.n_routed_experts;
  const size_t hb = H / kBlockElems, ib = I / kBlockElems;
  const size_t gu_elems = I * H, dn_elems = H * I;  // checked by read_layer_tensors

  std::vector<ExpertWeights> experts;
  // With no experts there is nothing to dequantize, and the bf16 scratch buffers are never
  // allocated.
  if (E == 0) return experts;
  experts.reserve(E);
  // One expert's bf16 copy at a time: gate [I][H], up [I][H], down [H][I].
  std::vector<uint16_t> gate(gu_elems), up(gu_elems), down(dn_elems);
  for (size_t e = 0; e < E; ++e) {
    // Expert e's slices begin e strides into each tensor. The strides come from
    // read_layer_tensors.
    const uint8_t* gub = gu_blocks.data() + e * per_expert[0];
    const uint8_t* gus = gu_scales.data() + e * per_expert[1];
    const uint8_t* dnb = dn_blocks.data() + e * per_expert[2];
    const uint8_t* dns = dn_scales.data() + e * per_expert[3];
    // Even gate-up rows are gate rows, odd ones up rows.
    dequantize_parallel(gub, gus, I, hb, [](size_t j) { return 2 * j; }, gate.data());
    dequantize_parallel(gub, gus, I, hb, [](size_t j) { return 2 * j + 1; }, up.data());
    // The down rows are stored in order, so the map is the identity.
    dequantize_parallel(dnb, dns, H, ib, [](size_t r) { return r; }, down.data());

    ExpertWeights w;
    // The three matrices are quantized as separate pool tasks. Each task writes only its own field
    // of w, and `gate`, `up` and `down` are only reused by the next expert after this call.
    pool::for_each_index(3, [&](size_t p) {
      if (p == 0) w.gate = quantize(gate, I, H, group_size, num_bits);
      if (p == 1) w.up = quantize(up, I, H, group_size, num_bits);
      if (p == 2) w.down = quantize(down, H, I, group_size, num_bits);
    });
    experts.push_back(std::move(w));
  }
  return experts;
}

UnifiedExpertWeights mxfp4_expert_native(const uint8_t* gate_up_blocks, const uint8_t* gate_up_scales,
                                         const uint8_t* down_blocks, const uint8_t* down_scales, size_t hidden,
                                         size_t inter, size_t group_size) {
  // The loops below index whole 8-element words and 32-element blocks, so a remainder would be
  // dropped.
  ZELMOR_ASSERT(hidden % kBlockElems == 0 && inter % kBlockElems == 0);
  const size_t H = hidden, I = inter, n13 = 2 * I;
  UnifiedExpertWeights x;
  x.hidden_size = H;
  x.intermediate_size = I;
  x.group_size = group_size;
  x.w13_bits = x.w2_bits = kMxfp4Bits;
  // A row's 16-byte blocks follow each other, so its inputs 8kb..8kb+7 are the
  // little-endian word at byte 4kb, codes already in the kernels' nibble order.
  auto word = [](const uint8_t* row, size_t kb) {
    uint32_t w;
    std::memcpy(&w, row + 4 * kb, 4);
    return w;
  };
  // w13 column n: gate row n (source row 2n) for n < I, else up row n - I (source row 2(n-I)+1).
  auto source_row = [I](size_t n) { return n < I ? 2 * n : 2 * (n - I) + 1; };
  // The layout is transposed, word kb of output column n at kb * n13 + n. With H = 64 and I = 32,
  // n13 is 64 and the buffer holds 8 * 64 = 512 words.
  std::vector<uint32_t> w13(H / 8 * n13);
  // Holds one scale byte per column per block, H/32 * n13 bytes in all, packed two per u16. n13 =
  // 2I is always even, so the division by 2 loses nothing.
  std::vector<uint16_t> s13(H / kBlockElems * n13 / 2);
  auto* s13b = reinterpret_cast<uint8_t*>(s13.data());
  for (size_t n = 0; n < n13; ++n) {
    const size_t r = source_row(n);
    // A source row has H/32 blocks of 16 bytes, which is H/2 bytes.
    const uint8_t* row = gate_up_blocks + r * (H / 2);
    for (size_t kb = 0; kb < H / 8; ++kb) w13[kb * n13 + n] = word(row, kb);
    // Scale byte g of column n goes to g * n13 + n, the same column-major order used for the code
    // words.
    for (size_t g = 0; g < H / kBlockElems; ++g) s13b[g * n13 + n] = gate_up_scales[r * (H / kBlockElems) + g];
  }
  std::vector<uint32_t> w2(I / 8 * H);
  std::vector<uint16_t> s2(I / kBlockElems * H / 2);
  auto* s2b = reinterpret_cast<uint8_t*>(s2.data());
  for (size_t h = 0; h < H; ++h) {
    // Down rows are stored in order. Row h becomes column h of w2, with stride I/2 bytes.
    const uint8_t* row = down_blocks + h * (I / 2);
    for (size_t ib = 0; ib < I / 8; ++ib) w2[ib * H + h] = word(row, ib);
    for (size_t g = 0; g < I / kBlockElems; ++g) s2b[g * H + h] = down_scales[h * (I / kBlockElems) + g];
  }
  x.w13_packed = std::move(w13);
  x.w13_scales = std::move(s13);
  x.w2_packed = std::move(w2);
  x.w2_scales = std::move(s2);
  return x;
}

Result<std::vector<UnifiedExpertWeights>> load_mxfp4_layer_native(size_t layer, std::string_view prefix,
                                                                  const SafetensorsIndex& index,
                                                                  const OpenShards& shards, const ModelConfig& config,
                                                                  size_t group_size) {
  auto tensors = read_layer_tensors(layer, prefix, index, shards, config);
  if (!tensors.ok()) return Error{tensors.error()};
  const auto& [gu_blocks, gu_scales, dn_blocks, dn_scales] = tensors->data;
  const size_t* per = tensors->per_expert;
  const size_t E = config.n_routed_experts;
  // Sized up front so each pool task can fill its own slot e without locking.
  std::vector<UnifiedExpertWeights> experts(E);
  pool::for_each_index(E, [&](size_t e) {
    experts[e] = mxfp4_expert_native(gu_blocks.data() + e * per[0], gu_scales.data() + e * per[1],
                                     dn_blocks.data() + e * per[2], dn_scales.data() + e * per[3],
                                     config.hidden_size, config.moe_intermediate_size, group_size);
  });
  return experts;
}

}  // namespace zelmor
