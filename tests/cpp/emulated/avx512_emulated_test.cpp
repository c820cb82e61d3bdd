// The AVX-512 bodies, run through portable intrinsics, agree bit for bit with
// the AVX2 bodies: range kernels (INT4, INT8, MXFP4), quantizers and the fused SiLU path.
#include <gtest/gtest.h>

#include "kernel/isa_kernels.hpp"
#include "kernel_table_check.hpp"

namespace zelmor {
namespace avx512_emulated {
const KernelTable& kernels();
}
namespace {

TEST(Avx512Emulated, RangeKernelsMatchAvx2) { testing::expect_ranges_agree(avx2::kernels(), avx512_emulated::kernels()); }

TEST(Avx512Emulated, BatchRangeKernelsMatchAvx2) {
  testing::expect_batch_ranges_agree(avx2::kernels(), avx512_emulated::kernels());
}

TEST(Avx512Emulated, Mxfp4RangeKernelsMatchAvx2) {
  testing::expect_mxfp4_ranges_agree(avx2::kernels(), avx512_emulated::kernels());
}

TEST(Avx512Emulated, QuantizersMatchAvx2) {
  testing::expect_quantizers_agree(avx2::kernels(), avx512_emulated::kernels());
}

}  // namespace
}  // namespace zelmor
