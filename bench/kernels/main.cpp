// Entry point of bench_kernels: the streaming-read yardstick first, then the
// matmul benchmarks (other files of this folder register statically), and the
// bandwidth summary at the end.
#include "bench_registry.hpp"
#include "common/summary_main.hpp"

int main(int argc, char** argv) {
  zelmor::bench::register_stream_read();
  zelmor::bench::register_matmul();
  zelmor::bench::register_gguf_matvec();
  return zelmor::bench::run_with_summary(argc, argv);
}
