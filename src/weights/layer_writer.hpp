// Writes the converted layers of an expert cache on a dedicated thread, so the
// pool converts layer n + 1 while layer n goes to the file. A hand-over waits
// until the previous layer is written and freed: with the layer being
// converted, at most two converted layers are in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/expert_weights.hpp"

namespace zelmor {

// One expert record in cache-file order (w13 packed, w13 scales, w2 packed,
// w2 scales). Every record of a file has the same size; a mismatch would
// shift all later ones, so it is an error.
Result<void> write_expert_record(CacheFileWriter& w, const UnifiedExpertWeights& x, const ExpertByteSizes& expect);

class LayerWriter {
 public:
  // Runs on the writer thread before each handed-over layer (numbered from 0
  // in hand-over order); an error stops the writer. For fault injection.
  using BeforeWrite = std::function<Result<void>(size_t index)>;

  // `out` belongs to the writer until finish() returns or the writer is gone.
  explicit LayerWriter(CacheFileWriter& out, BeforeWrite before = {});
  // Abandons what is left of the current layer and joins the thread; the
  // caller's temporary file then goes as usual.
  ~LayerWriter();
  LayerWriter(const LayerWriter&) = delete;
  LayerWriter& operator=(const LayerWriter&) = delete;

  // Hands a layer over, waiting first until the previous one is written. An
  // error of an earlier layer comes back here (the layer is then dropped).
  Result<void> submit(std::vector<UnifiedExpertWeights> experts, const ExpertByteSizes& expect);
  // Waits until everything handed over is written and ends the thread; the
  // first error, if any. The caller may then write to `out` itself.
  Result<void> finish();

 private:
  void run();
  Result<void> write_layer(std::vector<UnifiedExpertWeights>& experts, const ExpertByteSizes& expect, size_t index);
  void stop_and_join();

  CacheFileWriter& out_;
  BeforeWrite before_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UnifiedExpertWeights> handed_;  // taken by the writer at once
  ExpertByteSizes handed_sizes_{};
  bool has_work_ = false;
  bool busy_ = false;  // from hand-over until the layer is written and freed
  size_t submitted_ = 0;
  std::optional<std::string> error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // not joinable when it could not start: layers are then written in place
};

}  // namespace zelmor
