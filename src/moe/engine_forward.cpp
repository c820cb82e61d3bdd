// Host-facing compute entries over the layer forward.
#include "moe/engine_forward.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "common/log.hpp"
#include "moe/batch_forward.hpp"
#include "moe/index_checks.hpp"
#include "moe/layer_forward.hpp"
#include "moe/tiled_experts.hpp"

namespace zelmor {
namespace {

// Dereferences e.scratch unconditionally, so callers check it first. Absent optional parts become
// null pointers, and with_shared = false also nulls the shared scratch pointer.
LayerForwardCtx ctx_of(Engine& e, bool with_shared) {
  ScratchSet& s = *e.scratch;
  return LayerForwardCtx{s.main, s.pool, (with_shared && s.shared) ? &*s.shared : nullptr, e.parallel,
                         e.numa_map ? &*e.numa_map : nullptr, s.gguf ? &*s.gguf : nullptr, &s.batch};
}

// Converts all of src, so dst must hold src.size() values: H for output_buf.
void write_bf16(const std::vector<float>& src, uint16_t* dst) {
  for (size_t j = 0; j < src.size(); ++j) dst[j] = f32_to_bf16(src[j]);
}

}  // namespace

// Validates sizes, layer and ids before computing. The result is a view of e.output_buf, so the
// next forward on this engine overwrites it.
std::span<const float> engine_moe_forward(Engine& e, size_t layer, std::span<const uint8_t> activation_bf16,
                                          std::span<const size_t> expert_indices,
                                          std::span<const float> expert_weights) {
  if (!e.store) throw runtime_error("Model not loaded — call load() first");
  const WeightStore& store = *e.store;
  const size_t h = store.config.hidden_size;
  if (activation_bf16.size() != 2 * h) {
    throw value_error(
        fmt::format("Expected {} bytes (hidden_size={} × 2), got {}", 2 * h, h, activation_bf16.size()));
  }
  if (expert_indices.size() != expert_weights.size()) {
    throw value_error(fmt::format("expert_indices len ({}) != expert_weights len ({})", expert_indices.size(),
                                  expert_weights.size()));
  }
  if (!e.scratch) throw runtime_error("Model not loaded");
  check_moe_layer(layer, store_num_layers(store));
  check_expert_ids("expert_indices", expert_indices, store.config.n_routed_experts);
  // Host bytes objects are aligned in practice; copy only when one is not.
  std::vector<uint16_t> copy;
  // Only an unaligned input is copied into a local vector of H values. That copy lives until the
  // function returns, past the layer_forward call.
  const uint16_t* act = reinterpret_cast<const uint16_t*>(activation_bf16.data());
  if (reinterpret_cast<uintptr_t>(act) % alignof(uint16_t) != 0) {
    copy.resize(h);
    std::memcpy(copy.data(), activation_bf16.data(), 2 * h);
    act = copy.data();
  }
  // Only this entry honours skip_shared_experts. The direct and routed forwards always pass
  // with_shared = true.
  layer_forward(store, layer, std::span<const uint16_t>(act, h), expert_indices, expert_weights, e.output_buf, ctx_of(e, !e.skip_shared_experts));
  return e.output_buf;
}

void forward_moe_direct(Engine& e, size_t layer, uintptr_t activation_ptr, uintptr_t topk_ids_ptr,
                        uintptr_t topk_weights_ptr, uintptr_t output_ptr, size_t batch_size, size_t topk) {
  if (!e.store) throw runtime_error("Model not loaded — call load() first");
  if (!e.scratch) throw runtime_error("Scratch buffer not initialized");
  const WeightStore& store = *e.store;
  const size_t h = store.config.hidden_size;
  auto* out = reinterpret_cast<uint16_t*>(output_ptr);
  // The output is zeroed before any check, so skipped tokens and a failed id check leave zero
  // rows.
  std::memset(out, 0, batch_size * h * 2);
  // The bound protects the fixed MAX_TOPK arrays that the per-token path below fills.
  if (batch_size > 0 && topk > MAX_TOPK) fail(fmt::format("topk {} exceeds MAX_TOPK {}", topk, MAX_TOPK));
  if (batch_size > 0) {
    // All ids before any token runs, so a bad one leaves a zeroed output, not a partly written one;
    // -1 (a skipped slot) is fine.
    check_moe_layer(layer, store_num_layers(store));
    const auto* all_ids = reinterpret_cast<const int32_t*>(topk_ids_ptr);
    // Reads all batch_size * topk ids before any token runs. With batch_size 0, the id table is
    // never read.
    for (size_t i = 0; i < batch_size * topk; ++i) {
      ZELMOR_ASSERT_MSG(all_ids[i] < 0 || static_cast<size_t>(all_ids[i]) < store.config.n_routed_experts,
                        "topk_ids_ptr[{}] = {} out of range: the layer has {} experts", i, all_ids[i],
                        store.config.n_routed_experts);
    }
  }

  const auto* act = reinterpret_cast<const uint16_t*>(activation_ptr);
  const auto* ids = reinterpret_cast<const int32_t*>(topk_ids_ptr);
  const auto* weights = reinterpret_cast<const float*>(topk_weights_ptr);
  const LayerForwardCtx ctx = ctx_of(e, true);
  // The grouped path computes f32 rows into ctx.batch->output, which grows to batch_size * H and
  // is kept, and then converts every row, including the zero rows of tokens without kept ids.
  if (batch_size > 1 && batch_forward_groups(store, ctx)) {
    // Each touched expert read once for the whole batch.
    std::vector<size_t> kept;
    std::vector<float> kept_w;
    // kept and kept_w own the data the routes point into, so they must live until
    // layer_forward_batch returns.
    const auto routes = routes_from_topk(ids, weights, batch_size, topk, kept, kept_w);
    std::vector<float>& rows = ctx.batch->output;
    if (rows.size() < batch_size * h) rows.resize(batch_size * h);
    layer_forward_batch(store, layer, std::span<const uint16_t>(act, batch_size * h), routes,
                        std::span<float>(rows.data(), batch_size * h), ctx);
    for (size_t b = 0; b < batch_size; ++b) {
      for (size_t j = 0; j < h; ++j) out[b * h + j] = f32_to_bf16(rows[b * h + j]);
    }
    return;
  }
  std::array<size_t, MAX_TOPK> kept_ids;
  std::array<float, MAX_TOPK> kept_weights;
  // Per-token path: drops negative ids, skips tokens left with none (their rows stay zero from the
  // memset), and zeroes and reuses e.output_buf for each remaining token.
  for (size_t b = 0; b < batch_size; ++b) {
    size_t n = 0;
    for (size_t k = 0; k < topk; ++k) {
      const int32_t id = ids[b * topk + k];
      if (id < 0) continue;
      kept_ids[n] = static_cast<size_t>(id);
      kept_weights[n] = weights[b * topk + k];
      ++n;
    }
    if (n == 0) continue;
    std::fill(e.output_buf.begin(), e.output_buf.end(), 0.0f);
    layer_forward(store, layer, std::span<const uint16_t>(act + b * h, h), std::span(kept_ids.data(), n),
                  std::span(kept_weights.data(), n), e.output_buf, ctx);
    write_bf16(e.output_buf, out + b * h);
  }
}

// Chooses one token's experts with the layer's routing weights, then runs the layer on them. The
// chosen ids and weights are kept in the routing state's reused vectors.
void forward_moe_routed(Engine& e, size_t layer, uintptr_t activation_ptr, uintptr_t output_ptr) {
  if (!e.store) throw runtime_error("Model not loaded");
  RoutingState& rs = e.routing;
  if (!rs.config) throw runtime_error("Routing config not set");
  if (layer >= rs.layers.size() || !rs.layers[layer]) {
    throw runtime_error(fmt::format("Routing weights not set for layer {}", layer));
  }
  const WeightStore& store = *e.store;
  // The configuration may predate this model (a later load keeps it).
  if (rs.config->hidden_size != store.config.hidden_size || rs.config->n_experts != store.config.n_routed_experts) {
    throw value_error(fmt::format(
        "Routing config (hidden_size {}, n_experts {}) does not match the loaded model (hidden_size {}, {} experts)",
        rs.config->hidden_size, rs.config->n_experts, store.config.hidden_size, store.config.n_routed_experts));
  }
  const auto* act = reinterpret_cast<const uint16_t*>(activation_ptr);
  std::vector<size_t>& ids = rs.chosen;
  std::vector<float>& weights = rs.chosen_weights;
  route_token(rs, *rs.layers[layer], act, store.config.swiglu_limit > 0.0f, ids, weights);

  auto* out = reinterpret_cast<uint16_t*>(output_ptr);
  // Zeroed before the scratch check, so a missing scratch throws with the output already cleared.
  // The two hidden sizes are equal after the check above.
  std::memset(out, 0, rs.config->hidden_size * 2);
  if (!e.scratch) throw runtime_error("Scratch not initialized");
  const size_t h = store.config.hidden_size;
  std::fill(e.output_buf.begin(), e.output_buf.end(), 0.0f);
  layer_forward(store, layer, std::span<const uint16_t>(act, h), ids, weights, e.output_buf, ctx_of(e, true));
  write_bf16(e.output_buf, out);
}

void engine_repack_to_tiled(Engine& e) {
  if (!e.store) throw runtime_error("No weight store loaded");
  // A shared_ptr with any other holder is refused, so the in-place repack through const_cast only
  // runs while this engine is the store's sole owner.
  if (e.store.use_count() != 1) {
    throw runtime_error("Cannot repack: weight store has multiple owners (call before set_moe_store)");
  }
  // Sole owner: nobody else can be reading it.
  auto& store = const_cast<WeightStore&>(*e.store);
  const auto t0 = std::chrono::steady_clock::now();
  // Logs the returned count with the elapsed time measured on a steady clock.
  const size_t n = repack_unified_to_tiled(store);
  ZLOG(Moe, info, "Repacked {} experts to tiled layout in {:.1f}s", n,
       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace zelmor
