// Synthetic whole-model decode against the streaming-read yardstick:
//   bench_decode_synthetic <config.json> [steps] [threads] [max_experts]
// prints the decode report, then the weight bytes read per token, the
// effective weight bandwidth and its ratio to the streaming-read bandwidth
// measured in the same run with the same thread count.
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/stream_read.hpp"
#include "decode/synthetic_bench.hpp"

namespace {

double stream_read_gbs(int threads, int passes) {
  using namespace zelmor::bench::stream_detail;
  const unsigned char* buf = stream_buffer();
  tbb::task_arena arena(threads);
  std::atomic<uint64_t> sink{0};
  auto pass = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, kBufferBytes / kChunkBytes), [&](const auto& r) {
      for (size_t c = r.begin(); c != r.end(); ++c) sink += sum_chunk(buf + c * kChunkBytes, kChunkBytes);
    });
  };
  arena.execute(pass);  // warm the pages
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) arena.execute(pass);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(kBufferBytes) * passes / s / 1e9;
}

}  // namespace

int main(int argc_in, char** argv_in) {
  // Google Benchmark flags (as `make bench` passes them) do not apply here.
  std::vector<char*> args;
  for (int i = 0; i < argc_in; ++i)
    if (i == 0 || std::string(argv_in[i]).rfind("--", 0) != 0) args.push_back(argv_in[i]);
  const int argc = static_cast<int>(args.size());
  char** argv = args.data();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s config.json [steps=20] [threads=2] [max_experts=0] [timing=1]\n"
                         "(configs in bench/decode_synthetic/configs/; nothing run without one)\n", argv[0]);
    return 0;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const nlohmann::json config = nlohmann::json::parse(in);
  zelmor::SyntheticBenchOptions o;
  o.num_steps = argc > 2 ? std::stoul(argv[2]) : 20;
  o.num_threads = argc > 3 ? std::stoul(argv[3]) : 2;
  o.max_experts = argc > 4 ? std::stoul(argv[4]) : 0;
  o.timing = argc > 5 ? std::string(argv[5]) != "0" : true;
  const zelmor::SyntheticBenchResult r = zelmor::run_synthetic_decode_bench(config, o);
  const double stream = stream_read_gbs(static_cast<int>(o.num_threads), 4);
  const double eff = static_cast<double>(r.weight_bytes_per_token) / r.seconds_per_token / 1e9;
  std::fprintf(stderr, "\nWeights read per token: %.1f MB\n", static_cast<double>(r.weight_bytes_per_token) / 1e6);
  std::fprintf(stderr, "Effective weight bandwidth: %.2f GB/s\n", eff);
  std::fprintf(stderr, "Streaming read (%zu threads): %.2f GB/s\n", o.num_threads, stream);
  std::fprintf(stderr, "Roofline ratio: %.1f%%\n", 100.0 * eff / stream);
  return 0;
}
