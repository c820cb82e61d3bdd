// The three ways of splitting a token's experts over threads, shared by both
// storage kinds through one template over the expert record.
#include "moe/layer_forward.hpp"

#include <sched.h>

#include <algorithm>
#include <numa.h>

#include "common/fault.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/kernel_checks.hpp"
#include "moe/expert_forward.hpp"
#include "moe/index_checks.hpp"
#include "moe/gguf_forward.hpp"
#include "moe/expert_split.hpp"
#include "moe/expert_sum.hpp"
#include "moe/shared_gate.hpp"
#include "numa/run_on_node.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Byte step between successive prefetch hints: a 1 MiB buffer receives 2048 hints.
constexpr size_t kPrefetchStride = 512;

// Issues read prefetches with locality 0 across any contiguous buffer. The byte length is the
// element count times the element size.
template <typename Buffer>
void prefetch_nta(const Buffer& buf) {
  const char* p = reinterpret_cast<const char*>(buf.data());
  const size_t len = buf.size() * sizeof(*buf.data());
  for (size_t off = 0; off < len; off += kPrefetchStride) __builtin_prefetch(p + off, 0, 0);
}

// Storage-kind specifics: where the records are, what a thread's scratch is,
// how the token is prepared once and how one expert is computed.
struct UnifiedKind {
  using Record = UnifiedExpertWeights;
  using Scratch = ExpertScratch;
  // These are references into the store, so a kind value must not outlive the WeightStore it was
  // built from.
  const std::vector<std::vector<Record>>& experts;
  const std::vector<Record>& shared;
  float swiglu_limit;
  float swiglu_alpha;

  // Takes the CPU unified tables, or the marlin tables when those are empty, plus the model's
  // SwiGLU limit and alpha.
  static UnifiedKind of(const WeightStore& s) {
    const UnifiedRecords r = unified_records(s);
    return {r.routed, r.shared, s.config.swiglu_limit, s.config.swiglu_alpha};
  }
  // Quantizes the token once into main.act_codes and act_scales. Every routed and shared compute
  // then reads these from main.
  static void prepare(std::span<const uint16_t> activation, Scratch& main) { quantize_into(activation, main); }
  // The bf16 activation is unused here; the quantized codes in `act` stand in for it.
  void compute(const Record& r, std::span<const uint16_t>, const Scratch& act, Scratch& out, bool parallel) const {
    expert_forward_unified(r, act.act_codes, act.act_scales, out, swiglu_limit, swiglu_alpha, parallel);
  }
  // All of a token's experts on the pool in chunk-granular tasks: pool[i] gets expert ids[i].
  void compute_all(const std::vector<Record>& records, std::span<const size_t> ids, std::span<const uint16_t>,
                   const Scratch& act, std::span<Scratch> pool) const {
    // The pointer list follows ids order, so expert ids[i] lands in pool[i]. The later weighted
    // sum pairs pool[i] with weights[i].
    std::vector<const Record*> chosen;
    for (size_t id : ids) chosen.push_back(&records[id]);
    forward_unified_experts_split(chosen, act.act_codes, act.act_scales, pool, swiglu_limit, swiglu_alpha);
  }
  static const float* out(const Scratch& s) { return s.expert_out.data(); }
  // A layer has a shared expert exactly when its index falls inside the shared table.
  bool has_shared(size_t layer) const { return layer < shared.size(); }
  static void prefetch(const Record& r) {
    prefetch_nta(r.w13_packed);
    prefetch_nta(r.w13_scales);
    prefetch_nta(r.w2_packed);
    prefetch_nta(r.w2_scales);
  }

  // The activation quantized once to INT16 in the main scratch.
  static void quantize_into(std::span<const uint16_t> activation, Scratch& main) {
    // Writes h codes and h / gs scales; H = 4096 with a group size of 128 gives 32 scales. main's
    // buffers must be at least that long.
    const size_t h = activation.size(), gs = main.group_size;
    quantize_activation_int16(activation, gs, std::span<int16_t>(main.act_codes.data(), h),
                              std::span<float>(main.act_scales.data(), h / gs));
  }
};

// Prefetches the packed data and scales of whichever format, INT4 or INT8, the weight holds.
void prefetch_quant(const QuantWeight& w) {
  if (w.is_int4()) {
    prefetch_nta(w.as_int4().packed);
    prefetch_nta(w.as_int4().scales);
  } else {
    prefetch_nta(w.as_int8().packed);
    prefetch_nta(w.as_int8().scales);
  }
}

struct RowMajorKind {
  using Record = ExpertWeights;
  using Scratch = ExpertScratch;
  const std::vector<std::vector<Record>>& experts;
  const std::vector<Record>& shared;

