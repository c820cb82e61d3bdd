// The weight registry of the decode store and its matrix-vector products.
#include "decode/decode_store.hpp"

#include <algorithm>

#include "common/fault.hpp"
#include "common/host_address.hpp"
#include "common/log.hpp"
#include "decode/weight_quant.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/matmul_transposed.hpp"

namespace zelmor {

// Holds the store's quantized projection weights, norm vectors and router weights in append-only
// lists whose indices are the ids returned to callers, and runs matrix-vector products on them. A
// product quantizes an f32 input into int16 codes with one scale per group, then calls the
// transposed kernel chosen by bit width, row count and tile layout. Storing a weight grows the
// store's activation scratch to the widest weight seen, which store_matmul and store_matmul_batch
// quantize into; storing a router weight likewise grows the router scratch to the largest expert
// count.
size_t store_weight_f32(DecodeStore& s, const float* data, size_t rows, size_t cols, uint8_t num_bits) {
  if (num_bits != 4 && num_bits != 8) throw value_error(fmt::format("num_bits must be 4 or 8, got {}", num_bits));
  // cols must split into whole groups of a nonzero group size, e.g. cols 4096 with group size 128
  // is 32 groups; INT4 also needs cols divisible by 8.
  if (s.group_size == 0 || cols % s.group_size != 0)
    throw value_error(fmt::format("cols {} must be divisible by group_size {}", cols, s.group_size));
  if (num_bits == 4 && cols % 8 != 0) throw value_error(fmt::format("cols {} must be divisible by 8 for INT4", cols));

  QuantizedTransposed q = quantize_weight_f32_transposed(data, rows, cols, s.group_size, num_bits);
  TransposedWeight w;
  w.packed.assign(std::move(q.packed));
  w.scales.assign(std::move(q.scales));
  w.rows = rows;
  w.cols = cols;
  w.group_size = s.group_size;
  w.num_bits = num_bits;
  const double kb = static_cast<double>(w.byte_size()) / 1024.0;
  s.weights.push_back(std::move(w));
  // Only a wider weight regrows the scratch, discarding its contents; act_scales gets cols /
  // group_size entries, exact by the check above.
  if (cols > s.max_k) {
    s.max_k = cols;
    s.act_int16.assign(cols, 0);
    s.act_scales.assign(cols / s.group_size, 0.0f);
  }
  // Ids are positions in the weights list, stable because the list is only appended.
  const size_t id = s.weights.size() - 1;
  ZLOG(Decode, debug, "Stored weight {}: [{}x{}] INT{} transposed, {:.1f} KB", id, rows, cols, num_bits, kb);
  return id;
}

size_t store_norm_weight(DecodeStore& s, const float* data, size_t size) {
  s.norm_weights.emplace_back(data, data + size);
  return s.norm_weights.size() - 1;
}

size_t store_route_weight(DecodeStore& s, const float* data, size_t num_experts, size_t hidden_dim,
                          const float* bias, size_t bias_len, const float* e_score_corr, size_t e_score_corr_len) {
  RouteWeight r;
  r.data.assign(data, data + num_experts * hidden_dim);
  // Bias and score correction are kept only with a non-null pointer and positive length; otherwise
  // they stay empty.
  if (bias && bias_len > 0) r.bias.emplace(bias, bias + bias_len);
  if (e_score_corr && e_score_corr_len > 0) r.e_score_corr.emplace(e_score_corr, e_score_corr + e_score_corr_len);
  r.num_experts = num_experts;
  r.hidden_dim = hidden_dim;
  // Router scratch covers the largest expert count stored.
  if (s.route_logits.size() < num_experts) {
    s.route_logits.resize(num_experts);
    s.route_scores.resize(num_experts);
    s.route_choice.resize(num_experts);
  }
  s.route_weights.push_back(std::move(r));
  return s.route_weights.size() - 1;
}

const TransposedWeight& weight_at(const DecodeStore& s, size_t weight_id) {
  ZELMOR_ASSERT_MSG(weight_id < s.weights.size(), "weight id {} out of range ({})", weight_id, s.weights.size());
  return s.weights[weight_id];
}

const std::vector<float>& norm_at(const DecodeStore& s, size_t norm_id) {
  ZELMOR_ASSERT_MSG(norm_id < s.norm_weights.size(), "norm id {} out of range ({})", norm_id, s.norm_weights.size());
  return s.norm_weights[norm_id];
}

void dispatch_matmul_free(const TransposedWeight& w, std::span<const int16_t> act, std::span<const float> act_scales,
                          std::span<float> out, bool parallel) {
  if (w.num_bits != 4 && w.num_bits != 8) fail("internal error: entered unreachable code");
  ZELMOR_ASSERT(w.group_size != 0);
  // The spans must cover cols codes, cols / group_size scales and rows outputs; the kernel gets
  // exactly those prefixes, so longer scratch is fine.
  require_at_least(act.size(), w.cols, "activation");
  require_at_least(act_scales.size(), w.cols / w.group_size, "activation scales");
  require_at_least(out.size(), w.rows, "output");
  // use_parallel_matmul decides from the store's flag and the row count whether the parallel
  // kernel is used.
  const TransposedMatmulFn fn = transposed_matmul_fn(w.num_bits, use_parallel_matmul(parallel, w.rows), w.tiled);
  fn(w.packed.span(), w.scales.span(), act.first(w.cols), act_scales.first(w.cols / w.group_size),
     out.first(w.rows), w.cols, w.rows, w.group_size);
}

void dispatch_matmul(const DecodeStore& s, size_t weight_id, std::span<const int16_t> act,
                     std::span<const float> act_scales, std::span<float> out) {
  dispatch_matmul_free(weight_at(s, weight_id), act, act_scales, out, s.parallel);
}

namespace {

// Quantizes input[0..K] into the store's shared scratch.
void quantize_into_store(DecodeStore& s, const float* input, size_t k, size_t group_size) {
  ZELMOR_ASSERT(group_size != 0);
  quantize_activation_int16_f32(std::span<const float>(input, k), group_size,
                                std::span<int16_t>(s.act_int16).first(k),
                                std::span<float>(s.act_scales).first(k / group_size));
}

}  // namespace

void store_matmul(DecodeStore& s, size_t weight_id, const float* input, float* output) {
  // An out-of-range id throws value_error here, whereas weight_at asserts.
  if (weight_id >= s.weights.size())
    throw value_error(fmt::format("weight_id {} out of range ({})", weight_id, s.weights.size()));
  const TransposedWeight& w = s.weights[weight_id];
  quantize_into_store(s, input, w.cols, w.group_size);
  dispatch_matmul(s, weight_id, s.act_int16, s.act_scales, std::span<float>(output, w.rows));
}

void store_matmul_batch(DecodeStore& s, std::span<const uint64_t> weight_ids, const float* input,
                        std::span<const uint64_t> outputs) {
  if (weight_ids.size() != outputs.size()) throw value_error("weight_ids and output_ptrs must have same length");
  // An empty batch does nothing, not even quantizing the input.
  if (weight_ids.empty()) return;
  const TransposedWeight& first = weight_at(s, weight_ids[0]);
  const size_t k = first.cols;
  // The input is quantized once with the first weight's K and group size, and every weight reads
  // that quantization, so each must share the same K.
  quantize_into_store(s, input, k, first.group_size);
  for (size_t i = 0; i < weight_ids.size(); ++i) {
    const TransposedWeight& w = weight_at(s, weight_ids[i]);
    if (w.cols != k) fail("All weights in batch must have same K");
    float* out = host_ptr<float>(outputs[i]);
    dispatch_matmul(s, weight_ids[i], s.act_int16, s.act_scales, std::span<float>(out, w.rows));
  }
}

size_t weight_bytes(const DecodeStore& s, size_t weight_id) { return weight_at(s, weight_id).byte_size(); }

// Counts projection and router weights; norm vectors are not included.
size_t total_bytes(const DecodeStore& s) {
  size_t total = 0;
  for (const auto& w : s.weights) total += w.byte_size();
  for (const auto& r : s.route_weights) total += r.byte_size();
  return total;
}

}  // namespace zelmor
