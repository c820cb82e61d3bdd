// Cooperative cancellation of long work (cache builds, waits for another
// builder): the work asks between units (a layer, a poll) and stops cleanly
// when the answer is true. Empty means "never cancelled".
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace zelmor {

using CancelCheck = std::function<bool()>;

inline bool cancel_requested(const CancelCheck& c) { return c && c(); }

// Progress of long work: told (what, done, total) after each unit (a layer).
// Empty means nobody listens.
using ProgressFn = std::function<void(std::string_view what, size_t done, size_t total)>;

inline void report_progress(const ProgressFn& p, std::string_view what, size_t done, size_t total) {
  if (p) p(what, done, total);
}

// The error text of work stopped by its CancelCheck.
inline constexpr const char* kCancelledText = "Load cancelled";

}  // namespace zelmor
