// ZelmorEngine: the host shell over the MoE engine. Each method converts its
// arguments, checks state through the engine's units and converts the result.
#include <array>
#include <cstring>

#include "module/host_call.hpp"
#include "module/types.hpp"
#include "moe/engine.hpp"
#include "moe/engine_forward.hpp"
#include "moe/engine_load.hpp"
#include "moe/expert_export.hpp"
#include "moe/moe_worker.hpp"
#include "moe/routing.hpp"

namespace zelmor::host {
namespace {

using OptU64 = std::optional<uint64_t>;
using OptU8 = std::optional<uint8_t>;

std::span<const uint8_t> span_of(const Bytes& b) { return {b.data, b.size}; }

OwnedBytes owned(std::vector<uint8_t>&& v) { return OwnedBytes{std::move(v)}; }

template <typename T>
OwnedBytes owned_copy(std::span<const T> v) {
  OwnedBytes o;
  o.data.resize(v.size_bytes());
  if (!v.empty()) std::memcpy(o.data.data(), v.data(), v.size_bytes());
  return o;
}

Engine* make_engine(bool parallel, OptU64 num_threads, bool skip_shared_experts) {
  return create_engine(parallel, num_threads, skip_shared_experts).release();
}

// ---- load and accessors ------------------------------------------------------

void load(Engine& e, std::string model_dir, OptU64 group_size, OptU64 max_layers, OptU64 start_layer, OptU8 num_bits,
          OptU8 cpu_num_bits, OptU8 gpu_num_bits, std::optional<std::string> gguf_path, bool gguf_native) {
  LoadRequest req{std::move(model_dir), group_size,  max_layers,           start_layer, num_bits,
                  cpu_num_bits,         gpu_num_bits, std::move(gguf_path), gguf_native};
  load_engine(e, req);
}

bool is_parallel(Engine& e) { return e.parallel; }

const ModelConfig& cfg(Engine& e) { return require_store(e).config; }
uint64_t num_experts(Engine& e) { return cfg(e).n_routed_experts; }
uint64_t hidden_size(Engine& e) { return cfg(e).hidden_size; }
uint64_t intermediate_size(Engine& e) { return cfg(e).moe_intermediate_size; }
uint64_t top_k(Engine& e) { return cfg(e).num_experts_per_tok; }
uint64_t group_size(Engine& e) { return require_store(e).group_size; }
uint64_t num_moe_layers(Engine& e) { return store_num_layers(require_store(e)); }
uint64_t cpu_num_bits(Engine& e) { return require_store(e).cpu_num_bits; }
uint64_t gpu_num_bits(Engine& e) { return require_store(e).gpu_num_bits; }
uint64_t w2_padded_n(Engine& e) { return marlin_w2_padded_n(cfg(e)); }
bool has_gguf(Engine& e) { return (require_store(e), false); }
bool has_unified(Engine& e) {
  const WeightStore& s = require_store(e);
  return !s.unified_experts.empty() || !s.marlin_experts.empty();
}
bool is_marlin_format(Engine& e) { return !require_store(e).marlin_experts.empty(); }

// ---- compute -------------------------------------------------------------------

OwnedBytes moe_forward(Engine& e, uint64_t layer, Bytes activation_bf16, std::vector<uint64_t> expert_indices,
                       std::vector<float> expert_weights) {
  return owned_copy(engine_moe_forward(e, layer, span_of(activation_bf16), expert_indices, expert_weights));
}

void submit_forward(Engine& e, uint64_t layer, Bytes activation_bf16, Bytes topk_ids_i32, Bytes topk_weights_f32,
                    uint64_t batch_size) {
  if (!e.store) throw runtime_error("Model not loaded — call load() first");
  if (!e.worker) throw runtime_error("Worker not started");
  submit_batch(*e.worker, e.store->config.hidden_size, layer, span_of(activation_bf16), span_of(topk_ids_i32),
               span_of(topk_weights_f32), batch_size);
}

OwnedBytes sync_forward(Engine& e) {
  if (!e.worker) throw runtime_error("Worker not started");
  return owned_copy(std::span<const uint16_t>(collect_batch(*e.worker)));
}

void set_routing_config(Engine& e, std::string scoring_func, bool norm_topk_prob, uint64_t topk, uint64_t n_experts,
                        uint64_t hidden, uint64_t num_layers, OptU64 n_group, OptU64 topk_group) {
  RoutingConfig config{std::move(scoring_func), norm_topk_prob, topk, n_experts, hidden};
  std::optional<RoutedModelDims> model;
  if (e.store) {
    const ModelConfig& c = e.store->config;
    model = RoutedModelDims{c.hidden_size, c.n_routed_experts, store_num_layers(*e.store)};
    // A "greedy" router ignores the groups its config may declare.
    if (c.topk_method != "greedy") config.group = GroupLimit{c.n_group, c.topk_group, group_score_for_method(c.topk_method)};
  }
  if (n_group) config.group.n_group = *n_group;
  if (topk_group) config.group.topk_group = *topk_group;
  check_routing_config(config, num_layers, model);
  zelmor::set_routing_config(e.routing, std::move(config), num_layers);
}

void set_routing_weights(Engine& e, uint64_t layer, Bytes gate_weight_bf16, std::optional<Bytes> correction_bias_f32) {
  std::optional<std::span<const uint8_t>> bias;
  if (correction_bias_f32) bias = span_of(*correction_bias_f32);
  zelmor::set_routing_weights(e.routing, layer, span_of(gate_weight_bf16), bias);
}

void moe_direct(Engine& e, uint64_t layer, uint64_t activation_ptr, uint64_t topk_ids_ptr, uint64_t topk_weights_ptr,
                uint64_t output_ptr, uint64_t batch_size, uint64_t topk) {
  forward_moe_direct(e, layer, activation_ptr, topk_ids_ptr, topk_weights_ptr, output_ptr, batch_size, topk);
}

void moe_routed(Engine& e, uint64_t layer, uint64_t activation_ptr, uint64_t output_ptr) {
  forward_moe_routed(e, layer, activation_ptr, output_ptr);
}

void reduce_sum(Engine&, std::vector<uint64_t> input_ptrs, uint64_t output_ptr, uint64_t num_elements) {
  std::vector<const uint16_t*> inputs;
  inputs.reserve(input_ptrs.size());
  for (uint64_t p : input_ptrs) inputs.push_back(reinterpret_cast<const uint16_t*>(p));
  reduce_sum_bf16(inputs, reinterpret_cast<uint16_t*>(output_ptr), num_elements);
}

// ---- export --------------------------------------------------------------------

template <WeightType T>
OwnedBytes get_range(Engine& e, uint64_t layer, OptU64 start, OptU64 end) {
  return owned(export_range(require_store(e), layer, T, start, end));
}

OwnedBytes get_experts_batch(Engine& e, uint64_t layer, std::vector<uint64_t> expert_ids, std::string weight_type) {
  const WeightStore& s = require_store(e);
  marlin_layer(s, layer);
  return owned(export_batch(s, layer, expert_ids, parse_weight_type(weight_type)));
}

using Four = std::tuple<OwnedBytes, OwnedBytes, OwnedBytes, OwnedBytes>;

PyObject* get_experts_all_batch(Engine& e, uint64_t layer, std::vector<uint64_t> expert_ids) {
  const WeightStore& s = require_store(e);
  Four out{owned(export_batch(s, layer, expert_ids, WeightType::W13Packed)),
           owned(export_batch(s, layer, expert_ids, WeightType::W13Scales)),
           owned(export_batch(s, layer, expert_ids, WeightType::W2Packed)),
           owned(export_batch(s, layer, expert_ids, WeightType::W2Scales))};
  return to_py(std::move(out));
}

OwnedBytes get_shared_expert_gate(Engine& e, uint64_t layer) {
  const WeightStore& s = require_store(e);
  if (s.shared_gates.empty()) throw runtime_error("No shared expert gate");
  if (layer >= s.shared_gates.size())
    throw value_error(fmt::format("moe_layer_idx {} >= num_moe_layers {}", layer, s.shared_gates.size()));
  return owned_copy(std::span<const uint16_t>(s.shared_gates[layer]));
}

PyObject* get_shared_expert_weights(Engine& e, uint64_t layer) {
  auto four = export_shared(require_store(e), layer);
  Four out{owned(std::move(four[0])), owned(std::move(four[1])), owned(std::move(four[2])), owned(std::move(four[3]))};
  return to_py(std::move(out));
}

std::array<size_t, 4> sizes(const ByteArray& a, const ByteArray& b, const ByteArray& c, const ByteArray& d) {
  return {a.size(), b.size(), c.size(), d.size()};
}
std::array<uint8_t*, 4> dests(const ByteArray& a, const ByteArray& b, const ByteArray& c, const ByteArray& d) {
  return {a.data(), b.data(), c.data(), d.data()};
}
std::array<uint8_t*, 4> dests(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return {reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(b), reinterpret_cast<uint8_t*>(c),
          reinterpret_cast<uint8_t*>(d)};
}

// The copy runs without the host lock; every check happened before.
void copy_released(const WritePlan& plan, const std::array<uint8_t*, 4>& to) {
  AllowThreads unlocked;
  execute_write(plan, to);
}

void write_all_into(Engine& e, uint64_t layer, ByteArray w13p, ByteArray w13s, ByteArray w2p, ByteArray w2s) {
  const WritePlan plan = plan_routed_write(require_store(e), layer, 0, 0, true, sizes(w13p, w13s, w2p, w2s),
                                           CapacityWording::AllInto);
  copy_released(plan, dests(w13p, w13s, w2p, w2s));
}

void write_range_into(Engine& e, uint64_t layer, uint64_t start, uint64_t end, ByteArray w13p, ByteArray w13s,
                      ByteArray w2p, ByteArray w2s) {
  const WritePlan plan = plan_routed_write(require_store(e), layer, start, end, false, sizes(w13p, w13s, w2p, w2s),
                                           CapacityWording::RangeInto);
  copy_released(plan, dests(w13p, w13s, w2p, w2s));
}

void write_range_into_pinned(Engine& e, uint64_t layer, uint64_t start, uint64_t end, uint64_t w13p_ptr,
                             uint64_t w13p_len, uint64_t w13s_ptr, uint64_t w13s_len, uint64_t w2p_ptr,
                             uint64_t w2p_len, uint64_t w2s_ptr, uint64_t w2s_len) {
  const WritePlan plan = plan_routed_write(require_store(e), layer, start, end, false,
                                           {w13p_len, w13s_len, w2p_len, w2s_len}, CapacityWording::Pinned);
  copy_released(plan, dests(w13p_ptr, w13s_ptr, w2p_ptr, w2s_ptr));
}

void write_shared_into(Engine& e, uint64_t layer, ByteArray w13p, ByteArray w13s, ByteArray w2p, ByteArray w2s) {
  const WritePlan plan = plan_shared_write(require_store(e), layer, sizes(w13p, w13s, w2p, w2s));
  copy_released(plan, dests(w13p, w13s, w2p, w2s));
}

void write_shared_into_pinned(Engine& e, uint64_t layer, uint64_t w13p_ptr, uint64_t w13p_len, uint64_t w13s_ptr,
                              uint64_t w13s_len, uint64_t w2p_ptr, uint64_t w2p_len, uint64_t w2s_ptr,
                              uint64_t w2s_len) {
  const WritePlan plan = plan_shared_write(require_store(e), layer, {w13p_len, w13s_len, w2p_len, w2s_len});
  copy_released(plan, dests(w13p_ptr, w13s_ptr, w2p_ptr, w2s_ptr));
}

void repack_to_tiled(Engine& e) { engine_repack_to_tiled(e); }

constexpr Access S = Access::Shared;
constexpr Access X = Access::Exclusive;

#define ZELMOR_RANGE_GETTER(name, type, what)                                                                      \
  method<Engine, get_range<WeightType::type>, S>(                                                                 \
      name, name "($self, moe_layer_idx, start=None, end=None)\n--\n\nMarlin " what                                \
                 " of experts start to end - 1 (default: all), expert after expert.")

}  // namespace

bool add_engine_type(PyObject* module) {
  static PyMethodDef methods[] = {
      method<Engine, load, X>(
          "load",
          "load($self, model_dir, group_size=None, max_layers=None, start_layer=None, num_bits=None, "
          "cpu_num_bits=None, gpu_num_bits=None, gguf_path=None, gguf_native=False)\n--\n\n"
          "Loads the experts of a model directory (building or mapping its caches), places them on NUMA nodes, "
          "tiles them and starts the asynchronous worker. A failed load keeps the previous model."),
      method<Engine, num_experts, S>("num_experts", "num_experts($self)\n--\n\nNumber of routed experts per MoE layer."),
      method<Engine, hidden_size, S>("hidden_size", "hidden_size($self)\n--\n\nHidden size of the loaded model."),
      method<Engine, intermediate_size, S>("intermediate_size",
                                           "intermediate_size($self)\n--\n\nIntermediate size of one routed expert."),
      method<Engine, top_k, S>("top_k", "top_k($self)\n--\n\nExperts selected per token."),
      method<Engine, group_size, S>("group_size", "group_size($self)\n--\n\nQuantization group size in use."),
      method<Engine, num_moe_layers, S>("num_moe_layers", "num_moe_layers($self)\n--\n\nNumber of loaded MoE layers."),
      method<Engine, cpu_num_bits, S>("cpu_num_bits", "cpu_num_bits($self)\n--\n\nBit width of the CPU experts."),
      method<Engine, gpu_num_bits, S>("gpu_num_bits", "gpu_num_bits($self)\n--\n\nBit width of the Marlin experts."),
      method<Engine, w2_padded_n, S>(
          "marlin_w2_padded_n", "marlin_w2_padded_n($self)\n--\n\nOutput rows of the Marlin down projection, padded."),
      method<Engine, has_gguf, S>("has_gguf", "has_gguf($self)\n--\n\nWhether the CPU experts came from a GGUF file."),
      method<Engine, has_unified, S>("has_unified",
                                     "has_unified($self)\n--\n\nWhether CPU experts in the fused layout are loaded."),
      method<Engine, is_marlin_format, S>("is_marlin_format",
                                          "is_marlin_format($self)\n--\n\nWhether Marlin experts are loaded."),
      method<Engine, is_parallel, S>("is_parallel",
                                     "is_parallel($self)\n--\n\nWhether the engine spreads work over the worker pool."),
      method<Engine, moe_forward, X>(
          "moe_forward",
          "moe_forward($self, moe_layer_idx, activation_bf16, expert_indices, expert_weights)\n--\n\n"
          "One MoE layer for one token with the router's choices; returns the f32 output as bytes."),
      method<Engine, submit_forward, S>(
          "submit_forward",
          "submit_forward($self, moe_layer_idx, activation_bf16, topk_ids_i32, topk_weights_f32, batch_size)\n--\n\n"
          "Hands a batch to the asynchronous worker and returns at once (waits only while a batch is queued)."),
      method<Engine, sync_forward, S>(
          "sync_forward", "sync_forward($self)\n--\n\nThe bf16 output of the earliest uncollected batch, waiting for it."),
      method<Engine, set_routing_config, X>(
          "set_routing_config",
          "set_routing_config($self, scoring_func, norm_topk_prob, topk, n_experts, hidden_size, num_moe_layers, "
          "n_group=None, topk_group=None)\n--\n\n"
          "Configures routing for forward_moe_routed and clears all router weights.\n\n"
          "scoring_func (str): \"sigmoid\", anything else is softmax. norm_topk_prob (bool): normalise the chosen\n"
          "weights to sum 1. topk, n_experts, hidden_size, num_moe_layers (int): experts per token, router rows,\n"
          "router row length, layers of the router table. n_group, topk_group (int or None): group-limited choice,\n"
          "the experts split into n_group equal groups of which the best topk_group stay eligible; None takes the\n"
          "loaded model's n_group / topk_group (1 and 1 without a model or with topk_method \"greedy\"); 1 and 1\n"
          "is a plain top-k. Groups are scored as the model's topk_method says (\"group_limited_greedy\": best\n"
          "score; otherwise the sum of the two best bias-corrected scores). With a model loaded, hidden_size and\n"
          "n_experts must equal the model's and num_moe_layers may not exceed the loaded MoE layers; topk may not\n"
          "exceed n_experts and n_group must divide n_experts. A refused call raises ValueError and changes\n"
          "nothing. Returns None."),
      method<Engine, set_routing_weights, X>(
          "set_routing_weights",
          "set_routing_weights($self, moe_layer_idx, gate_weight_bf16, correction_bias_f32=None)\n--\n\n"
          "Stores one layer's router weight and optional correction bias."),
      method<Engine, moe_direct, X>(
          "forward_moe_direct",
          "forward_moe_direct($self, moe_layer_idx, activation_ptr, topk_ids_ptr, topk_weights_ptr, output_ptr, "
          "batch_size, topk)\n--\n\n"
          "MoE layer over host memory: reads routing results, writes the bf16 output in place. Id -1 skips."),
      method<Engine, moe_routed, X>(
          "forward_moe_routed",
          "forward_moe_routed($self, moe_layer_idx, activation_ptr, output_ptr)\n--\n\n"
          "Routes one token with the stored router weights and writes the bf16 layer output in place."),
      method<Engine, reduce_sum, S>(
          "reduce_sum_bf16",
          "reduce_sum_bf16($self, input_ptrs, output_ptr, num_elements)\n--\n\n"
          "Sums bf16 vectors element by element into output_ptr."),
      ZELMOR_RANGE_GETTER("get_expert_w13_packed", W13Packed, "w13 packed words"),
      ZELMOR_RANGE_GETTER("get_expert_w13_scales", W13Scales, "w13 scales"),
      ZELMOR_RANGE_GETTER("get_expert_w2_packed", W2Packed, "w2 packed words"),
      ZELMOR_RANGE_GETTER("get_expert_w2_scales", W2Scales, "w2 scales"),
      method<Engine, get_experts_batch, S>(
          "get_experts_batch",
          "get_experts_batch($self, moe_layer_idx, expert_ids, weight_type)\n--\n\n"
          "One Marlin buffer type of the listed experts, in list order."),
      method<Engine, get_experts_all_batch, S>(
          "get_experts_all_batch",
          "get_experts_all_batch($self, moe_layer_idx, expert_ids)\n--\n\n"
          "The four Marlin buffers of the listed experts as a tuple (w13 packed, w13 scales, w2 packed, w2 scales)."),
      method<Engine, get_shared_expert_gate, S>(
          "get_shared_expert_gate",
          "get_shared_expert_gate($self, moe_layer_idx)\n--\n\n"
          "The gate vector of the layer's gated shared expert: bytes of hidden_size little-endian bf16 values\n"
          "(the model's shared_expert_gate weight, [1, hidden_size]); the shared expert's output is scaled by\n"
          "sigmoid(gate . x). moe_layer_idx (int): 0-based MoE layer of the loaded range. RuntimeError \"No shared\n"
          "expert gate\" when the model's shared expert has none; ValueError for a layer outside the range."),
      method<Engine, get_shared_expert_weights, S>(
          "get_shared_expert_weights",
          "get_shared_expert_weights($self, moe_layer_idx)\n--\n\nThe layer's shared expert, four Marlin buffers."),
      method<Engine, write_all_into, S>(
          "write_experts_all_into",
          "write_experts_all_into($self, moe_layer_idx, w13p_buf, w13s_buf, w2p_buf, w2s_buf)\n--\n\n"
          "Copies every routed expert of the layer into four bytearrays, without the GIL."),
      method<Engine, write_range_into, S>(
          "write_experts_range_into",
          "write_experts_range_into($self, moe_layer_idx, start, end, w13p_buf, w13s_buf, w2p_buf, w2s_buf)\n--\n\n"
          "Copies experts start to end - 1 into four bytearrays, without the GIL."),
      method<Engine, write_range_into_pinned, S>(
          "write_experts_range_into_pinned",
          "write_experts_range_into_pinned($self, moe_layer_idx, start, end, w13p_ptr, w13p_len, w13s_ptr, "
          "w13s_len, w2p_ptr, w2p_len, w2s_ptr, w2s_len)\n--\n\n"
          "Copies experts start to end - 1 into host memory of the given capacities, without the GIL."),
      method<Engine, write_shared_into, S>(
          "write_shared_expert_into",
          "write_shared_expert_into($self, moe_layer_idx, w13p_buf, w13s_buf, w2p_buf, w2s_buf)\n--\n\n"
          "Copies the layer's shared expert into four bytearrays, without the GIL."),
      method<Engine, write_shared_into_pinned, S>(
          "write_shared_expert_into_pinned",
          "write_shared_expert_into_pinned($self, moe_layer_idx, w13p_ptr, w13p_len, w13s_ptr, w13s_len, w2p_ptr, "
          "w2p_len, w2s_ptr, w2s_len)\n--\n\n"
          "Copies the layer's shared expert into host memory of the given capacities, without the GIL."),
      method<Engine, repack_to_tiled, X>(
          "repack_experts_to_tiled",
          "repack_experts_to_tiled($self)\n--\n\nRepacks CPU experts into the tiled layout (only while unshared)."),
      {nullptr, nullptr, 0, nullptr},
  };
  if (PyErr_Occurred()) return false;
  return add_type<Engine, make_engine>(
      module, "zelmor.ZelmorEngine", "ZelmorEngine(parallel=True, num_threads=None, skip_shared_experts=False)\n--\n\n",
      methods);
}

}  // namespace zelmor::host
