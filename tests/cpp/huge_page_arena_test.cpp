// Huge-page arena: aligned, zero-filled, disjoint blocks from any thread, and
// memory that lives as long as any block of it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/huge_page_arena.hpp"

namespace zelmor {
namespace {

TEST(HugePageArena, BlocksAreAlignedZeroedDisjointAndOutliveTheArena) {
  std::vector<HugePageArena::Block> blocks;
  std::vector<size_t> sizes;
  {
    HugePageArena arena(size_t{4} << 20);
    const auto first = arena.allocate(100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.data) % HugePageArena::kHugePage, 0u);  // a fresh mapping
    // Two threads carving the same arena, including blocks larger than a chunk.
    std::vector<std::vector<HugePageArena::Block>> got(2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < 200; ++i) got[t].push_back(arena.allocate(i % 50 == 7 ? (size_t{5} << 20) : 1000 + i));
      });
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < 2; ++t)
      for (size_t i = 0; i < 200; ++i) {
        blocks.push_back(got[t][i]);
        sizes.push_back(i % 50 == 7 ? (size_t{5} << 20) : 1000 + i);
      }
  }
  // The arena is gone; its blocks are not.
  for (size_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks[b].data) % HugePageArena::kAlign, 0u);
    for (size_t i = 0; i < sizes[b]; i += 997) ASSERT_EQ(blocks[b].data[i], 0) << b;
    std::memset(blocks[b].data, static_cast<int>(b % 251 + 1), sizes[b]);
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto want = static_cast<uint8_t>(b % 251 + 1);
    ASSERT_EQ(blocks[b].data[0], want) << b;
    ASSERT_EQ(blocks[b].data[sizes[b] - 1], want) << b;  // no block overlaps another
  }
}

}  // namespace
}  // namespace zelmor
