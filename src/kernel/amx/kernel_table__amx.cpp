// The AMX kernel table: chosen at run time where the CPU has AVX-512 VNNI and
// VBMI, AMX tiles with int8 products, and the process holds the tile data.
// The AVX-512 table with the batch ranges on tiles, up to four 16-row tiles
// of activations per call; bit-identical to the AVX2 table.
#include "kernel/amx/kernel_bodies__amx.hpp"

namespace zelmor::ZELMOR_AMX_NS {

const KernelTable& kernels() {
  static const KernelTable table = [] {
    KernelTable t = ZELMOR_AVX512_NS::kernels();
    t.int4_range_batch = int4_range_batch;
    t.int8_range_batch = int8_range_batch;
    t.max_batch = kMaxWideBatchColumns;
    return t;
  }();
  return table;
}

}  // namespace zelmor::ZELMOR_AMX_NS
