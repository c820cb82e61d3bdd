// bench_caches: builds the caches of a synthetic bf16 model of realistic
// expert shape (64 experts, H = 2048, I = 1408; 3 MoE layers = 3.1 GiB of
// source unless ZELMOR_BENCH_CACHE_LAYERS says otherwise) and loads them warm.
//   build/<kind>: source (in the page cache) GB/s, cores used (CPU time / wall, writer thread
//     included), peak RSS over the run's start against the budget of one
//     source layer + two converted layers + the write buffer.
//   warm_load/<bits>: the engine's load of the Marlin INT4 cache and the CPU
//     cache of that width (CPU experts tiled into huge-page arenas on the way
//     out of the mapping), both in the page cache: GB/s of cache
//     bytes, peak and final RSS, and the final RSS split into anonymous and
//     file pages, each over the RSS before the load.
// Every phase is one long run (one iteration), timed by hand so that the
// page-cache warm-up and freeing the loaded store stay out; the targets are
// printed beside the figures. Builds run first: a warm load needs its caches.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/summary_main.hpp"
#include "moe/tiled_experts.hpp"
#include "numa/topology.hpp"
#include "weights/cache_location.hpp"
#include "weights/config_hash.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/load_from_hf.hpp"
#include "weights/marlin/marlin_repack.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/weight_store.hpp"

namespace fs = std::filesystem;
using namespace zelmor;

namespace {

constexpr size_t H = 2048, I = 1408, E = 64, GS = 128;
constexpr double kGiB = double(size_t{1} << 30);

struct Model {
  std::string dir, cache_dir;
  ModelConfig config;
  uint64_t hash = 0;
  size_t layers = 0;
  double source_bytes = 0;
};

uint64_t status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}
double status_gib(const char* key) { return status_kib(key) / 1048576.0; }

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Reads a file through once so its pages are in the page cache.
void warm_page_cache(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(size_t{8} << 20);
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
  }
}

std::string shard_name(size_t layer, size_t layers) {
  return fmt::format("model-{:05d}-of-{:05d}.safetensors", layer + 1, layers);
}

// One shard per layer, written in 4 MiB pieces so the writer's RSS stays
// small, and synced so its write-back does not compete with the builds.
void write_model(const std::string& dir, size_t layers) {
  fs::create_directories(dir);
  nlohmann::json config = {{"hidden_size", H},           {"moe_intermediate_size", I},
                           {"n_routed_experts", E},      {"num_experts_per_tok", 8},
                           {"num_hidden_layers", layers}, {"first_k_dense_replace", 0},
                           {"n_shared_experts", 0}};
  std::ofstream(dir + "/config.json") << config.dump(2);
  nlohmann::json weight_map = nlohmann::json::object();
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::vector<uint16_t> chunk(size_t{2} << 20);
  for (size_t l = 0; l < layers; ++l) {
    const std::string shard = shard_name(l, layers);
    nlohmann::json header = nlohmann::json::object();
    size_t offset = 0;
    for (size_t e = 0; e < E; ++e)
      for (auto [proj, rows, cols] : {std::tuple{"gate_proj", I, H}, {"up_proj", I, H}, {"down_proj", H, I}}) {
        const std::string name = fmt::format("model.layers.{}.mlp.experts.{}.{}.weight", l, e, proj);
        const size_t bytes = rows * cols * 2;
        header[name] = {{"dtype", "BF16"}, {"shape", {rows, cols}}, {"data_offsets", {offset, offset + bytes}}};
        weight_map[name] = shard;
        offset += bytes;
      }
    std::string h = header.dump();
    h.resize((h.size() + 7) / 8 * 8, ' ');
    {
      std::ofstream f(dir + "/" + shard, std::ios::binary);
      const uint64_t n = h.size();
      f.write(reinterpret_cast<const char*>(&n), 8);
      f.write(h.data(), h.size());
      for (size_t left = offset / 2; left > 0;) {
        const size_t k = std::min(left, chunk.size());
        for (size_t i = 0; i < k; ++i) {
          state ^= state << 13, state ^= state >> 7, state ^= state << 17;
          // bf16 in about [-0.25, 0.25]: exponent 0x3C..0x3E, random mantissa and sign
          chunk[i] = static_cast<uint16_t>((state & 0x807F) | (0x3C00 + ((state >> 8) % 3) * 0x80));
        }
        f.write(reinterpret_cast<const char*>(chunk.data()), k * 2);
        left -= k;
      }
    }
    sync_file(dir + "/" + shard);
  }
  std::ofstream(dir + "/model.safetensors.index.json") << nlohmann::json{{"weight_map", weight_map}}.dump();
}

std::string marlin_path(const Model& model) { return cache_path_marlin(model.cache_dir, GS, 4); }
std::string cpu_path(const Model& model, uint32_t bits) { return cache_path_cpu(model.cache_dir, bits, GS); }

struct Build {
  const char* name;
  bool marlin;
  uint32_t bits;
};

