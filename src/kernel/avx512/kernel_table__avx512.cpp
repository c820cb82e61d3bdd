// The AVX-512 VNNI kernel table: chosen at run time where the CPU has
// AVX-512 F/BW/VL/DQ/VNNI, bit-identical to the AVX2 table.
#include "kernel/avx512/kernel_bodies__avx512.hpp"

namespace zelmor::ZELMOR_AVX512_NS {

const KernelTable& kernels() {
  static constexpr KernelTable table{int4_range, int8_range, quantize_bf16, quantize_f32, silu_quantize,
                                     int4_range_batch, int8_range_batch, mxfp4_range, mxfp4_range_batch,
                                     kMaxBatchColumns};
  return table;
}

}  // namespace zelmor::ZELMOR_AVX512_NS
