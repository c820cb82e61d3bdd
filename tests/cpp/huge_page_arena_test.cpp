// Huge-page arena: aligned, zero-filled, disjoint blocks from any thread, and
// memory that lives as long as any block of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/huge_page_arena.hpp"

namespace zelmor {
namespace {

TEST(HugePageArena, BlocksAreAlignedZeroedDisjointAndOutliveTheArena) {
  std::vector<HugePageArena::Block> blocks;
  std::vector<size_t> sizes;
  {
    // The 5 MiB requests below exceed this 4 MiB size.
    HugePageArena arena(size_t{4} << 20);
    const auto first = arena.allocate(100);
    // Only the first block of a fresh mapping is checked for huge-page alignment; later blocks
    // need only kAlign.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.data) % HugePageArena::kHugePage, 0u);  // a fresh mapping
    // Two threads carving the same arena, including blocks larger than a chunk.
    std::vector<std::vector<HugePageArena::Block>> got(2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        // Every fiftieth request, starting at i = 7, is 5 MiB; the rest have distinct sizes 1000 +
        // i, so block ends land at varied offsets.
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
    // Each block is filled with a nonzero byte from 1 to 251 after its zero check. Overlap with a
    // block filled later would then show as a wrong first or last byte in the next loop.
    std::memset(blocks[b].data, static_cast<int>(b % 251 + 1), sizes[b]);
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto want = static_cast<uint8_t>(b % 251 + 1);
    ASSERT_EQ(blocks[b].data[0], want) << b;
    ASSERT_EQ(blocks[b].data[sizes[b] - 1], want) << b;  // no block overlaps another
  }
}

// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string vm_flags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // Mapping headers start with a hex range lo-hi. Field lines fail the parse or the dash check
    // (AnonHugePages reads as hex A, then 'n'), so inside keeps the verdict of the last header.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') inside = lo <= addr && addr < hi;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

TEST(HugePageArena, PagesChoiceReachesTheMapping) {
  HugePageArena huge(size_t{4} << 20, HugePageArena::Pages::Huge);
  HugePageArena small(size_t{4} << 20, HugePageArena::Pages::Small);
  const auto h = huge.allocate(64), s = small.allocate(64);
  // In the VmFlags of smaps, hg marks a region advised for huge pages and nh one advised against
  // them.
  EXPECT_NE(vm_flags(h.data).find(" hg"), std::string::npos) << vm_flags(h.data);
  EXPECT_NE(vm_flags(s.data).find(" nh"), std::string::npos) << vm_flags(s.data);
}

TEST(HugePageArena, PagesFromEnvironment) {
  struct Case {
    const char* value;
    HugePageArena::Pages want;
  };
  // Only the exact lower-case "huge" selects huge pages; unset, "small" and "HUGE!" all give
  // Small.
  for (const Case c : {Case{nullptr, HugePageArena::Pages::Small}, Case{"small", HugePageArena::Pages::Small},
                       Case{"huge", HugePageArena::Pages::Huge}, Case{"HUGE!", HugePageArena::Pages::Small}}) {
    if (c.value)
      setenv("ZELMOR_WEIGHT_PAGES", c.value, 1);
    else
      unsetenv("ZELMOR_WEIGHT_PAGES");
    EXPECT_EQ(HugePageArena::pages_from_env(), c.want) << (c.value ? c.value : "unset");
  }
  // Clears the variable so later tests do not inherit the last value set.
  unsetenv("ZELMOR_WEIGHT_PAGES");
}

}  // namespace
}  // namespace zelmor
