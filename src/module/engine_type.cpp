// ZelmorEngine: the host shell over the MoE engine. Each method converts its
// arguments, checks state through the engine's units and converts the result.
#include <array>
#include <cstring>

#include "module/host_call.hpp"
#include "module/types.hpp"
#include "kernel/mxfp4_block.hpp"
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

// Views the host buffer's bytes in place, without copying. The span is valid only while the host
// object that owns `b` stays alive.
std::span<const uint8_t> span_of(const Bytes& b) { return {b.data, b.size}; }

// Moves the vector into the result, so the bytes are handed over rather than copied.
OwnedBytes owned(std::vector<uint8_t>&& v) { return OwnedBytes{std::move(v)}; }

template <typename T>
OwnedBytes owned_copy(std::span<const T> v) {
  // Copies the raw bytes of a typed span into a byte buffer of size_bytes(), that is count ×
  // sizeof(T). For example, 4096 bf16 values (uint16_t) give 8192 bytes.
  OwnedBytes o;
  o.data.resize(v.size_bytes());
  // An empty span may carry a null data pointer, and memcpy with a null source is undefined even
  // for zero bytes. The copy is therefore skipped, and an empty span yields an empty buffer.
  if (!v.empty()) std::memcpy(o.data.data(), v.data(), v.size_bytes());
  return o;
}

Engine* make_engine(bool parallel, OptU64 num_threads, bool skip_shared_experts) {
  // Releases the engine from its owning handle. From here on, whoever holds the returned pointer
  // is responsible for freeing it.
  return create_engine(parallel, num_threads, skip_shared_experts).release();
}

// ---- load and accessors ------------------------------------------------------

void load(Engine& e, std::string model_dir, OptU64 group_size, OptU64 max_layers, OptU64 start_layer, OptU8 num_bits,
          OptU8 cpu_num_bits, OptU8 gpu_num_bits, std::optional<std::string> gguf_path, bool gguf_native,
          std::optional<std::string> cache_dir, bool mxfp4_native) {
  // The leading fields are filled positionally in the order LoadRequest declares them. cache_dir
  // and mxfp4_native are assigned by name just below.
  LoadRequest req{std::move(model_dir), group_size,  max_layers,           start_layer, num_bits,
                  cpu_num_bits,         gpu_num_bits, std::move(gguf_path), gguf_native};
  req.cache_dir = std::move(cache_dir);
  req.mxfp4_native = mxfp4_native;
  // Builds and waits take minutes: other host threads run meanwhile (the
  // exclusive access flag keeps them off this engine) and Ctrl-C stops the
  // build between layers, leaving the earlier model in place.
  HostSignals signals;
  // The callback captures `signals` by reference, so it must not be called after this frame
  // returns. load_engine uses it only during this call.
  req.cancelled = [&signals] { return signals.check(); };
  try {
    // The host lock is released for the lifetime of `unlocked`. That object is destroyed before
    // the catch block runs, so the lock is held again when a signal is raised or the exception is
    // rethrown.
    AllowThreads unlocked;
    load_engine(e, req);
  } catch (...) {
    // A signal that arrived during the build is raised to the host first. The loader's exception
    // then propagates unchanged through `throw;`.
    if (signals.pending()) signals.raise_pending();
    throw;
  }
}

// Reads a flag on the engine itself, so this works before any model is loaded. The accessors below
// need the store.
bool is_parallel(Engine& e) { return e.parallel; }

