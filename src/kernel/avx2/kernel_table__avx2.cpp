// The AVX2 kernel table: the base every x86-64 user with AVX2 + FMA runs.
#include "kernel/avx2/kernel_bodies__avx2.hpp"
#include "kernel/isa_kernels.hpp"

namespace zelmor::avx2 {

const KernelTable& kernels() {
  static constexpr KernelTable table{int4_range, int8_range, quantize_bf16, quantize_f32, silu_quantize,
                                     int4_range_batch, int8_range_batch, mxfp4_range, mxfp4_range_batch,
                                     kMaxBatchColumns};
  return table;
}

}  // namespace zelmor::avx2
