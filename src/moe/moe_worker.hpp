// The asynchronous MoE worker: one thread per loaded engine that computes
// submitted batches with the same layer forward as the synchronous paths and
// answers with BF16 results, through two channels of capacity one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.hpp"
#include "moe/channel.hpp"
#include "numa/topology.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

// One submitted batch, owned by the channel and then by the worker.
struct MoeWork {
  size_t layer = 0;
  std::vector<uint16_t> activation;  // [batch][H] bf16
  std::vector<int32_t> topk_ids;     // [batch][topk]; negative: computed elsewhere
  std::vector<float> topk_weights;   // [batch][topk]
  size_t batch_size = 0;
  size_t topk = 0;
};

// What the worker answers for one batch: the BF16 rows, or the failure that
// batch met, which its `sync_forward` raises while the worker keeps serving.
struct BatchResult {
  std::vector<uint16_t> output;  // [batch][H] bf16
  std::optional<std::string> error;
  bool fault = false;  // the error is a violated precondition, not a host error
  HostErrorKind kind = HostErrorKind::Runtime;
};

// Batches that can be outstanding before a further submission could never be
// taken: one result in the result slot, one held by the blocked worker, one in
// the work slot.
inline constexpr size_t kMaxOutstandingBatches = 3;

// The engine's end of a running worker: work sender, result receiver, thread.
struct MoeWorker {
  std::shared_ptr<OneSlotChannel<MoeWork>> work;
  std::shared_ptr<OneSlotChannel<BatchResult>> results;
  std::mutex result_mu;
  bool result_mu_poisoned = false;
  size_t outstanding = 0;  // submitted, not yet collected
  std::thread thread;

  MoeWorker() = default;
  MoeWorker(const MoeWorker&) = delete;
  MoeWorker& operator=(const MoeWorker&) = delete;
  // Stops the thread: see `stop`.
  ~MoeWorker();

  // Closes the work channel and the result channel (uncollected results are
  // dropped, so a worker blocked on delivering one ends too), then joins.
  void stop();
};

// Starts "zelmor-moe-worker" with its own reference to the store. Throws
// RuntimeError "Failed to spawn worker: {}" when the thread cannot be created.
std::unique_ptr<MoeWorker> start_moe_worker(std::shared_ptr<const WeightStore> store,
                                            std::optional<NumaExpertMap> numa_map, bool parallel,
                                            bool skip_shared_experts);

// Checks the submission (messages as the host sees them), copies it and sends
// it, waiting while the work slot is full.
void submit_batch(MoeWorker& w, size_t hidden_size, size_t layer, std::span<const uint8_t> activation_bf16,
                  std::span<const uint8_t> topk_ids_i32, std::span<const uint8_t> topk_weights_f32,
                  size_t batch_size);

// Refuses, before anything is queued, a layer outside the loaded store or an
// expert id at or above the expert count (negative ids mean "computed
// elsewhere" and are skipped). ValueError.
void check_batch_ids(const WeightStore& store, size_t layer, std::span<const uint8_t> topk_ids_i32);

// The earliest uncollected result, waiting for it. RuntimeError when none is
// outstanding or the worker has died.
std::vector<uint16_t> collect_batch(MoeWorker& w);

}  // namespace zelmor