// The accessors from here to is_marlin_format read through require_store rather than touching
// e.store directly. Each one therefore depends on a loaded model in the same way.
const ModelConfig& cfg(Engine& e) { return require_store(e).config; }
uint64_t num_experts(Engine& e) { return cfg(e).n_routed_experts; }
uint64_t hidden_size(Engine& e) { return cfg(e).hidden_size; }
uint64_t intermediate_size(Engine& e) { return cfg(e).moe_intermediate_size; }
uint64_t top_k(Engine& e) { return cfg(e).num_experts_per_tok; }
uint64_t group_size(Engine& e) { return require_store(e).group_size; }
// Counts the layers held by the store, which covers only the loaded range, not the model's total
// MoE layer count.
uint64_t num_moe_layers(Engine& e) { return store_num_layers(require_store(e)); }
// Native MXFP4 experts are 4-bit elements too.
uint64_t cpu_num_bits(Engine& e) {
  // cpu_num_bits stores a marker value for native MXFP4, and it is reported here as 4. Any other
  // width, such as 8, passes through unchanged.
  const uint8_t b = require_store(e).cpu_num_bits;
  return b == kMxfp4Bits ? 4 : b;
}
// Compares against the marker itself, which is the only way to tell native MXFP4 apart from plain
// 4-bit experts. cpu_num_bits reports both as 4.
bool cpu_mxfp4(Engine& e) { return require_store(e).cpu_num_bits == kMxfp4Bits; }
uint64_t gpu_num_bits(Engine& e) { return require_store(e).gpu_num_bits; }
// Derived from the model config alone, through marlin_w2_padded_n.
uint64_t w2_padded_n(Engine& e) { return marlin_w2_padded_n(cfg(e)); }
// True exactly when the store holds any GGUF expert entries.
bool has_gguf(Engine& e) { return !require_store(e).gguf_experts.empty(); }
bool has_unified(Engine& e) {
  const WeightStore& s = require_store(e);
  // True when either the unified or the Marlin expert collection is non-empty. A store with only
  // Marlin experts also counts.
  return !s.unified_experts.empty() || !s.marlin_experts.empty();
}
// Tests only the Marlin collection, so it can be false while has_unified is true.
bool is_marlin_format(Engine& e) { return !require_store(e).marlin_experts.empty(); }

// ---- compute -------------------------------------------------------------------

OwnedBytes moe_forward(Engine& e, uint64_t layer, Bytes activation_bf16, std::vector<uint64_t> expert_indices,
                       std::vector<float> expert_weights) {
  // The forward's result is copied byte for byte into host-owned bytes. The caller's data
  // therefore does not depend on any engine buffer after this returns. The element type is deduced
  // from the span that engine_moe_forward returns.
  return owned_copy(engine_moe_forward(e, layer, span_of(activation_bf16), expert_indices, expert_weights));
}

void submit_forward(Engine& e, uint64_t layer, Bytes activation_bf16, Bytes topk_ids_i32, Bytes topk_weights_f32,
                    uint64_t batch_size) {
  // The store is checked before the worker, so calling this without a model reports the missing
  // model, whether or not a worker exists.
  if (!e.store) throw runtime_error("Model not loaded — call load() first");
  if (!e.worker) throw runtime_error("Worker not started");
  // Expert ids are validated against the store before anything is queued. A bad id therefore
  // throws while the worker's queue is unchanged.
  check_batch_ids(*e.store, layer, span_of(topk_ids_i32));
  // The hidden size comes from the loaded config, not from the caller, so the activation bytes are
  // split by the model's own H.
  submit_batch(*e.worker, e.store->config.hidden_size, layer, span_of(activation_bf16), span_of(topk_ids_i32),
               span_of(topk_weights_f32), batch_size);
}

OwnedBytes sync_forward(Engine& e) {
  // Only the worker is checked, not the store. The collected bf16 result is copied out as bytes;
  // for example, 2 tokens × H 4096 give 16384 bytes.
  if (!e.worker) throw runtime_error("Worker not started");
  return owned_copy(std::span<const uint16_t>(collect_batch(*e.worker)));
}

void set_routing_config(Engine& e, std::string scoring_func, bool norm_topk_prob, uint64_t topk, uint64_t n_experts,
                        uint64_t hidden, uint64_t num_layers, OptU64 n_group, OptU64 topk_group) {
  // The group limit starts at its default from the aggregate, and may then be replaced from the
  // loaded model and by the explicit arguments, in that order.
  RoutingConfig config{std::move(scoring_func), norm_topk_prob, topk, n_experts, hidden};
  std::optional<RoutedModelDims> model;
  // With no store loaded, `model` stays empty, so check_routing_config receives no model
  // dimensions and the config keeps its default group limit.
  if (e.store) {
    const ModelConfig& c = e.store->config;
    // The model's hidden size, expert count and loaded layer count are gathered so that
    // check_routing_config can compare the caller's values against them.
    model = RoutedModelDims{c.hidden_size, c.n_routed_experts, store_num_layers(*e.store)};
    // A "greedy" router ignores the groups its config may declare.
    if (c.topk_method != "greedy") config.group = GroupLimit{c.n_group, c.topk_group, group_score_for_method(c.topk_method)};
  }
  // Explicit n_group and topk_group override whatever the model supplied. This holds even for a
  // "greedy" model, whose own groups were not taken.
  if (n_group) config.group.n_group = *n_group;
  if (topk_group) config.group.topk_group = *topk_group;
  // Validation runs on a local config before anything is stored. A refused call throws here,
  // leaving e.routing untouched.
  check_routing_config(config, num_layers, model);
  // The namespace is qualified to reach the core function rather than this wrapper of the same
  // name. The config is moved in, so it must not be used after this line.
  zelmor::set_routing_config(e.routing, std::move(config), num_layers);
}

