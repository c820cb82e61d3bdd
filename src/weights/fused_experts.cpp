#include "weights/fused_experts.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "numa/worker_pool.hpp"
#include "weights/marlin/group_quant.hpp"

namespace zelmor {

SplitExpert split_fused_expert(std::span<const uint16_t> gate_up, std::span<const uint16_t> down, size_t expert,
                               size_t hidden, size_t inter) {
  SplitExpert out;
  out.gate.resize(inter * hidden);
  out.up.resize(inter * hidden);
  out.down.resize(hidden * inter);
  const uint16_t* gu = gate_up.data() + expert * hidden * 2 * inter;  // [H][2I]
  for (size_t k = 0; k < hidden; ++k) {
    const uint16_t* row = gu + k * 2 * inter;
    for (size_t j = 0; j < inter; ++j) {
      out.gate[j * hidden + k] = row[2 * j];
      out.up[j * hidden + k] = row[2 * j + 1];
    }
  }
  const uint16_t* dn = down.data() + expert * inter * hidden;  // [I][H]
  for (size_t i = 0; i < inter; ++i)
    for (size_t h = 0; h < hidden; ++h) out.down[h * inter + i] = dn[i * hidden + h];
  return out;
}

namespace {

Result<std::span<const uint16_t>> read_fused(const std::string& name, const SafetensorsIndex& index,
                                             const OpenShards& shards, size_t d0, size_t d1, size_t d2) {
  auto shard = shard_for_tensor(name, index, shards);
  if (!shard.ok()) return make_error("Tensor not found in index: {}", name);
  const TensorInfo* info = (*shard)->find(name);
  if (!info) return make_error("Tensor not in shard: {}", name);
  const std::vector<size_t> want = {d0, d1, d2};
  if (std::vector<size_t>(info->shape.begin(), info->shape.end()) != want)
    return make_error("Failed to read {}: shape [{}], expected [{}]", name, fmt::join(info->shape, ", "),
                      fmt::join(want, ", "));
  return load_typed_tensor<uint16_t>(name, index, shards);
}

}  // namespace

Result<std::vector<ExpertWeights>> load_fused_layer_experts(std::string_view base, const SafetensorsIndex& index,
                                                            const OpenShards& shards, const ModelConfig& config,
                                                            size_t group_size, uint32_t num_bits) {
  const size_t E = config.n_routed_experts, H = config.hidden_size, I = config.moe_intermediate_size;
  auto gate_up = read_fused(fmt::format("{}.gate_up_proj", base), index, shards, E, H, 2 * I);
  if (!gate_up.ok()) return Error{gate_up.error()};
  auto down = read_fused(fmt::format("{}.down_proj", base), index, shards, E, I, H);
  if (!down.ok()) return Error{down.error()};
  if (group_size == 0 || H % group_size != 0 || I % group_size != 0)
    return make_error("Cannot quantize {}: hidden {} and intermediate {} with group_size {}", base, H, I, group_size);

  std::vector<ExpertWeights> out(E);
  pool::for_each_index(E, [&](size_t e) {
    const SplitExpert x = split_fused_expert(*gate_up, *down, e, H, I);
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
