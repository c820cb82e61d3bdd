// The AMX kernel bodies: the batch ranges on tiles. Everything else in the
// AMX table is the AVX-512 VNNI body (one token gains nothing from tiles).
#pragma once

#include "kernel/amx/tile_ops__amx.hpp"
#include "kernel/avx512/kernel_bodies__avx512.hpp"

namespace zelmor::ZELMOR_AMX_NS {

void int4_range_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                      const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n,
                      size_t n_start, size_t n_count, size_t group_size);
void int8_range_batch(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                      const float* const* act_scales, float* const* outs, size_t batch, size_t k, size_t n,
                      size_t n_start, size_t n_count, size_t group_size);

const KernelTable& kernels();

}  // namespace zelmor::ZELMOR_AMX_NS
