// Cooperative cancellation of long work (cache builds, waits for another
// builder): the work asks between units (a layer, a poll) and stops cleanly
// when the answer is true. Empty means "never cancelled".
#pragma once

#include <functional>

namespace zelmor {

using CancelCheck = std::function<bool()>;

inline bool cancel_requested(const CancelCheck& c) { return c && c(); }

// The error text of work stopped by its CancelCheck.
inline constexpr const char* kCancelledText = "Load cancelled";

}  // namespace zelmor
