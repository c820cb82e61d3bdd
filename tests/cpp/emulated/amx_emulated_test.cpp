// The AMX batch bodies, run through the scalar tile model, agree bit for bit
// with the AVX2 one-activation bodies at every batch width the table takes;
// the tile model itself follows the instructions' signedness and shape rules.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/amx/tile_ops__amx.hpp"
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

// C (2 x 1 i32) += A (2 x 4 bytes) . B (1 x 4 bytes): 0xFF is -1 as a signed
// A byte and 255 as an unsigned one; B bytes are always signed.
TEST(AmxEmulated, TileModelSignednessAndShapes) {
  using namespace amx_emulated;
  TileConfig cfg;
  cfg.set(0, 2, 4);  // C
  cfg.set(1, 2, 4);  // A
  cfg.set(2, 1, 4);  // B
  Tiles t(cfg);
  const uint8_t a[2][4] = {{0xFF, 1, 2, 0x80}, {3, 0, 0, 0}};
  const int8_t b[4] = {1, -2, 3, -1};
  t.load<1>(a, 4);
  t.load<2>(b, 4);
  int32_t c[2];
  t.zero<0>();
  t.dpbssd<0, 1, 2>();
  t.store<0>(c, 4);
  EXPECT_EQ(c[0], -1 * 1 + 1 * -2 + 2 * 3 + -128 * -1);
  EXPECT_EQ(c[1], 3);
  t.zero<0>();
  t.dpbusd<0, 1, 2>();
  t.dpbusd<0, 1, 2>();  // accumulates
  t.store<0>(c, 4);
  EXPECT_EQ(c[0], 2 * (255 * 1 + 1 * -2 + 2 * 3 + 128 * -1));
  EXPECT_EQ(c[1], 6);

  // A's K (bytes / 4) must match B's rows, C's rows A's, C's width B's.
  TileConfig bad = cfg;
  bad.set(2, 2, 4);
  Tiles u(bad);
  EXPECT_NE(testing::fault_text([&] { u.dpbssd<0, 1, 2>(); }), "<no fault>");
  EXPECT_NE(testing::fault_text([] {
              TileConfig wide;
              wide.set(0, 17, 64);
              Tiles v(wide);
            }),
            "<no fault>");
}

}  // namespace
}  // namespace zelmor
