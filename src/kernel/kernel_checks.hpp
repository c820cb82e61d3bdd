// Precondition checks shared by the integer kernels: the CPU test and the
// failure texts the host sees as the internal-fault exception.
//
// Baseline-flag unit: these run before any AVX2 code is reached, so they must
// not themselves need AVX2.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/cpu_features.hpp"

namespace zelmor {

// Columns per tile of the tiled transposed layout, and per range-kernel call.
inline constexpr size_t TILE_N = 256;

// Throws Fault("AVX2 + FMA required") unless the processor has both.
void require_avx2_fma();
void require_avx2_fma(const CpuFeatures& f);

// A zero group size is a division by zero everywhere it is used.
void require_group_size_nonzero(size_t group_size);

// Equality assertion naming both values (optionally with a message).
void require_eq(size_t left, size_t right);
void require_eq(size_t left, size_t right, std::string_view msg);

// Lower-bound check for buffers whose size is not fixed exactly by the call;
// keeps a short slice from being read past its end.
void require_at_least(size_t have, size_t need, std::string_view what);

}  // namespace zelmor