void set_routing_weights(Engine& e, uint64_t layer, Bytes gate_weight_bf16, std::optional<Bytes> correction_bias_f32) {
  std::optional<std::span<const uint8_t>> bias;
  // The bias span is formed only when the host passed one. Otherwise the core receives an empty
  // optional.
  if (correction_bias_f32) bias = span_of(*correction_bias_f32);
  // Qualified for the same reason as in set_routing_config, to avoid resolving to this wrapper.
  zelmor::set_routing_weights(e.routing, layer, span_of(gate_weight_bf16), bias);
}

void moe_direct(Engine& e, uint64_t layer, Address activation_ptr, Address topk_ids_ptr, Address topk_weights_ptr,
                Address output_ptr, uint64_t batch_size, uint64_t topk) {
  // Only the raw address values are unwrapped here. Every check of layer, sizes and addresses is
  // left to forward_moe_direct.
  forward_moe_direct(e, layer, activation_ptr.value, topk_ids_ptr.value, topk_weights_ptr.value, output_ptr.value,
                     batch_size, topk);
}

void moe_routed(Engine& e, uint64_t layer, Address activation_ptr, Address output_ptr) {
  // Same pattern as moe_direct: the routing state set by set_routing_config and
  // set_routing_weights is consulted inside forward_moe_routed.
  forward_moe_routed(e, layer, activation_ptr.value, output_ptr.value);
}

// The engine argument is unused; the sum depends only on the given addresses and count.
void reduce_sum(Engine&, std::vector<Address> input_ptrs, Address output_ptr, uint64_t num_elements) {
  std::vector<const uint16_t*> inputs;
  inputs.reserve(input_ptrs.size());
  // Each address is reinterpreted as a bf16 pointer, and the list order is preserved. The inputs
  // vector is reserved up front so it holds exactly one pointer per address.
  for (Address p : input_ptrs) inputs.push_back(p.as<const uint16_t>());
  reduce_sum_bf16(inputs, output_ptr.as<uint16_t>(), num_elements);
}

// ---- export --------------------------------------------------------------------

template <WeightType T>
OwnedBytes get_range(Engine& e, uint64_t layer, OptU64 start, OptU64 end) {
  // The weight type is fixed at compile time, giving one instantiation per ZELMOR_RANGE_GETTER
  // entry. Missing start or end values are passed on as empty optionals for export_range to
  // resolve.
  return owned(export_range(require_store(e), layer, T, start, end));
}

OwnedBytes get_experts_batch(Engine& e, uint64_t layer, std::vector<uint64_t> expert_ids, std::string weight_type) {
  const WeightStore& s = require_store(e);
  // The return value of marlin_layer is discarded. It is called so that any exception it raises
  // for the layer comes before parse_weight_type examines the string.
  marlin_layer(s, layer);
  return owned(export_batch(s, layer, expert_ids, parse_weight_type(weight_type)));
}

using Four = std::tuple<OwnedBytes, OwnedBytes, OwnedBytes, OwnedBytes>;

PyObject* get_experts_all_batch(Engine& e, uint64_t layer, std::vector<uint64_t> expert_ids) {
  const WeightStore& s = require_store(e);
  // Four separate exports run in the tuple's order: w13 packed, w13 scales, w2 packed, w2 scales.
  // If any one throws, no tuple is built. Unlike get_experts_batch, there is no marlin_layer call
  // first.
  Four out{owned(export_batch(s, layer, expert_ids, WeightType::W13Packed)),
           owned(export_batch(s, layer, expert_ids, WeightType::W13Scales)),
           owned(export_batch(s, layer, expert_ids, WeightType::W2Packed)),
           owned(export_batch(s, layer, expert_ids, WeightType::W2Scales))};
  // to_py turns the tuple of four owned buffers into the host object returned to the caller.
  return to_py(std::move(out));
}

OwnedBytes get_shared_expert_gate(Engine& e, uint64_t layer) {
  const WeightStore& s = require_store(e);
  // The empty check comes first, so a model without gates raises RuntimeError even for an
  // out-of-range layer.
  if (s.shared_gates.empty()) throw runtime_error("No shared expert gate");
  // With 3 gates, layer 3 fails with "moe_layer_idx 3 >= num_moe_layers 3". Valid layers are 0 to
  // 2.
  if (layer >= s.shared_gates.size())
    throw value_error(fmt::format("moe_layer_idx {} >= num_moe_layers {}", layer, s.shared_gates.size()));
  // The layer's stored bf16 vector is copied out as bytes, 2 bytes per value.
  return owned_copy(std::span<const uint16_t>(s.shared_gates[layer]));
}