  static RowMajorKind of(const WeightStore& s) { return {s.experts, s.shared_experts}; }
  // Row-major experts use the same INT16 quantization of the token as the unified kind.
  static void prepare(std::span<const uint16_t> activation, Scratch& main) {
    UnifiedKind::quantize_into(activation, main);
  }
  void compute(const Record& r, std::span<const uint16_t>, const Scratch& act, Scratch& out, bool parallel) const {
    expert_forward_integer(r, act.act_codes, act.act_scales, out, parallel);
  }
  void compute_all(const std::vector<Record>& records, std::span<const size_t> ids,
                   std::span<const uint16_t> activation, const Scratch& act, std::span<Scratch> pool) const {
    // One pool task per selected expert, each writing only its own pool[i].
    pool::for_each_index(ids.size(), [&](size_t i) { compute(records[ids[i]], activation, act, pool[i], true); });
  }
  static const float* out(const Scratch& s) { return s.expert_out.data(); }
  bool has_shared(size_t layer) const { return layer < shared.size(); }
  static void prefetch(const Record& r) {
    prefetch_quant(r.gate);
    prefetch_quant(r.up);
    prefetch_quant(r.down);
  }
};

// Raw GGUF blocks: each expert quantizes the token for its own block types.
struct GgufKind {
  using Record = GgufExpertWeights;
  using Scratch = GgufScratch;
  const std::vector<std::vector<Record>>& experts;
  const std::vector<Record>& shared;

  static GgufKind of(const WeightStore& s) { return {s.gguf_experts, s.gguf_shared}; }
  // Nothing is prepared here, because each GGUF expert quantizes the bf16 token itself according
  // to its own block types.
  static void prepare(std::span<const uint16_t>, Scratch&) {}
  // The parallel flag is ignored, so a GGUF expert always computes on the calling thread.
  void compute(const Record& r, std::span<const uint16_t> activation, const Scratch&, Scratch& out, bool) const {
    expert_forward_gguf(r, activation, out);
  }
  void compute_all(const std::vector<Record>& records, std::span<const size_t> ids,
                   std::span<const uint16_t> activation, const Scratch&, std::span<Scratch> pool) const {
    pool::for_each_index(ids.size(), [&](size_t i) { expert_forward_gguf(records[ids[i]], activation, pool[i]); });
  }
  static const float* out(const Scratch& s) { return s.output.data(); }
  // A layer without a shared block holds an empty record in its slot.
  bool has_shared(size_t layer) const { return layer < shared.size() && shared[layer].intermediate_size > 0; }
  static void prefetch(const Record& r) {
    prefetch_nta(r.gate);
    prefetch_nta(r.up);
    prefetch_nta(r.down);
  }
};

// The layer forward shared by all three kinds. It validates sizes and indices, prepares the token
// once in main, and zeroes the output. It then adds each selected expert's output times its
// routing weight, and finally the shared expert's contribution. Routed experts run either
// concurrently, each into pool[i], or one after another through main.
template <typename Kind>
void forward(const Kind& kind, const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
             std::span<const size_t> ids, std::span<const float> weights, std::span<float> output,
             typename Kind::Scratch& main, std::span<typename Kind::Scratch> pool, typename Kind::Scratch* shared,
             bool parallel, const NumaExpertMap* numa_map) {
  const size_t h = store.config.hidden_size;
  require_eq(weights.size(), ids.size());
  require_eq(activation.size(), h);
  require_eq(output.size(), h);
  check_moe_layer(layer, kind.experts.size());
  const auto& layer_experts = kind.experts[layer];
  check_expert_ids("expert ids", ids, layer_experts.size());
  Kind::prepare(activation, main);
  // The output is overwritten rather than accumulated into, so callers need not clear it first.
  std::fill(output.begin(), output.end(), 0.0f);

  const size_t n = ids.size();
  // The parallel branch requires more than one expert, the parallel flag, and a pool scratch for
  // every expert. A pool that is too short falls back to the serial branch instead of indexing
  // past its end.
  if (n > 1 && parallel && pool.size() >= n) {
    auto task = [&](size_t i) { kind.compute(layer_experts[ids[i]], activation, main, pool[i], true); };
    // With two or more nodes, experts are grouped by the node the map assigns them. Each group
    // runs with its tasks under that node's affinity scope. Nodes are taken in ascending order, so
    // the run order does not depend on the map's iteration order.
    if (numa_map && numa_map->num_nodes >= 2) {
      const auto groups = numa_map->group_by_node(layer, std::vector<size_t>(ids.begin(), ids.end()));
      std::vector<size_t> nodes;
      for (const auto& [node, _] : groups) nodes.push_back(node);
      std::sort(nodes.begin(), nodes.end());
      for (size_t node : nodes) {
        const auto& members = groups.at(node);
        pool::for_each_index(members.size(), [&](size_t m) {
          NodeAffinityScope pin(node);
          // members[m].first is used as the expert's position in ids, so the task writes pool at
          // that position.
          task(members[m].first);
        });
      }
    } else {
      kind.compute_all(layer_experts, ids, activation, main, pool);
    }
    // The sum is taken after every task has returned and in ids order, so it does not depend on
    // which thread finished first.
    for (size_t i = 0; i < n; ++i) add_weighted_expert(output, Kind::out(pool[i]), weights[i]);
  } else {
    for (size_t i = 0; i < n; ++i) {
      // Prefetches the next expert's weights before the current one computes; the last expert has
      // no successor to prefetch.
      if (i + 1 < n) Kind::prefetch(layer_experts[ids[i + 1]]);
      // main serves both as the prepared input and as the output scratch for every expert. Each
      // output is therefore added to the result before the next expert overwrites it.
      kind.compute(layer_experts[ids[i]], activation, main, main, false);
      add_weighted_expert(output, Kind::out(main), weights[i]);
    }
  }

  // Runs only when the caller passed a shared scratch and the layer has a shared expert. This
  // compute uses the caller's parallel flag.
  if (shared && kind.has_shared(layer)) {
    kind.compute(kind.shared[layer], activation, main, *shared, parallel);
    std::optional<float> gate;
    // A gate factor exists only for layers covered by shared_gates. Otherwise add_shared_expert
    // receives nullopt along with the routed scaling factor.
    if (layer < store.shared_gates.size()) gate = shared_gate_factor(store.shared_gates[layer], activation);
    add_shared_expert(output, Kind::out(*shared), store.config.routed_scaling_factor, gate);
  }
}

}  // namespace

