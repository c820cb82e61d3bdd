// The AVX2 kernel bodies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmor::avx2 {
#include "kernel/isa_bodies.inc"
}  // namespace zelmor::avx2