PyObject* get_shared_expert_weights(Engine& e, uint64_t layer) {
  // export_shared returns four buffers, which are moved, not copied, into the tuple in index order
  // 0 to 3.
  auto four = export_shared(require_store(e), layer);
  Four out{owned(std::move(four[0])), owned(std::move(four[1])), owned(std::move(four[2])), owned(std::move(four[3]))};
  return to_py(std::move(out));
}

// Sizes are listed in the order w13p, w13s, w2p, w2s. This must match the destination order of
// both dests overloads, because the plan pairs them by index.
std::array<size_t, 4> sizes(const ByteArray& a, const ByteArray& b, const ByteArray& c, const ByteArray& d) {
  return {a.size(), b.size(), c.size(), d.size()};
}
// Destinations are taken in the same order as `sizes`, so buffer i gets the capacity checked for
// buffer i.
std::array<uint8_t*, 4> dests(const ByteArray& a, const ByteArray& b, const ByteArray& c, const ByteArray& d) {
  return {a.data(), b.data(), c.data(), d.data()};
}
// The pinned variant turns caller-given addresses into byte pointers in the same four-slot order.
// Their capacities arrive as separate lengths.
std::array<uint8_t*, 4> dests(Address a, Address b, Address c, Address d) {
  return {a.as<uint8_t>(), b.as<uint8_t>(), c.as<uint8_t>(), d.as<uint8_t>()};
}

// The copy runs without the host lock; every check happened before.
void copy_released(const WritePlan& plan, const std::array<uint8_t*, 4>& to) {
  // The lock is taken again when `unlocked` is destroyed after execute_write returns, before
  // control goes back to the host.
  AllowThreads unlocked;
  execute_write(plan, to);
}

void write_all_into(Engine& e, uint64_t layer, ByteArray w13p, ByteArray w13s, ByteArray w2p, ByteArray w2s) {
  // Same as write_range_into except for the bounds 0, 0, the flag set to true and the error
  // wording. The plan checks all four sizes, so copy_released only starts once they have passed.
  const WritePlan plan = plan_routed_write(require_store(e), layer, 0, 0, true, sizes(w13p, w13s, w2p, w2s),
                                           CapacityWording::AllInto);
  copy_released(plan, dests(w13p, w13s, w2p, w2s));
}

void write_range_into(Engine& e, uint64_t layer, uint64_t start, uint64_t end, ByteArray w13p, ByteArray w13s,
                      ByteArray w2p, ByteArray w2s) {
  // The caller's start and end go to the plan with the flag false. A bad range or a short buffer
  // throws here, before any byte is copied.
  const WritePlan plan = plan_routed_write(require_store(e), layer, start, end, false, sizes(w13p, w13s, w2p, w2s),
                                           CapacityWording::RangeInto);
  copy_released(plan, dests(w13p, w13s, w2p, w2s));
}

void write_range_into_pinned(Engine& e, uint64_t layer, uint64_t start, uint64_t end, Address w13p_ptr,
                             uint64_t w13p_len, Address w13s_ptr, uint64_t w13s_len, Address w2p_ptr,
                             uint64_t w2p_len, Address w2s_ptr, uint64_t w2s_len) {
  // Capacities come from the caller's lengths rather than from a host object. For example, 8
  // experts with a per-expert size of 1024 bytes need w13p_len of at least 8192.
  const WritePlan plan = plan_routed_write(require_store(e), layer, start, end, false,
                                           {w13p_len, w13s_len, w2p_len, w2s_len}, CapacityWording::Pinned);
  copy_released(plan, dests(w13p_ptr, w13s_ptr, w2p_ptr, w2s_ptr));
}

void write_shared_into(Engine& e, uint64_t layer, ByteArray w13p, ByteArray w13s, ByteArray w2p, ByteArray w2s) {
  // The shared-expert plan takes no range, because the layer has a single shared expert. The sizes
  // are checked the same way as for routed writes.
  const WritePlan plan = plan_shared_write(require_store(e), layer, sizes(w13p, w13s, w2p, w2s));
  copy_released(plan, dests(w13p, w13s, w2p, w2s));
}