void moe_forward_unified(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                         std::span<const size_t> expert_ids, std::span<const float> expert_weights,
                         std::span<float> output, const LayerForwardCtx& ctx) {
  // Unpacks ctx for the unified kind. ctx.scratch must already be sized, and its group_size drives
  // the token's quantization.
  forward(UnifiedKind::of(store), store, layer, activation, expert_ids, expert_weights, output, ctx.scratch, ctx.pool,
          ctx.shared, ctx.parallel, ctx.numa_map);
}

void moe_forward(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                 std::span<const size_t> expert_ids, std::span<const float> expert_weights, std::span<float> output,
                 const LayerForwardCtx& ctx) {
  forward(RowMajorKind::of(store), store, layer, activation, expert_ids, expert_weights, output, ctx.scratch, ctx.pool,
          ctx.shared, ctx.parallel, ctx.numa_map);
}

void moe_forward_gguf(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                      std::span<const size_t> expert_ids, std::span<const float> expert_weights,
                      std::span<float> output, GgufScratch& scratch, std::span<GgufScratch> pool,
                      GgufScratch* shared, bool parallel, const NumaExpertMap* numa_map) {
  // Pool scratches come in as a span, so the parallel branch needs at least one per selected
  // expert.
  forward(GgufKind::of(store), store, layer, activation, expert_ids, expert_weights, output, scratch, pool, shared,
          parallel, numa_map);
}

// The CPU unified tables win whenever any routed ones are loaded. Otherwise marlin's tables are
// returned, even when they are empty as well.
UnifiedRecords unified_records(const WeightStore& s) {
  const bool cpu = !s.unified_experts.empty();
  return {cpu ? s.unified_experts : s.marlin_experts, cpu ? s.unified_shared : s.marlin_shared};
}

// Precedence is GGUF first, then unified or marlin, and row-major when neither is loaded.
LayerKind layer_kind(const WeightStore& store) {
  if (!store.gguf_experts.empty()) return LayerKind::Gguf;
  if (!store.unified_experts.empty() || !store.marlin_experts.empty()) return LayerKind::Unified;
  return LayerKind::RowMajor;
}

// Counts layers from the same table the chosen kind indexes. The trailing return is reached only
// for a value outside the enum.
size_t store_num_layers(const WeightStore& s) {
  switch (layer_kind(s)) {
    case LayerKind::Gguf:
      return s.gguf_experts.size();
    case LayerKind::Unified:
      return unified_records(s).routed.size();
    case LayerKind::RowMajor:
      return s.experts.size();
  }
  return 0;
}

// Dispatches one token's layer forward to the kind the store holds. The GGUF path throws without
// ctx.gguf, and it uses the set's shared scratch only when ctx.shared is also non-null.
void layer_forward(const WeightStore& store, size_t layer, std::span<const uint16_t> activation,
                   std::span<const size_t> expert_ids, std::span<const float> expert_weights,
                   std::span<float> output, const LayerForwardCtx& ctx) {
  switch (layer_kind(store)) {
    case LayerKind::Gguf: {
      if (!ctx.gguf) throw runtime_error("GGUF scratch not initialized");
      GgufScratchSet& g = *ctx.gguf;
      GgufScratch* shared = (ctx.shared && g.shared) ? &*g.shared : nullptr;
      return moe_forward_gguf(store, layer, activation, expert_ids, expert_weights, output, g.main, g.pool, shared,
                              ctx.parallel, ctx.numa_map);
    }
    case LayerKind::Unified:
      return moe_forward_unified(store, layer, activation, expert_ids, expert_weights, output, ctx);
    case LayerKind::RowMajor:
      return moe_forward(store, layer, activation, expert_ids, expert_weights, output, ctx);
  }
}

}  // namespace zelmor
