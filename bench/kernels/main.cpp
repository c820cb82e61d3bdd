// Entry point of bench_kernels; the benchmarks register themselves from the
// other files of this folder.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
