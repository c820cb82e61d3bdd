// Grouped batch forward over the CPU transposed experts.
#include "moe/batch_forward.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "common/fault.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/matmul_transposed.hpp"
#include "moe/expert_forward.hpp"
#include "moe/expert_sum.hpp"
#include "moe/index_checks.hpp"
#include "moe/shared_gate.hpp"
#include "numa/run_on_node.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Tokens of one grouped pass: each touched expert is read once per this many tokens.
constexpr size_t kMaxGroupedTokens = 64;

// One expert's pass: columns [first, first + count) of the column tables.
struct Job {
  // The weights that every column of this job runs through. A job ends wherever the expert pointer
  // changes between consecutive sorted columns.
  const UnifiedExpertWeights* expert;
  // Start of this job's columns in the col_* pointer tables and in col_job. A routed job's columns
  // are contiguous because pairs are sorted by expert before jobs are built.
  size_t first;
  size_t count;
  size_t id;  // routed expert id; kSharedJob for the shared expert
};

// Sentinel id of the shared expert's job. node_of gives it no node, so the shared pass always runs
// in the final unpinned round after any per-node rounds.
constexpr size_t kSharedJob = SIZE_MAX;

// Where the weight passes run: on the pool or inline, and, with a map of two
// or more nodes, each node's experts one node after another on its own CPUs
// (as the one-token forward does), the shared expert after them unpinned.
struct Placement {
  // Whether passes go through the worker pool or run inline on the calling thread in index order.
  bool parallel;
  const NumaExpertMap* map;  // null unless two or more nodes
  // Row of map->expert_node that gives each routed expert of this layer its node.
  size_t layer;
};

// Calls body for every index in [0, n), either through the pool or sequentially. The parallel
// branch promises no order, so each index's work must be independent of the others.
template <typename Body>
void run_tasks(bool parallel, size_t n, const Body& body) {
  if (parallel) {
    pool::for_each_index(n, body);
  } else {
    for (size_t i = 0; i < n; ++i) body(i);
  }
}

// Runs body(job, chunk) over every chunk of every job, `chunks(job)` each, as
// one flat task set (one per node when the placement groups by node).
template <typename Chunks, typename Body>
void for_job_chunks(const Placement& pl, std::span<const Job> jobs, const Chunks& chunks, const Body& body) {
  // Node of a job's expert, or nullopt when there is no multi-node map or the job is the shared
  // one. Every nullopt job joins the last, unpinned round.
  auto node_of = [&](const Job& j) -> std::optional<size_t> {
    if (!pl.map || j.id == kSharedJob) return std::nullopt;
    return pl.map->expert_node[pl.layer][j.id];
  };
  // One round: collects the (job, chunk) pairs of every job on `node` into one flat list of 32-bit
  // indices, so the pool gets all tiles of all the round's jobs as a single task set rather than
  // job by job.
  auto run = [&](std::optional<size_t> node) {
    std::vector<std::pair<uint32_t, uint32_t>> tasks;
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (node_of(jobs[j]) != node) continue;
      for (size_t c = 0; c < chunks(jobs[j]); ++c) tasks.emplace_back(static_cast<uint32_t>(j), static_cast<uint32_t>(c));
    }
    run_tasks(pl.parallel, tasks.size(), [&](size_t i) {
      // Each task pins its own thread for the task's duration through the scope object. With no
      // node, the task stays unpinned.
      std::optional<NodeAffinityScope> pin;
      if (node) pin.emplace(*node);
      body(jobs[tasks[i].first], tasks[i].second);
    });
  };
  // Distinct nodes of the jobs in ascending order, each run as its own round, then one nullopt
  // round. Example: jobs on nodes {1, 0, 1} plus the shared job give rounds 0, 1, then unpinned.
  // Without a map, the node list stays empty and only the unpinned round runs.
  std::vector<size_t> nodes;
  for (const Job& j : jobs) {
    if (const auto n = node_of(j)) nodes.push_back(*n);
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (size_t n : nodes) run(n);
  run(std::nullopt);
}

