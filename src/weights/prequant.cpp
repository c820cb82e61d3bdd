// Pre-quantized INT4 loading. Every size comes from the model's files, so
// malformed shapes end in an error text, never in a read past a tensor.
#include "weights/prequant.hpp"

#include <fmt/format.h>

#include <string>

#include "common/bf16.hpp"
#include "common/log.hpp"

namespace zelmor {
namespace {

struct Shape2 {
  size_t rows;
  size_t cols;
};

// rows and cols from a weight_shape tensor (I32, at least two elements).
Result<Shape2> read_weight_shape(const std::string& name, const SafetensorsIndex& index, const OpenShards& shards) {
  // The weight_shape tensor is read as I32, so each dimension is below 2^31 once it is known not
  // to be negative.
  auto shape = load_typed_tensor<int32_t>(name, index, shards);
  if (!shape.ok()) return Error{shape.error()};
  if (shape->size() < 2) return make_error("Malformed {}: {} elements, expected at least 2", name, shape->size());
  // Only the first two elements are checked and used. Any later elements are ignored.
  if ((*shape)[0] < 0 || (*shape)[1] < 0)
    return make_error("Malformed {}: negative dimension [{}, {}]", name, (*shape)[0], (*shape)[1]);
  return Shape2{static_cast<size_t>((*shape)[0]), static_cast<size_t>((*shape)[1])};
}

// The scales as bf16: BF16 as stored; F16 and F32 only where every value is
// exactly a bf16, so the codes keep the checkpoint's own values.
Result<std::vector<uint16_t>> load_bf16_scales(const std::string& name, const SafetensorsIndex& index,
                                               const OpenShards& shards) {
  auto shard = shard_for_tensor(name, index, shards);
  if (!shard.ok()) return Error{shard.error()};
  const TensorInfo* info = (*shard)->find(name);
  // BF16 scales are copied bit for bit. Any other dtype goes through the f32 path below.
  if (info && info->dtype == Dtype::BF16) {
    auto v = load_typed_tensor<uint16_t>(name, index, shards);
    if (!v.ok()) return Error{v.error()};
    return std::vector<uint16_t>(v->begin(), v->end());
  }
  auto read = load_float_tensor_as_f32(name, index, shards);
  if (!read.ok()) return Error{read.error()};
  const std::vector<float>& wide = *read;
  std::vector<uint16_t> out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const uint16_t b = f32_to_bf16(wide[i]);
    // The scale must survive a round trip through bf16 unchanged: 0.5 does, while 0.1 is refused.
    // A NaN scale never compares equal to itself, so it is always refused.
    if (bf16_to_f32(b) != wide[i])
      return make_error("Failed to read {}: scale {} ({}) is not exactly a bf16 value", name, i, wide[i]);
    out.push_back(b);
  }
  return out;
}

}  // namespace

Result<size_t> detect_prequant_group_size(const SafetensorsIndex& index, const OpenShards& shards,
                                          std::string_view prefix, size_t layer) {
  // Expert 0's gate projection in this layer is taken as the sample for the group size.
  const std::string base = fmt::format("{}.layers.{}.mlp.experts.0.gate_proj", prefix, layer);
  auto shape = read_weight_shape(base + ".weight_shape", index, shards);
  if (!shape.ok()) return Error{shape.error()};
  const size_t orig_cols = shape->cols;

  const std::string scale_name = base + ".weight_scale";
  auto shard = shard_for_tensor(scale_name, index, shards);
  if (!shard.ok()) return Error{shard.error()};
  const TensorInfo* scale = (*shard)->find(scale_name);
  if (!scale) return make_error("Tensor not in shard: {}", scale_name);
  if (scale->shape.size() < 2)
    return make_error("Malformed {}: {} dimensions, expected at least 2", scale_name, scale->shape.size());
  const size_t scale_cols = scale->shape[1];
  if (scale_cols == 0) return make_error("Malformed {}: zero scale columns", scale_name);

  // Integer division truncates. For example, 2048 columns with 16 scale columns gives 128. Having
  // more scale columns than columns gives 0, which is refused.
  const size_t group_size = orig_cols / scale_cols;
  if (group_size == 0)
    return make_error("Malformed {}: {} scale columns for {} columns", scale_name, scale_cols, orig_cols);
  ZLOG(Weights, info, "Detected pre-quantized INT4: orig_cols={}, scale_cols={}, group_size={}", orig_cols,
       scale_cols, group_size);
  return group_size;
}

Result<QuantizedInt4> load_prequantized_weight(std::string_view expert_base, std::string_view projection,
                                               const SafetensorsIndex& index, const OpenShards& shards,
                                               size_t group_size) {
  const std::string base = fmt::format("{}.{}", expert_base, projection);
  const std::string packed_name = base + ".weight_packed";
  const std::string scale_name = base + ".weight_scale";

  auto shape = read_weight_shape(base + ".weight_shape", index, shards);
  if (!shape.ok()) return Error{shape.error()};
  const auto [rows, cols] = *shape;
  auto packed = load_typed_tensor<uint32_t>(packed_name, index, shards);
  if (!packed.ok()) return Error{packed.error()};
  auto scales = load_bf16_scales(scale_name, index, shards);
  if (!scales.ok()) return Error{scales.error()};

  // Checked before group_size is used as a divisor below.
  if (group_size == 0) return make_error("Malformed {}: group_size is zero", scale_name);
  // rows and cols are below 2^31, so these products cannot overflow.
  const size_t expected_words = cols / 8 * rows;
  if (packed->size() != expected_words)
    return make_error("Packed size mismatch: expected {}×{}/8={}, got {}", rows, cols, expected_words, packed->size());
  const size_t expected_scales = rows * (cols / group_size);
  if (scales->size() != expected_scales)
    return make_error("Scale size mismatch: expected {}×{}/{}={}, got {}", rows, cols, group_size, expected_scales,
                      scales->size());
  // The grouped layout needs whole words and whole groups per row.
  if (cols % 8 != 0 || cols % group_size != 0)
    return make_error("Malformed {}: cols {} is not a multiple of 8 and of group_size {}", base + ".weight_shape",
                      cols, group_size);

  QuantizedInt4 q;
  // Copies both into the returned struct, so it does not depend on the loader's buffers after
  // return.
  q.packed.assign(packed->begin(), packed->end());
  q.scales.assign(scales->begin(), scales->end());
  q.rows = rows;
  q.cols = cols;
  q.group_size = group_size;
  return q;
}

}  // namespace zelmor
