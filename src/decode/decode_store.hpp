// The CPU decode store: quantized non-expert weights, norms, router gates and
// the decode graph of one model. The host refers to every stored item by its
// index in the item's table (weight id, norm id, route id); the tables only grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "decode/decode_graph.hpp"
#include "decode/weight_buffer.hpp"

namespace zelmor {

// One quantized matrix of `rows` outputs and `cols` inputs, CPU transposed layout
// (or its tiled form once `tiled` is set).
struct TransposedWeight {
  WeightBuffer<uint32_t> packed;  // INT4: [K/8][N] u32; INT8: [K][N] i8 in ceil(K*N/4) words
  WeightBuffer<uint16_t> scales;  // [K/group_size][N] bf16
  size_t rows = 0;
  size_t cols = 0;
  size_t group_size = 0;
  bool tiled = false;
  uint8_t num_bits = 4;

  size_t byte_size() const { return packed.size() * 4 + scales.size() * 2; }
};

// One MoE router gate, kept in f32.
struct RouteWeight {
  std::vector<float> data;  // [num_experts][hidden_dim]
  std::optional<std::vector<float>> bias;
  std::optional<std::vector<float>> e_score_corr;
  size_t num_experts = 0;
  size_t hidden_dim = 0;

  size_t byte_size() const {
    return 4 * (data.size() + (bias ? bias->size() : 0) + (e_score_corr ? e_score_corr->size() : 0));
  }
};

struct DecodeStore {
  std::vector<TransposedWeight> weights;
  std::vector<int16_t> act_int16;  // [max_k]
  std::vector<float> act_scales;   // [max_k / group_size]
  std::vector<RouteWeight> route_weights;
  std::vector<std::vector<float>> norm_weights;
  std::vector<float> route_logits, route_scores, route_choice;
  std::vector<MappedRegion> mmap_regions;  // packed region first, then scales
  size_t max_k = 0;
  size_t group_size = 128;
  std::unique_ptr<DecodeGraph> graph;
  bool parallel = true;
  bool norm_bias_one = false;
};

// ---- registry --------------------------------------------------------------

// data: [rows][cols] f32 row-major. Returns the weight id.
size_t store_weight_f32(DecodeStore& s, const float* data, size_t rows, size_t cols, uint8_t num_bits);
size_t store_norm_weight(DecodeStore& s, const float* data, size_t size);
size_t store_route_weight(DecodeStore& s, const float* data, size_t num_experts, size_t hidden_dim,
                          const float* bias, size_t bias_len, const float* e_score_corr, size_t e_score_corr_len);

// out[N] = W[N,K] . input[K] (input quantized to INT16 in the store's scratch).
void store_matmul(DecodeStore& s, size_t weight_id, const float* input, float* output);
// One input, several weights of equal K; outputs[i] receives weight ids[i].
void store_matmul_batch(DecodeStore& s, std::span<const uint64_t> weight_ids, const float* input,
                        std::span<const uint64_t> outputs);

size_t weight_bytes(const DecodeStore& s, size_t weight_id);
size_t total_bytes(const DecodeStore& s);

// Checked table access (internal fault for an id outside the table).
const TransposedWeight& weight_at(const DecodeStore& s, size_t weight_id);
const std::vector<float>& norm_at(const DecodeStore& s, size_t norm_id);

// ---- products on a quantized activation -------------------------------------

// act: [K] i16, act_scales: [K/group_size], out: [N].
void dispatch_matmul_free(const TransposedWeight& w, std::span<const int16_t> act, std::span<const float> act_scales,
                          std::span<float> out, bool parallel);
void dispatch_matmul(const DecodeStore& s, size_t weight_id, std::span<const int16_t> act,
                     std::span<const float> act_scales, std::span<float> out);

// True when a product of `rows` outputs fans out over the pool.
inline bool use_parallel_matmul(bool parallel, size_t rows) { return parallel && rows > 64; }

// ---- one-time reorganisations -----------------------------------------------

// Tiled repack of every decode weight not yet tiled; returns how many were repacked.
size_t repack_decode_weights_tiled(DecodeStore& s);
void repack_to_tiled(DecodeStore& s);
void consolidate_weights_mmap(DecodeStore& s);

}  // namespace zelmor