// Only ever enlarges, so a smaller slice reuses the larger buffer. A resize may move the data, so
// pointers are taken from the return value after each grow.
template <typename T>
T* grow(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// Forward of one slice of at most kMaxGroupedTokens tokens. It quantizes each active token once
// and builds one column per (token, expert) pair plus one shared column per active token. Gate/up
// and down then run per job over all of its columns, and finally each token sums its columns in
// its own position order.
void grouped(const WeightStore& store, size_t layer, std::span<const uint16_t> activations,
             std::span<const TokenRoute> routes, std::span<float> outputs, const LayerForwardCtx& ctx) {
  const UnifiedRecords ex = unified_records(store);
  const size_t h = store.config.hidden_size;
  const size_t t_count = routes.size();
  // The layer and every token's ids are checked before any scratch buffer is written.
  check_moe_layer(layer, ex.routed.size());
  const auto& layer_experts = ex.routed[layer];
  for (const TokenRoute& r : routes) {
    require_eq(r.weights.size(), r.ids.size());
    check_expert_ids("expert ids", r.ids, layer_experts.size());
  }
  // The shared expert runs only when the context carries shared scratch and the store has a shared
  // expert for this layer. ctx_of leaves ctx.shared null when shared experts are skipped.
  const UnifiedExpertWeights* shared =
      (ctx.shared && layer < ex.shared.size()) ? &ex.shared[layer] : nullptr;
  BatchScratch& bs = *ctx.batch;
  const size_t gs = ctx.scratch.group_size;
  // Checked before the divisions by gs that size the scale buffers.
  require_group_size_nonzero(gs);

  // Pairs grouped by expert (stable: token order, then position order, inside an expert).
  std::vector<size_t> pair_first(t_count + 1, 0);  // token t's pairs: [pair_first[t], pair_first[t + 1])
  // Prefix sums of the per-token pair counts. Example: 3 tokens with 2, 0 and 1 experts give
  // pair_first = {0, 2, 2, 3} and pairs = 3.
  for (size_t t = 0; t < t_count; ++t) pair_first[t + 1] = pair_first[t] + routes[t].ids.size();
  const size_t pairs = pair_first[t_count];
  std::vector<uint32_t> pair_token(pairs), order(pairs);
  std::vector<size_t> pair_expert(pairs);
  for (size_t t = 0; t < t_count; ++t) {
    for (size_t i = 0; i < routes[t].ids.size(); ++i) {
      pair_token[pair_first[t] + i] = static_cast<uint32_t>(t);
      pair_expert[pair_first[t] + i] = routes[t].ids[i];
    }
  }
  // A stable sort by expert id keeps ascending pair index inside one expert, which means token
  // order, then position order. Example: token 0 routes to {5, 2} and token 2 to {5}, so the pairs
  // are 0:5, 1:2, 2:5 and sort to order = {1, 0, 2}.
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return pair_expert[a] < pair_expert[b]; });

  // Columns: the routed pairs in expert order, then one shared column per active token.
  std::vector<Job> jobs;
  std::vector<size_t> pair_col(pairs);
  size_t inter_max = 0;
  // Column c is the c-th pair in sorted order. In the example, column 0 is expert 2 and columns 1
  // and 2 are expert 5, giving jobs (first 0, count 1) and (first 1, count 2). pair_col inverts
  // order, so pair 0 maps to column 1.
  for (size_t c = 0; c < pairs; ++c) {
    const UnifiedExpertWeights* x = &layer_experts[pair_expert[order[c]]];
    if (jobs.empty() || jobs.back().expert != x) jobs.push_back({x, c, 0, pair_expert[order[c]]});
    ++jobs.back().count;
    pair_col[order[c]] = c;
  }
  // Active tokens in token order. The shared column of active[a] is pairs + a.
  std::vector<uint32_t> active;  // tokens with at least one expert
  for (size_t t = 0; t < t_count; ++t) {
    if (!routes[t].ids.empty()) active.push_back(static_cast<uint32_t>(t));
  }
  const size_t routed_jobs = jobs.size();
  // The shared job's columns follow all routed columns. With the example, 3 pairs and active
  // tokens {0, 2} give cols = 5, with shared columns 3 and 4.
  if (shared && !active.empty()) jobs.push_back({shared, pairs, active.size(), kSharedJob});
  const size_t cols = pairs + (jobs.size() > routed_jobs ? active.size() : 0);
  // inter_max sizes every column's intermediate slots for the largest expert, so experts with
  // different intermediate sizes share one column stride.
  for (const Job& j : jobs) {
    ZELMOR_ASSERT(j.expert->hidden_size == h);
    require_unified_bits(*j.expert);
    inter_max = std::max(inter_max, j.expert->intermediate_size);
  }

  // Buffers: every token's activation codes, and the per-column slots.
  const size_t groups_h = h / gs;
  // Codes and scales are indexed by token, the remaining buffers by column. All of them only grow
  // across slices.
  int16_t* codes = grow(bs.act_codes, t_count * h);
  float* scales = grow(bs.act_scales, t_count * groups_h);
  float* w13 = grow(bs.w13_out, cols * 2 * inter_max);
  int16_t* inter = grow(bs.inter_codes, cols * inter_max);
  float* inter_s = grow(bs.inter_scales, cols * (inter_max / gs));
  float* eout = grow(bs.expert_out, cols * h);
  grow(bs.col_act, cols);
  grow(bs.col_act_scales, cols);
  grow(bs.col_w13, cols);
  grow(bs.col_inter, cols);
  grow(bs.col_inter_scales, cols);
  grow(bs.col_out, cols);
  // Each column points at its token's codes, so one quantized activation serves all of that
  // token's experts and its shared column without copies.
  for (size_t c = 0; c < cols; ++c) {
    const size_t t = c < pairs ? pair_token[order[c]] : active[c - pairs];
    bs.col_act[c] = codes + t * h;
    bs.col_act_scales[c] = scales + t * groups_h;
    bs.col_w13[c] = w13 + c * 2 * inter_max;
    bs.col_inter[c] = inter + c * inter_max;
    bs.col_inter_scales[c] = inter_s + c * (inter_max / gs);
    bs.col_out[c] = eout + c * h;
  }
  // Column -> its job, for the per-column steps.
  std::vector<uint32_t> col_job(cols);
  // Fills each job's contiguous column range with the job's index. With the example, col_job = {0,
  // 1, 1, 2, 2}.
  for (size_t j = 0; j < jobs.size(); ++j) {
    std::fill_n(col_job.begin() + jobs[j].first, jobs[j].count, static_cast<uint32_t>(j));
  }

  const bool par = ctx.parallel;
  // A map with fewer than two nodes counts as none, so every job then runs in one unpinned round.
  const Placement place{par, (ctx.numa_map && ctx.numa_map->num_nodes >= 2) ? ctx.numa_map : nullptr, layer};
  // Only active tokens are quantized, because a token with no experts has no column that reads its
  // codes.
  run_tasks(par, active.size(), [&](size_t a) {
    const size_t t = active[a];
    quantize_activation_int16(activations.subspan(t * h, h), gs, std::span<int16_t>(codes + t * h, h),
                              std::span<float>(scales + t * groups_h, groups_h));
  });

  // Gate/up of every job for all its columns, one weight tile per task.
  for_job_chunks(place, jobs, [](const Job& j) { return transposed_chunks(2 * j.expert->intermediate_size); },
                 [&](const Job& j, size_t chunk) {
                   // One task multiplies one chunk of this expert's 2I gate/up rows against all
                   // j.count columns of the job, so that weight chunk is read once for all of the
                   // job's tokens.
                   const UnifiedExpertWeights& x = *j.expert;
                   matmul_transposed_integer_chunk_batch(
                       x.w13_bits, x.tiled, x.w13_packed.span(),
                       x.w13_scales.span(),
                       std::span<const int16_t* const>(bs.col_act.data() + j.first, j.count),
                       std::span<const float* const>(bs.col_act_scales.data() + j.first, j.count),
                       std::span<float* const>(bs.col_w13.data() + j.first, j.count), h,
                       2 * x.intermediate_size, gs, chunk);
                 });
  run_tasks(par, cols, [&](size_t c) {
    const UnifiedExpertWeights& x = *jobs[col_job[c]].expert;
    const size_t i = x.intermediate_size;
    expert_unified_activation(x, std::span<float>(bs.col_w13[c], 2 * i), std::span<int16_t>(inter + c * inter_max, i),
                              std::span<float>(inter_s + c * (inter_max / gs), i / gs), gs,
                              store.config.swiglu_limit, store.config.swiglu_alpha);
  });
  // Down projection: each task writes one chunk of the H outputs for every column of a job.
  for_job_chunks(place, jobs, [h](const Job&) { return transposed_chunks(h); }, [&](const Job& j, size_t chunk) {
    const UnifiedExpertWeights& x = *j.expert;
    matmul_transposed_integer_chunk_batch(
        x.w2_bits, x.tiled, x.w2_packed.span(),
        x.w2_scales.span(),
        std::span<const int16_t* const>(bs.col_inter.data() + j.first, j.count),
        std::span<const float* const>(bs.col_inter_scales.data() + j.first, j.count),
        std::span<float* const>(bs.col_out.data() + j.first, j.count), x.intermediate_size, h, gs, chunk);
  });

  // Per token: the routed sum in position order, then the shared expert.
  std::vector<size_t> shared_col(t_count, 0);
  // Maps each active token to its shared column. Inactive tokens keep 0 but return before reading
  // it.
  for (size_t a = 0; a < active.size(); ++a) shared_col[active[a]] = pairs + a;
  // Each task writes only its own token's output row. It adds columns through pair_col in the
  // token's route position order, not column order, and adds the shared expert last.
  run_tasks(par, t_count, [&](size_t t) {
    float* out = outputs.data() + t * h;
    std::fill_n(out, h, 0.0f);
    if (routes[t].ids.empty()) return;
    for (size_t i = 0; i < routes[t].ids.size(); ++i) {
      const size_t c = pair_col[pair_first[t] + i];
      // The down bias is added per column before weighting. Each routed column belongs to exactly
      // one pair of one token, so the bias is applied once.
      expert_unified_down_bias(*jobs[col_job[c]].expert, std::span<float>(bs.col_out[c], h));
      add_weighted_expert(std::span<float>(out, h), bs.col_out[c], routes[t].weights[i]);
    }
    if (shared) {
      const size_t c = shared_col[t];
      expert_unified_down_bias(*shared, std::span<float>(bs.col_out[c], h));
      std::optional<float> gate;
      const auto act = activations.subspan(t * h, h);
      // The gate stays empty when the store has no shared gate for this layer. It is computed from
      // the bf16 activation, not from its quantized codes.
      if (layer < store.shared_gates.size()) gate = shared_gate_factor(store.shared_gates[layer], act);
      add_shared_expert(std::span<float>(out, h), bs.col_out[c], store.config.routed_scaling_factor, gate);
    }
  });
}

}  // namespace

