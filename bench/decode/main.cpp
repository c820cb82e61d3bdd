// Entry point of bench_decode; the benchmarks register themselves from the
// other files of this folder.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
