// Worker pool: chunking covers every index once, exceptions reach the caller,
// and a caller-provided arena decides the thread count.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <vector>

#include "common/fault.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Inside an arena, num_threads reports that arena's concurrency. Chunks start on multiples of 256
// and hold at most 256 indices. For example, n = 257 gives [0,256) and [256,257), and n = 0 checks
// nothing. The counters are atomic because chunks may run on different threads.
TEST(WorkerPool, ChunksCoverEveryIndexOnce) {
  for (size_t threads : {1, 2}) {
    tbb::task_arena a(static_cast<int>(threads));
    a.execute([&] {
      EXPECT_EQ(pool::num_threads(), threads);
      for (size_t n : {0, 1, 7, 256, 257, 1000}) {
        std::vector<std::atomic<int>> hits(n);
        pool::for_chunks(n, 256, [&](size_t b, size_t e) {
          EXPECT_TRUE(e - b <= 256 && (b % 256) == 0) << b << ".." << e;
          for (size_t i = b; i < e; ++i) hits[i]++;
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
      }
    });
  }
}

TEST(WorkerPool, FaultInTaskReachesCaller) {
  // A Fault raised in a worker task comes back to the caller as the same exception type.
  EXPECT_THROW(pool::for_each_index(64, [](size_t i) { if (i == 33) fail("boom"); }), Fault);
  try {
    pool::for_each_index(8, [](size_t i) { if (i == 3) fail("assertion failed: x"); });
    FAIL();
  } catch (const Fault& f) {
    // The message survives the trip unchanged.
    EXPECT_STREQ(f.what(), "assertion failed: x");
  }
}

}  // namespace
}  // namespace zelmor
