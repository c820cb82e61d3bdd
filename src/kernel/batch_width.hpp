// Turns a run-time batch width (1..kMaxBatchColumns) into a compile-time one,
// so the batch range kernels keep each activation's accumulators in registers.
// Plain C++: included by every ISA's batch kernels.
#pragma once

#include <cstddef>
#include <type_traits>

#include "kernel/isa_kernels.hpp"

namespace zelmor::batch_width {

// fn(std::integral_constant<int, B>{}) with B = batch; batch must be in [1, kMaxBatchColumns].
template <typename Fn>
inline void dispatch(size_t batch, Fn&& fn) {
  static_assert(kMaxBatchColumns == 8);
  switch (batch) {
    case 1: return fn(std::integral_constant<int, 1>{});
    case 2: return fn(std::integral_constant<int, 2>{});
    case 3: return fn(std::integral_constant<int, 3>{});
    case 4: return fn(std::integral_constant<int, 4>{});
    case 5: return fn(std::integral_constant<int, 5>{});
    case 6: return fn(std::integral_constant<int, 6>{});
    case 7: return fn(std::integral_constant<int, 7>{});
    default: return fn(std::integral_constant<int, 8>{});
  }
}

// The entry of a batch range kernel: nothing for batch 0, one() (the
// one-activation kernel) for 1, else many(std::integral_constant<int, B>{}).
template <typename One, typename Many>
inline void run(size_t batch, One&& one, Many&& many) {
  if (batch == 0) return;
  if (batch == 1) return one();
  dispatch(batch, many);
}

}  // namespace zelmor::batch_width