// Copies every non-negative id and its weight into the kept vectors and records each token's
// start. The spans are built only after all push_backs, because growth can move the data. Example:
// topk 2 with ids {3, -1, -1, -1} gives token 0 the route {3} and token 1 an empty route. Callers
// must keep both vectors alive and unchanged while the routes are used.
std::vector<TokenRoute> routes_from_topk(const int32_t* ids, const float* weights, size_t batch, size_t topk,
                                         std::vector<size_t>& kept_ids, std::vector<float>& kept_weights) {
  kept_ids.clear();
  kept_weights.clear();
  std::vector<size_t> first(batch + 1, 0);
  for (size_t b = 0; b < batch; ++b) {
    for (size_t k = 0; k < topk; ++k) {
      if (ids[b * topk + k] < 0) continue;
      kept_ids.push_back(static_cast<size_t>(ids[b * topk + k]));
      kept_weights.push_back(weights[b * topk + k]);
    }
    first[b + 1] = kept_ids.size();
  }
  std::vector<TokenRoute> routes(batch);
  for (size_t b = 0; b < batch; ++b) {
    const size_t n = first[b + 1] - first[b];
    routes[b] = {std::span<const size_t>(kept_ids.data() + first[b], n),
                 std::span<const float>(kept_weights.data() + first[b], n)};
  }
  return routes;
}

