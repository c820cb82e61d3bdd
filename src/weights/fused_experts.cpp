/*
 * Turns one layer's fused expert tensors, a gate_up_proj and a down_proj holding all E experts as
 * 16-bit values, into per-expert quantized ExpertWeights. fused_order_from_shapes decides from the
 * two shapes and a caller flag how gate and up are arranged. split_fused_expert then copies or
 * transposes one expert into row-major gate [I][H], up [I][H] and down [H][I].
 * load_fused_layer_experts reads both tensors, settles the order and group size once, then splits
 * and quantizes every expert in parallel on the worker pool, each task writing only its own output
 * slot.
 */
#include "weights/fused_experts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "numa/worker_pool.hpp"
#include "weights/marlin/group_quant.hpp"

namespace zelmor {

Result<FusedOrder> fused_order_from_shapes(std::span<const size_t> gate_up, std::span<const size_t> down, size_t E,
                                           size_t H, size_t I, bool interleaved_columns) {
  auto is = [](std::span<const size_t> s, size_t a, size_t b, size_t c) {
    return s.size() == 3 && s[0] == a && s[1] == b && s[2] == c;
  };
  if (is(gate_up, E, 2 * I, H) && is(down, E, H, I)) return FusedOrder::Halves;
  // The shapes cannot tell interleaved from halved columns, so the caller's flag decides.
  if (is(gate_up, E, H, 2 * I) && is(down, E, I, H))
    return interleaved_columns ? FusedOrder::Interleaved : FusedOrder::TransposedHalves;
  return make_error("fused experts gate_up_proj [{}] and down_proj [{}] match neither [E, 2I, H] with [E, H, I] "
                    "nor [E, H, 2I] with [E, I, H] for E={}, H={}, I={}",
                    fmt::join(gate_up, ", "), fmt::join(down, ", "), E, H, I);
}

SplitExpert split_fused_expert(FusedOrder order, std::span<const uint16_t> gate_up, std::span<const uint16_t> down,
                               size_t expert, size_t hidden, size_t inter) {
  // Each expert occupies 2 * I * H gate/up values and I * H down values, one after another, so the
  // spans must reach the end of expert e.
  ZELMOR_ASSERT(gate_up.size() >= (expert + 1) * 2 * inter * hidden && down.size() >= (expert + 1) * inter * hidden);
  SplitExpert out;
  out.gate.resize(inter * hidden);
  out.up.resize(inter * hidden);
  out.down.resize(hidden * inter);
  // The offsets hold for every order, since each expert's block has the same size in all of them.
  const uint16_t* gu = gate_up.data() + expert * hidden * 2 * inter;
  const uint16_t* dn = down.data() + expert * inter * hidden;
  if (order == FusedOrder::Halves) {  // [2I][H] and [H][I]: already row-major per projection
    std::copy(gu, gu + inter * hidden, out.gate.begin());
    // The second half of the 2I rows is up.
    std::copy(gu + inter * hidden, gu + 2 * inter * hidden, out.up.begin());
    std::copy(dn, dn + hidden * inter, out.down.begin());
    return out;
  }
  // [H][2I] and [I][H]: transposed per projection.
  const bool interleaved = order == FusedOrder::Interleaved;
  // Row k of the [H][2I] slab holds input k for all 2I outputs; writing it to column k of gate and
  // up transposes them.
  for (size_t k = 0; k < hidden; ++k) {
    const uint16_t* row = gu + k * 2 * inter;
    for (size_t j = 0; j < inter; ++j) {
      out.gate[j * hidden + k] = row[interleaved ? 2 * j : j];
      out.up[j * hidden + k] = row[interleaved ? 2 * j + 1 : inter + j];
    }
  }
  // down is stored [I][H] here and transposed to [H][I].
  for (size_t i = 0; i < inter; ++i)
    for (size_t h = 0; h < hidden; ++h) out.down[h * inter + i] = dn[i * hidden + h];
  return out;
}

namespace {

struct FusedTensor {
  std::span<const uint16_t> data;
  std::vector<size_t> shape;
};

Result<FusedTensor> read_fused(const std::string& name, const SafetensorsIndex& index, const OpenShards& shards) {
  auto shard = shard_for_tensor(name, index, shards);
  // The shard lookup's own error is replaced by this message.
  if (!shard.ok()) return make_error("Tensor not found in index: {}", name);
  const TensorInfo* info = (*shard)->find(name);
  if (!info) return make_error("Tensor not in shard: {}", name);
  auto view = load_typed_tensor<uint16_t>(name, index, shards);
  if (!view.ok()) return Error{view.error()};
  return FusedTensor{*view, std::vector<size_t>(info->shape.begin(), info->shape.end())};
}

}  // namespace

Result<std::vector<ExpertWeights>> load_fused_layer_experts(std::string_view base, const SafetensorsIndex& index,
                                                            const OpenShards& shards, const ModelConfig& config,
                                                            bool interleaved_columns, size_t group_size,
                                                            uint32_t num_bits) {
  // Sizes come from the config; fused_order_from_shapes then checks the tensors against them.
  const size_t E = config.n_routed_experts, H = config.hidden_size, I = config.moe_intermediate_size;
  auto gate_up = read_fused(fmt::format("{}.gate_up_proj", base), index, shards);
  if (!gate_up.ok()) return Error{gate_up.error()};
  auto down = read_fused(fmt::format("{}.down_proj", base), index, shards);
  if (!down.ok()) return Error{down.error()};
  auto order = fused_order_from_shapes(gate_up->shape, down->shape, E, H, I, interleaved_columns);
  if (!order.ok()) return make_error("Failed to read {}: {}", base, order.error());
  // Checked before any work: quantizing needs group_size to divide H (gate and up columns) and I
  // (down columns).
  if (group_size == 0 || H % group_size != 0 || I % group_size != 0)
    return make_error("Cannot quantize {}: hidden {} and intermediate {} with group_size {}", base, H, I, group_size);

  // Pre-sized, so each parallel task writes only out[e] and needs no locking.
  std::vector<ExpertWeights> out(E);
  pool::for_each_index(E, [&](size_t e) {
    const SplitExpert x = split_fused_expert(*order, gate_up->data, down->data, e, H, I);
    // num_bits 4 gives INT4, any other value INT8.
    auto q = [&](const std::vector<uint16_t>& m, size_t rows, size_t cols) -> QuantWeight {
      if (num_bits == 4) return quantize_int4(m, rows, cols, group_size);
      return quantize_int8(m, rows, cols, group_size);
    };
    out[e].gate = q(x.gate, I, H);
    out[e].up = q(x.up, I, H);
    out[e].down = q(x.down, H, I);
  });
  return out;
}

}  // namespace zelmor
