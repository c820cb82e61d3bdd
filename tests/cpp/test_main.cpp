// GoogleTest entry: sizes the process-wide pool from ZELMOR_TEST_THREADS so the
// whole suite runs once with 1 and once with 2 pool threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "numa/worker_pool.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* t = std::getenv("ZELMOR_TEST_THREADS")) {
    zelmor::pool::install(static_cast<size_t>(std::stoul(t)));
  }
  return RUN_ALL_TESTS();
}
