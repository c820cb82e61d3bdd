// The AVX-512 VNNI kernel bodies and their table.
#pragma once

#include "kernel/avx512/simd512__avx512.hpp"
#include "kernel/isa_kernels.hpp"

namespace zelmor::ZELMOR_AVX512_NS {
#include "kernel/isa_bodies.inc"

const KernelTable& kernels();
}  // namespace zelmor::ZELMOR_AVX512_NS
