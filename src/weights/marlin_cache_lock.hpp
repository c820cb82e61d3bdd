// Cross-process coordination of the Marlin cache build: one process creates
// the lock file exclusively (holding an advisory lock on it for the whole
// build) and builds; the others wait for the finished cache, cleaning up
// after a holder whose advisory lock is gone. The clock and the sleep are
// injectable so the protocol can be tested in seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/fault.hpp"
#include "weights/model_config.hpp"

namespace zelmor {

struct MarlinLockEnv {
  std::function<void(double seconds)> sleep;
  std::function<double()> now_seconds;  // monotonic
  double poll_seconds = 5.0;
  double timeout_seconds = 7200.0;
  CancelCheck cancelled;  // asked between build layers and after every poll
  ProgressFn progress;    // told after each built layer

  // Real sleeps and the steady clock.
  static MarlinLockEnv real();
};

// The holder's id from the lock file's text: trimmed, unsigned 32-bit decimal
// with an optional leading '+'.
std::optional<uint32_t> parse_lock_pid(const std::string& text);

// Returns the group size of a Marlin cache that now exists, or an error.
// `cache_path` is the path for `effective_group_size`; the build starts from
// `requested_group_size`.
Result<size_t> build_marlin_cache_locked(const std::string& model_dir, const ModelConfig& config,
                                         const std::string& cache_path, size_t effective_group_size,
                                         uint64_t config_hash, size_t requested_group_size, size_t layers,
                                         uint32_t num_bits, const MarlinLockEnv& env = MarlinLockEnv::real());

}  // namespace zelmor