void write_shared_into_pinned(Engine& e, uint64_t layer, Address w13p_ptr, uint64_t w13p_len, Address w13s_ptr,
                              uint64_t w13s_len, Address w2p_ptr, uint64_t w2p_len, Address w2s_ptr,
                              uint64_t w2s_len) {
  // The caller-given lengths are the only capacity information the plan has for these addresses.
  const WritePlan plan = plan_shared_write(require_store(e), layer, {w13p_len, w13s_len, w2p_len, w2s_len});
  copy_released(plan, dests(w13p_ptr, w13s_ptr, w2p_ptr, w2s_ptr));
}

// All of the work is done by engine_repack_to_tiled. It is registered with exclusive access below.
void repack_to_tiled(Engine& e) { engine_repack_to_tiled(e); }

// Methods that only read or export weights, along with submit_forward and sync_forward, use shared
// access.
constexpr Access S = Access::Shared;
// Exclusive access covers load, moe_forward, both routing setters, the two pointer forwards and
// the repack.
constexpr Access X = Access::Exclusive;

#define ZELMOR_RANGE_GETTER(name, type, what)                                                                      \
  method<Engine, get_range<WeightType::type>, S>(                                                                 \
      name, name "($self, moe_layer_idx, start=None, end=None)\n--\n\n"                                            \
                 "Marlin " what " of experts start to end - 1 of one MoE layer, expert after expert.\n\n"           \
                 "moe_layer_idx: int, 0-based over MoE layers, below num_moe_layers().\n"                          \
                 "start, end: int or None (defaults 0 and num_experts()); start <= end <= num_experts(), "          \
                 "start == end gives b''.\n"                                                                        \
                 "Returns bytes: (end - start) x S bytes, S the per-expert size of this buffer "                   \
                 "(get_expert_*(l, 0, 1) has length S).\n"                                                          \
                 "Raises RuntimeError without a model or Marlin experts, ValueError for a bad range.")

// Shared wording of the export methods' arguments.
#define ZELMOR_LAYER_ARG "moe_layer_idx: int, 0-based over MoE layers, below num_moe_layers().\n"
// Argument wording shared by the bytearray write methods. It is joined into their docstrings by
// adjacent string-literal concatenation.
#define ZELMOR_FOUR_BUFS                                                                                            \
  "w13p_buf, w13s_buf, w2p_buf, w2s_buf: bytearray, each at least n x S_t bytes (S_t: the per-expert size of "      \
  "that buffer type, see get_expert_*); written from offset 0, never resized, bytes beyond left unchanged.\n"
// The same wording for the pointer-and-length variants.
#define ZELMOR_FOUR_PTRS                                                                                            \
  "w13p_ptr, w13s_ptr, w2p_ptr, w2s_ptr: int, non-zero addresses of host memory (e.g. pinned tensors' "             \
  "data_ptr()); w13p_len, w13s_len, w2p_len, w2s_len: int, their capacities in bytes, checked before "  \
  "anything is written.\n"

}  // namespace

