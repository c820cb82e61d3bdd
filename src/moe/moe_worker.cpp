// The MoE worker thread and the two host-side halves of its protocol.
#include "moe/moe_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/bf16.hpp"
#include "common/fault.hpp"
#include "common/log.hpp"
#include "moe/batch_forward.hpp"
#include "moe/expert_scratch.hpp"
#include "moe/engine.hpp"
#include "moe/layer_forward.hpp"

namespace zelmor {
namespace {

// Linux keeps 15 characters of a thread name.
constexpr const char* kThreadName = "zelmor-moe-worker";

// Moved by value into the thread. The store and both channels are held through shared_ptr, so they
// stay alive on the worker side for as long as the thread runs, while the MoeWorker keeps its own
// references to the same two channels.
struct WorkerState {
  std::shared_ptr<const WeightStore> store;
  std::optional<NumaExpertMap> numa_map;
  bool parallel;
  bool skip_shared_experts;
  std::shared_ptr<OneSlotChannel<MoeWork>> work;
  std::shared_ptr<OneSlotChannel<BatchResult>> results;
};

// Returns [batch_size][H] bf16 rows, starting from zeros. A token whose ids are all negative keeps
// a zero row. For example, with batch 2, topk 3 and ids {5,-1,7,-1,-1,-1}, token 0 runs experts 5
// and 7 and token 1's row stays zero. `out`, `ids` and `weights` are buffers owned by worker_main
// and reused across calls.
std::vector<uint16_t> compute_batch(const MoeWork& job, const WeightStore& store, std::vector<float>& out,
                                    std::vector<size_t>& ids, std::vector<float>& weights,
                                    const LayerForwardCtx& ctx) {
  const size_t h = store.config.hidden_size;
  std::vector<uint16_t> result(job.batch_size * h, 0);
  if (job.batch_size > 1 && batch_forward_groups(store, ctx)) {
    // Each touched expert read once for the whole batch.
    const auto routes = routes_from_topk(job.topk_ids.data(), job.topk_weights.data(), job.batch_size, job.topk, ids,
                                         weights);
    std::vector<float>& rows = ctx.batch->output;
    // The shared batch buffer only ever grows, so a smaller batch reuses it; only the first
    // batch_size*h floats are handed on.
    if (rows.size() < job.batch_size * h) rows.resize(job.batch_size * h);
    layer_forward_batch(store, job.layer, job.activation, routes, std::span<float>(rows.data(), job.batch_size * h),
                        ctx);
    for (size_t i = 0; i < job.batch_size * h; ++i) result[i] = f32_to_bf16(rows[i]);
    return result;
  }
  // Token-by-token path: a single-token batch, or a context without grouped batch buffers.
  for (size_t b = 0; b < job.batch_size; ++b) {
    ids.clear();
    weights.clear();
    for (size_t k = 0; k < job.topk; ++k) {
      const int32_t id = job.topk_ids[b * job.topk + k];
      if (id < 0) continue;
      ids.push_back(static_cast<size_t>(id));
      weights.push_back(job.topk_weights[b * job.topk + k]);
    }
    if (ids.empty()) continue;
    // Cleared before each token so no value from the previous token can reach this token's row.
    std::fill(out.begin(), out.end(), 0.0f);
    layer_forward(store, job.layer, std::span(job.activation).subspan(b * h, h), ids, weights, out, ctx);
    uint16_t* row = result.data() + b * h;
    for (size_t j = 0; j < h; ++j) row[j] = f32_to_bf16(out[j]);
  }
  return result;
}

// Builds the scratch once on this thread, then serves jobs one at a time. The loop ends when
// `recv` yields nothing or when the result cannot be delivered.
void worker_main(WorkerState st) {
  try {
    const WeightStore& store = *st.store;
    ScratchSet scratch =
        ScratchSet::create(store.config, store.group_size, !st.skip_shared_experts, !store.gguf_experts.empty());
    std::vector<float> out(store.config.hidden_size, 0.0f);
    std::vector<size_t> ids;
    std::vector<float> weights;
    const LayerForwardCtx ctx{scratch.main, scratch.pool, scratch.shared ? &*scratch.shared : nullptr, st.parallel,
                              st.numa_map ? &*st.numa_map : nullptr, scratch.gguf ? &*scratch.gguf : nullptr,
                              &scratch.batch};
    while (auto job = st.work->recv()) {
      // A failing batch answers with its error; the worker lives on.
      BatchResult result;
      try {
        // A HostError keeps its kind so that collect_batch can rethrow the same kind. Any other
        // exception is marked as a fault and rethrown as Fault.
        result.output = compute_batch(*job, store, out, ids, weights, ctx);
      } catch (const HostError& e) {
        result.error = e.what();
        result.kind = e.kind();
      } catch (const std::exception& e) {
        result.error = e.what();
        result.fault = true;
      }
      if (result.error) ZLOG(Moe, error, "MoE worker failed on a batch: {}", *result.error);
      // A failed send (for instance after `stop` closed the result receiver) ends the worker
      // instead of retrying.
      if (!st.results->send(std::move(result))) break;
    }
  } catch (const std::exception& e) {
    ZLOG(Moe, error, "MoE worker failed: {}", e.what());
  }
  // Either end tells the engine this worker is gone.
  st.work->close_receiver();
  st.results->close_sender();
}

}  // namespace

MoeWorker::~MoeWorker() { stop(); }

// The order matters. Closing the work sender ends the worker's wait for jobs. Closing the result
// receiver makes a blocked delivery fail. Only then is the join called, which otherwise could wait
// forever. A second call, such as from the destructor, finds the thread no longer joinable.
void MoeWorker::stop() {
  if (work) work->close_sender();
  if (results) results->close_receiver();
  if (thread.joinable()) thread.join();
  outstanding = 0;
}

std::unique_ptr<MoeWorker> start_moe_worker(std::shared_ptr<const WeightStore> store,
                                            std::optional<NumaExpertMap> numa_map, bool parallel,
                                            bool skip_shared_experts) {
  auto w = std::make_unique<MoeWorker>();
  w->work = std::make_shared<OneSlotChannel<MoeWork>>();
  w->results = std::make_shared<OneSlotChannel<BatchResult>>();
  WorkerState st{std::move(store), std::move(numa_map), parallel, skip_shared_experts, w->work, w->results};
  try {
    w->thread = std::thread(worker_main, std::move(st));
    // Named from here so the name is in place when `load` returns.
    char name[16] = {};
    // Copies at most 15 characters into the zero-filled array, so the name ends in a terminator.
    // The 17-character constant becomes "zelmor-moe-work". Linux's pthread_setname_np refuses
    // longer names.
    std::memcpy(name, kThreadName, std::min(sizeof(name) - 1, std::strlen(kThreadName)));
    pthread_setname_np(w->thread.native_handle(), name);
  } catch (const std::system_error& e) {
    throw runtime_error(fmt::format("Failed to spawn worker: {}", e.what()));
  }
  return w;
}

// Checks all sizes before copying anything. For example, hidden 4096 and batch 2 require 16384
// activation bytes, and 64 id bytes give 16 ids, so topk is 8. Expert id ranges are checked
// separately by check_batch_ids.
void submit_batch(MoeWorker& w, size_t hidden_size, size_t layer, std::span<const uint8_t> activation_bf16,
                  std::span<const uint8_t> topk_ids_i32, std::span<const uint8_t> topk_weights_f32,
                  size_t batch_size) {
  const size_t expected = batch_size * hidden_size * 2;
  if (activation_bf16.size() != expected) {
    throw value_error(fmt::format("Expected {} activation bytes, got {}", expected, activation_bf16.size()));
  }
  if (topk_ids_i32.size() % 4 != 0 || topk_weights_f32.size() % 4 != 0) {
    throw value_error("topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)");
  }
  const size_t n_ids = topk_ids_i32.size() / 4;
  const size_t n_weights = topk_weights_f32.size() / 4;
  if (n_ids != n_weights) {
    throw value_error(fmt::format("topk_ids ({}) and topk_weights ({}) count mismatch", n_ids, n_weights));
  }
  if (batch_size == 0 || n_ids % batch_size != 0) {
    throw value_error(fmt::format("topk_ids len ({}) not divisible by batch_size ({})", n_ids, batch_size));
  }
  if (w.work->receiver_closed()) throw runtime_error("Worker thread died");
  // A further batch could never be taken while the worker waits to deliver.
  if (w.outstanding >= kMaxOutstandingBatches) {
    throw runtime_error(fmt::format("{} batches outstanding: call sync_forward before submitting more",
                                    w.outstanding));
  }

  MoeWork job;
  job.layer = layer;
  job.batch_size = batch_size;
  job.topk = n_ids / batch_size;
  // Sized in 16-bit elements, half the byte count; the bytes are copied as they are.
  job.activation.resize(activation_bf16.size() / 2);
  std::memcpy(job.activation.data(), activation_bf16.data(), activation_bf16.size());
  job.topk_ids.resize(n_ids);
  std::memcpy(job.topk_ids.data(), topk_ids_i32.data(), topk_ids_i32.size());
  job.topk_weights.resize(n_weights);
  std::memcpy(job.topk_weights.data(), topk_weights_f32.data(), topk_weights_f32.size());
  if (!w.work->send(std::move(job))) throw runtime_error("Worker thread died");
  // Counted only after a successful send, so a refused submission does not use up an outstanding
  // slot.
  ++w.outstanding;
}

void check_batch_ids(const WeightStore& store, size_t layer, std::span<const uint8_t> topk_ids_i32) {
  const size_t layers = store_num_layers(store);
  if (layer >= layers) {
    throw value_error(fmt::format("MoE layer {} out of range: {} layers loaded", layer, layers));
  }
  const size_t experts = store.config.n_routed_experts;
  // Reads each id with memcpy, since the byte span need not be aligned for int32. Trailing bytes
  // short of a full id are not read.
  for (size_t i = 0; i + 4 <= topk_ids_i32.size(); i += 4) {
    int32_t id;
    std::memcpy(&id, topk_ids_i32.data() + i, 4);
    if (id >= 0 && static_cast<size_t>(id) >= experts) {
      throw value_error(fmt::format("Expert id {} out of range: the model has {} experts", id, experts));
    }
  }
}

std::vector<uint16_t> collect_batch(MoeWorker& w) {
  std::unique_lock lock(w.result_mu);
  if (w.result_mu_poisoned) throw runtime_error("Worker mutex poisoned");
  // A failure between here and the return leaves the receiver in an unknown state.
  struct PoisonOnThrow {
    MoeWorker& w;
    int entered = std::uncaught_exceptions();
    ~PoisonOnThrow() {
      if (std::uncaught_exceptions() > entered) w.result_mu_poisoned = true;
    }
  };
  // Tells a dead worker apart from a collect without a matching submit.
  if (w.outstanding == 0) {
    if (w.results->sender_closed()) throw runtime_error("Worker thread died");
    throw runtime_error("No batch outstanding: call submit_forward first");
  }
  std::optional<BatchResult> r;
  {
    PoisonOnThrow guard{w};
    r = w.results->recv();
  }
  if (!r) {
    // No further result can arrive, so every outstanding batch is written off.
    w.outstanding = 0;
    throw runtime_error("Worker thread died");
  }
  // Decremented before a batch error is rethrown, so a failed batch still counts as collected.
  --w.outstanding;
  if (r->error) {
    if (r->fault) throw Fault(*r->error);
    throw HostError(r->kind, *r->error);
  }
  return std::move(r->output);
}

}  // namespace zelmor