void build_cache(benchmark::State& state, const Model& model, Build b) {
  const std::string path = b.marlin ? marlin_path(model) : cpu_path(model, b.bits);
  const ExpertByteSizes expert = b.marlin ? marlin_expert_byte_sizes(H, I, GS, b.bits) : cpu_expert_byte_sizes(H, I, GS, b.bits);
  const double q_layer = E * static_cast<double>(expert.total());
  const double budget = (model.source_bytes / model.layers + 2 * q_layer + (4 << 20)) / kGiB;
  double wall = 0, cpu = 0, peak = 0;
  for (auto _ : state) {
    // Each build drops the source from the page cache when done; reading it
    // back first measures conversion and writing, not this machine's disk.
    fs::remove(path);
    for (size_t l = 0; l < model.layers; ++l)
      warm_page_cache(model.dir + "/" + shard_name(l, model.layers));
    const double rss0 = status_gib("VmRSS:");
    reset_peak_rss();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = b.marlin ? streaming_build_marlin_cache(model.dir, model.config, GS, model.hash, model.layers, path, 4)
                            : streaming_build_cpu_cache(model.dir, model.config, GS, model.hash, b.bits, path);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - c0;
    peak = status_gib("VmHWM:") - rss0;
    state.SetIterationTime(wall);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(model.source_bytes));
  state.counters["cores"] = wall > 0 ? cpu / wall : 0.0;
  state.counters["peak_rss_gib"] = peak;
  fmt::print("  {}: {:.2f} source GB/s, {:.2f} cores (target >= 1.8 and >= 1.4x the pre-overlap build), peak RSS "
             "+{:.2f} GiB (budget {:.2f})\n",
             b.name, model.source_bytes / 1e9 / wall, cpu / wall, peak, budget);
}

void warm_load(benchmark::State& state, const Model& model, uint32_t cpu_bits) {
  const std::string mpath = marlin_path(model), cpath = cpu_path(model, cpu_bits);
  if (!fs::exists(mpath) || !fs::exists(cpath)) {
    state.SkipWithError("caches missing: the build benchmarks run first");
    for (auto _ : state) {
    }
    return;
  }
  const double mbytes = static_cast<double>(fs::file_size(mpath)), cbytes = static_cast<double>(fs::file_size(cpath));
  const double cpu_layer = cbytes / model.layers / kGiB;
  double wall = 0, cpu = 0, peak = 0, rss = 0, anon = 0, file = 0;
  const ExpertFinish finish = tiled_expert_finish(NumaTopology::detect().num_nodes, real_numa_sys());
  for (auto _ : state) {
    warm_page_cache(mpath);
    warm_page_cache(cpath);
    const double rss0 = status_gib("VmRSS:"), anon0 = status_gib("RssAnon:"), file0 = status_gib("RssFile:");
    reset_peak_rss();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto store = load_weight_store_from_hf(model.dir, GS, std::nullopt, std::nullopt, static_cast<uint8_t>(cpu_bits), 4,
                                           CacheBuildEnv::real(), std::nullopt, CacheEnv::from_process(), finish);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - c0;
    peak = status_gib("VmHWM:") - rss0;
    rss = status_gib("VmRSS:") - rss0;
    anon = status_gib("RssAnon:") - anon0;
    file = status_gib("RssFile:") - file0;
    state.SetIterationTime(wall);
    if (!store.ok()) state.SkipWithError(store.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(mbytes + cbytes));
  state.counters["cores"] = wall > 0 ? cpu / wall : 0.0;
  state.counters["peak_rss_gib"] = peak;
  state.counters["final_rss_gib"] = rss;
  state.counters["rss_anon_gib"] = anon;
  state.counters["rss_file_gib"] = file;
  fmt::print("  warm load Marlin INT4 + CPU INT{}: {:.2f} GB of caches at {:.2f} GB/s (target >= 5)\n", cpu_bits,
             (mbytes + cbytes) / 1e9, (mbytes + cbytes) / 1e9 / wall);
  fmt::print("    peak RSS +{:.2f} GiB vs final +{:.2f} GiB + one CPU layer {:.2f} (target: peak <= final + one layer)\n",
             peak, rss, cpu_layer);
  fmt::print("    final RssAnon +{:.2f} GiB (target = CPU experts {:.2f} GiB), RssFile +{:.2f} GiB (Marlin cache "
             "{:.2f} GiB)\n",
             anon, cbytes / kGiB, file, mbytes / kGiB);
}

void register_phases(const Model& model) {
  for (Build b : {Build{"marlin_int4", true, 4}, Build{"cpu_int4", false, 4}, Build{"cpu_int8", false, 8}})
    benchmark::RegisterBenchmark(fmt::format("caches/build/{}/threads:2", b.name).c_str(),
                                 [&model, b](benchmark::State& s) { build_cache(s, model, b); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  for (uint32_t bits : {4u, 8u})
    benchmark::RegisterBenchmark(fmt::format("caches/warm_load/marlin_int4+cpu_int{}/threads:2", bits).c_str(),
                                 [&model, bits](benchmark::State& s) { warm_load(s, model, bits); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  log::install();
  Model model;
  const char* env = std::getenv("ZELMOR_BENCH_CACHE_LAYERS");
  model.layers = env ? std::stoul(env) : 3;
  model.dir = (fs::temp_directory_path() / fmt::format("zelmor-bench-caches-{}", ::getpid())).string();
  write_model(model.dir, model.layers);
  {
    std::ifstream cf(model.dir + "/config.json");
    const std::string text((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
    model.config = ModelConfig::from_json(nlohmann::json::parse(text)).value();
    model.hash = config_hash(text);
  }
  // Where load_from_hf will look for the caches.
  model.cache_dir = resolve_cache_dir(model.dir, model.hash, std::nullopt, CacheEnv::from_process()).value();
  model.source_bytes = model.layers * E * 3.0 * H * I * 2;
  fmt::print("synthetic model: {} MoE layers x {} experts, H={}, I={}, bf16 source {:.2f} GiB, group size {}\n",
             model.layers, E, H, I, model.source_bytes / kGiB, GS);

  bench::register_stream_read();
  register_phases(model);
  const int rc = bench::run_with_summary(argc, argv);
  fs::remove_all(model.dir);
  if (model.cache_dir.rfind(model.dir, 0) != 0) fs::remove_all(model.cache_dir);
  return rc;
}
