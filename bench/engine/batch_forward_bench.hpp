// Registration of the batch MoE layer benchmarks (batch_forward_bench.cpp).
#pragma once

#include <string>

namespace zelmor {

void register_batch_forward_benches(const std::string& isa);

}  // namespace zelmor