bool batch_forward_groups(const WeightStore& store, const LayerForwardCtx& ctx) {
  // Any other layer kind, or a context without batch scratch, takes the per-token path.
  return ctx.batch && layer_kind(store) == LayerKind::Unified;
}

void layer_forward_batch(const WeightStore& store, size_t layer, std::span<const uint16_t> activations,
                         std::span<const TokenRoute> routes, std::span<float> outputs, const LayerForwardCtx& ctx) {
  const size_t h = store.config.hidden_size;
  require_eq(activations.size(), routes.size() * h);
  require_eq(outputs.size(), routes.size() * h);
  // A single token gains nothing from grouping and goes straight to layer_forward.
  if (routes.size() > 1 && batch_forward_groups(store, ctx)) {
    // Slices bound the per-column buffers (a prefill batch can be thousands of tokens).
    for (size_t t0 = 0; t0 < routes.size(); t0 += kMaxGroupedTokens) {
      // Example: 150 tokens run as slices of 64, 64 and 22. Every slice reuses the same
      // BatchScratch, so its column buffers never exceed a 64-token slice.
      const size_t n = std::min(kMaxGroupedTokens, routes.size() - t0);
      grouped(store, layer, activations.subspan(t0 * h, n * h), routes.subspan(t0, n), outputs.subspan(t0 * h, n * h),
              ctx);
    }
    return;
  }
  for (size_t t = 0; t < routes.size(); ++t) {
    std::span<float> out = outputs.subspan(t * h, h);
    // Every row is zeroed first, so tokens without experts end as zero rows, as in the grouped
    // path.
    std::fill(out.begin(), out.end(), 0.0f);
    if (routes[t].ids.empty()) continue;
    layer_forward(store, layer, activations.subspan(t * h, h), routes[t].ids, routes[t].weights, out, ctx);
  }
}

}  // namespace zelmor
