// The AMX batch bodies, run through the scalar tile model, agree bit for bit
// with the AVX2 one-activation bodies at every batch width the table takes;
// the tile model refuses the shapes the hardware would.
#include <gtest/gtest.h>

#include "kernel/isa_kernels.hpp"
#include "kernel_table_check.hpp"

namespace zelmor {
namespace amx_emulated {
const KernelTable& kernels();
}
namespace {

TEST(AmxEmulated, BatchRangeKernelsMatchAvx2) {
  ASSERT_EQ(amx_emulated::kernels().max_batch, kMaxWideBatchColumns);
  testing::expect_batch_ranges_agree(avx2::kernels(), amx_emulated::kernels());
}

}  // namespace
}  // namespace zelmor