// Builds the method table, then registers the ZelmorEngine type on the module. It returns false
// when either step leaves a failure.
bool add_engine_type(PyObject* module) {
  // The table is static, so it is built once and its entries outlive this call, as Python keeps
  // pointers into a type's method table. The final all-null entry marks its end.
  static PyMethodDef methods[] = {
      method<Engine, load, X>(
          "load",
          "load($self, model_dir, group_size=None, max_layers=None, start_layer=None, num_bits=None, "
          "cpu_num_bits=None, gpu_num_bits=None, gguf_path=None, gguf_native=False, cache_dir=None, "
          "mxfp4_native=False)\n--\n\n"
          "Loads the routed and shared experts of a Hugging Face model directory, maps its expert caches "
          "(building them from the safetensors shards on first use), places experts on NUMA nodes, tiles them and "
          "starts the asynchronous worker. A failed load keeps the previous model.\n\n"
          "model_dir: str, directory with config.json, model.safetensors.index.json and the shards.\n"
          "group_size: int or None (128); the model's own storage may impose another, see group_size().\n"
          "max_layers, start_layer: int or None; load MoE layers [start_layer, start_layer + max_layers).\n"
          "num_bits: int or None (4); sets both widths unless cpu_num_bits / gpu_num_bits (4 or 8) are given.\n"
          "gguf_path: str or None; with it the CPU experts come from that GGUF file, converted once into the CPU "
          "layout through experts_gguf_avx2_g{group_size}.bin in the cache directory (widths from the GGUF types), "
          "or kept as raw GGUF blocks when gguf_native (bool) is True; the Marlin experts still come from "
          "model_dir.\n"
          "cache_dir: str or None; caches go to <cache_dir>/<config hash>-<model dir name>/ instead of "
          "<model_dir>/.zelmor_cache (also set by ZELMOR_CACHE_DIR; a read-only model_dir falls back to "
          "$XDG_CACHE_HOME/zelmor).\n"
          "mxfp4_native: bool; for a model with MXFP4 experts, keep their E2M1 values and E8M0 block scales for "
          "the CPU (about 4.25 bits per weight, computed exactly by integer kernels) instead of requantizing them "
          "to grouped INT4; needs 4 CPU bits and a group_size divisible by 32, cached as "
          "experts_cpu_mxfp4_g{group_size}.bin.\n"
          "Returns None. Raises RuntimeError with the loader's message, ValueError for bad bit widths."),
      method<Engine, num_experts, S>("num_experts",
                                     "num_experts($self)\n--\n\nNumber of routed experts per MoE layer (int)."),
      method<Engine, hidden_size, S>("hidden_size",
                                     "hidden_size($self)\n--\n\nHidden size H of the loaded model (int)."),
      method<Engine, intermediate_size, S>(
          "intermediate_size", "intermediate_size($self)\n--\n\nIntermediate size I of one routed expert (int)."),
      method<Engine, top_k, S>("top_k", "top_k($self)\n--\n\nExperts selected per token (int)."),
      method<Engine, group_size, S>("group_size",
                                    "group_size($self)\n--\n\nQuantization group size in use (int)."),
      method<Engine, num_moe_layers, S>("num_moe_layers",
                                        "num_moe_layers($self)\n--\n\nNumber of loaded MoE layers (int)."),
      method<Engine, cpu_num_bits, S>("cpu_num_bits",
                                      "cpu_num_bits($self)\n--\n\nBit width of the CPU experts, 4 or 8 (int)."),
      method<Engine, cpu_mxfp4, S>("cpu_mxfp4",
                                   "cpu_mxfp4($self)\n--\n\nWhether the CPU experts are native MXFP4 blocks (bool)."),
      method<Engine, gpu_num_bits, S>("gpu_num_bits",
                                      "gpu_num_bits($self)\n--\n\nBit width of the Marlin experts, 4 or 8 (int)."),
      method<Engine, w2_padded_n, S>(
          "marlin_w2_padded_n",
          "marlin_w2_padded_n($self)\n--\n\nOutput rows of the Marlin down projection, padded (int): H, or H + 64 "
          "when H == I and H is not a multiple of 256."),
      method<Engine, has_gguf, S>("has_gguf",
                                  "has_gguf($self)\n--\n\nWhether the CPU experts are raw GGUF blocks (a native GGUF load) (bool)."),
      method<Engine, has_unified, S>(
          "has_unified", "has_unified($self)\n--\n\nWhether CPU experts in the fused layout are loaded (bool)."),
      method<Engine, is_marlin_format, S>("is_marlin_format",
                                          "is_marlin_format($self)\n--\n\nWhether Marlin experts are loaded (bool)."),
      method<Engine, is_parallel, S>(
          "is_parallel", "is_parallel($self)\n--\n\nWhether the engine spreads work over the worker pool (bool)."),
      method<Engine, moe_forward, X>(
          "moe_forward",
          "moe_forward($self, moe_layer_idx, activation_bf16, expert_indices, expert_weights)\n--\n\n"
          "One MoE layer for one token with the router's choices (shared expert included).\n\n"
          ZELMOR_LAYER_ARG
          "activation_bf16: bytes, H bf16 values (2 x H bytes, little-endian).\n"
          "expert_indices: sequence of int, expert ids below num_experts(); expert_weights: sequence of float, "
          "one routing weight per id.\n"
          "Returns bytes: the layer output, H f32 values (4 x H bytes)."),
      method<Engine, submit_forward, S>(
          "submit_forward",
          "submit_forward($self, moe_layer_idx, activation_bf16, topk_ids_i32, topk_weights_f32, batch_size)"
          "\n--\n\n"
          "Hands a batch of tokens to the asynchronous worker and returns at once (waits only while an earlier "
          "batch is still queued). Collect the result with sync_forward().\n\n"
          ZELMOR_LAYER_ARG
          "activation_bf16: bytes, batch_size x H bf16 values, token-major.\n"
          "topk_ids_i32: bytes, batch_size x k i32 expert ids (-1: skip, the host computes that expert).\n"
          "topk_weights_f32: bytes, batch_size x k f32 routing weights; k = len(topk_ids_i32) / 4 / batch_size.\n"
          "batch_size: int, tokens in the batch.\n"
          "Returns None."),
      method<Engine, sync_forward, S>(
          "sync_forward",
          "sync_forward($self)\n--\n\nWaits for the earliest uncollected batch of submit_forward.\n\n"
          "Returns bytes: batch_size x H bf16 values, token-major. Raises RuntimeError when nothing was submitted "
          "or the worker died (its fault is raised by this call)."),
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
          "Stores one layer's router weight and optional score-correction bias (copied).\n\n"
          "moe_layer_idx: int, below the num_moe_layers of set_routing_config.\n"
          "gate_weight_bf16: bytes, n_experts x hidden_size bf16 values, row-major (one row per expert).\n"
          "correction_bias_f32: bytes or None, n_experts f32 values.\n"
          "Returns None."),
      method<Engine, moe_direct, X>(
          "forward_moe_direct",
          "forward_moe_direct($self, moe_layer_idx, activation_ptr, topk_ids_ptr, topk_weights_ptr, output_ptr, "
          "batch_size, topk)\n--\n\n"
          "MoE layer over host memory (e.g. CPU tensors' data_ptr()); addresses must be non-zero, the regions "
          "valid for the whole call.\n\n"
          ZELMOR_LAYER_ARG
          "activation_ptr: address of batch_size x H bf16 values, token-major.\n"
          "topk_ids_ptr: address of batch_size x topk i32 expert ids (-1: skip that slot).\n"
          "topk_weights_ptr: address of batch_size x topk f32 routing weights.\n"
          "output_ptr: address of batch_size x H bf16 values, overwritten with the layer output.\n"
          "batch_size, topk: int (topk at most 32).\n"
          "Returns None."),
      method<Engine, moe_routed, X>(
          "forward_moe_routed",
          "forward_moe_routed($self, moe_layer_idx, activation_ptr, output_ptr)\n--\n\n"
          "Routes one token with the router weights of set_routing_weights and runs the layer.\n\n"
          ZELMOR_LAYER_ARG
          "activation_ptr: non-zero address of H bf16 values.\n"
          "output_ptr: non-zero address of H bf16 values, overwritten with the layer output.\n"
          "Returns None. Raises RuntimeError when routing is not configured for the layer."),
      method<Engine, reduce_sum, S>(
          "reduce_sum_bf16",
          "reduce_sum_bf16($self, input_ptrs, output_ptr, num_elements)\n--\n\n"
          "Sums bf16 vectors element by element into output_ptr.\n\n"
          "input_ptrs: sequence of int, non-zero addresses of num_elements bf16 values each.\n"
          "output_ptr: non-zero address of num_elements bf16 values, overwritten (may equal an input).\n"
          "num_elements: int.\n"
          "Returns None."),
      ZELMOR_RANGE_GETTER("get_expert_w13_packed", W13Packed, "w13 (fused gate/up) packed u32 words"),
      ZELMOR_RANGE_GETTER("get_expert_w13_scales", W13Scales, "w13 (fused gate/up) 16-bit scales"),
      ZELMOR_RANGE_GETTER("get_expert_w2_packed", W2Packed, "w2 (down) packed u32 words"),
      ZELMOR_RANGE_GETTER("get_expert_w2_scales", W2Scales, "w2 (down) 16-bit scales"),
      method<Engine, get_experts_batch, S>(
          "get_experts_batch",
          "get_experts_batch($self, moe_layer_idx, expert_ids, weight_type)\n--\n\n"
          "One Marlin buffer type of the listed experts, in list order (ids may repeat).\n\n"
          ZELMOR_LAYER_ARG
          "expert_ids: sequence of int, each below num_experts().\n"
          "weight_type: str, one of 'w13_packed', 'w13_scales', 'w2_packed', 'w2_scales'.\n"
          "Returns bytes: len(expert_ids) x S bytes."),
      method<Engine, get_experts_all_batch, S>(
          "get_experts_all_batch",
          "get_experts_all_batch($self, moe_layer_idx, expert_ids)\n--\n\n"
          "The four Marlin buffers of the listed experts, in list order.\n\n"
          ZELMOR_LAYER_ARG
          "expert_ids: sequence of int, each below num_experts().\n"
          "Returns tuple[bytes, bytes, bytes, bytes]: w13 packed, w13 scales, w2 packed, w2 scales."),
      method<Engine, get_shared_expert_gate, S>(
          "get_shared_expert_gate",
          "get_shared_expert_gate($self, moe_layer_idx)\n--\n\n"
          "The gate vector of the layer's gated shared expert: bytes of hidden_size little-endian bf16 values\n"
          "(the model's shared_expert_gate weight, [1, hidden_size]); the shared expert's output is scaled by\n"
          "sigmoid(gate . x). moe_layer_idx (int): 0-based MoE layer of the loaded range. RuntimeError \"No shared\n"
          "expert gate\" when the model's shared expert has none; ValueError for a layer outside the range."),
      method<Engine, get_shared_expert_weights, S>(
          "get_shared_expert_weights",
          "get_shared_expert_weights($self, moe_layer_idx)\n--\n\n"
          "The layer's shared expert in the Marlin layout.\n\n"
          ZELMOR_LAYER_ARG
          "Returns tuple[bytes, bytes, bytes, bytes]: w13 packed, w13 scales, w2 packed, w2 scales. "
          "Raises RuntimeError 'No shared experts' for models without them."),
      method<Engine, write_all_into, S>(
          "write_experts_all_into",
          "write_experts_all_into($self, moe_layer_idx, w13p_buf, w13s_buf, w2p_buf, w2s_buf)\n--\n\n"
          "Copies every routed expert of the layer (n = num_experts()) into four bytearrays, without the GIL.\n\n"
          ZELMOR_LAYER_ARG ZELMOR_FOUR_BUFS
          "Returns None; a buffer that is too small raises ValueError and nothing is written."),
      method<Engine, write_range_into, S>(
          "write_experts_range_into",
          "write_experts_range_into($self, moe_layer_idx, start, end, w13p_buf, w13s_buf, w2p_buf, w2s_buf)\n--\n\n"
          "Copies experts start to end - 1 (n = end - start) into four bytearrays, without the GIL.\n\n"
          ZELMOR_LAYER_ARG
          "start, end: int, start < end <= num_experts() (ValueError otherwise).\n" ZELMOR_FOUR_BUFS
          "Returns None."),
      method<Engine, write_range_into_pinned, S>(
          "write_experts_range_into_pinned",
          "write_experts_range_into_pinned($self, moe_layer_idx, start, end, w13p_ptr, w13p_len, w13s_ptr, "
          "w13s_len, w2p_ptr, w2p_len, w2s_ptr, w2s_len)\n--\n\n"
          "Copies experts start to end - 1 (n = end - start) into host memory, without the GIL; expert j of the "
          "range lands at byte j x S_t of each destination.\n\n"
          ZELMOR_LAYER_ARG
          "start, end: int, start < end <= num_experts() (ValueError otherwise).\n" ZELMOR_FOUR_PTRS
          "Returns None."),
      method<Engine, write_shared_into, S>(
          "write_shared_expert_into",
          "write_shared_expert_into($self, moe_layer_idx, w13p_buf, w13s_buf, w2p_buf, w2s_buf)\n--\n\n"
          "Copies the layer's shared expert (n = 1) into four bytearrays, without the GIL.\n\n"
          ZELMOR_LAYER_ARG ZELMOR_FOUR_BUFS "Returns None."),
      method<Engine, write_shared_into_pinned, S>(
          "write_shared_expert_into_pinned",
          "write_shared_expert_into_pinned($self, moe_layer_idx, w13p_ptr, w13p_len, w13s_ptr, w13s_len, w2p_ptr, "
          "w2p_len, w2s_ptr, w2s_len)\n--\n\n"
          "Copies the layer's shared expert (n = 1) into host memory, without the GIL.\n\n"
          ZELMOR_LAYER_ARG ZELMOR_FOUR_PTRS "Returns None."),
      method<Engine, repack_to_tiled, X>(
          "repack_experts_to_tiled",
          "repack_experts_to_tiled($self)\n--\n\nRepacks CPU experts into the tiled layout. load() already tiles "
          "them; this only succeeds while the engine is the store's sole holder. Returns None."),
      {nullptr, nullptr, 0, nullptr},
  };
  // Building the entries may have left a Python error set. In that case registration stops here
  // and the caller sees false with the error still pending.
  if (PyErr_Occurred()) return false;
  // make_engine is the factory for new instances. The signature line in the docstring gives the
  // host-visible defaults for parallel, num_threads and skip_shared_experts.
  return add_type<Engine, make_engine>(
      module, "zelmor.ZelmorEngine", "ZelmorEngine(parallel=True, num_threads=None, skip_shared_experts=False)\n--\n\n",
      methods);
}

}  // namespace zelmor::host
