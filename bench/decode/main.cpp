// Entry point of bench_decode: the decode-store benchmarks of this folder, the
// stream_read yardstick and the bandwidth summary.
#include "common/summary_main.hpp"

int main(int argc, char** argv) {
  zelmor::bench::register_stream_read();
  return zelmor::bench::run_with_summary(argc, argv);
}
