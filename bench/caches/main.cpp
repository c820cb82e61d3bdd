// bench_caches: builds the Marlin and CPU caches of a synthetic bf16 model of
// realistic expert shape (64 experts, H = 2048, I = 1408; 2 MoE layers unless
// ZELMOR_BENCH_CACHE_LAYERS says otherwise) and reports build throughput in
// source GB/s, CPU time over wall time (cores used), peak RSS during each
// build against the budget of one layer of quantized experts + one source
// layer + 256 MiB, and the warm load speed of both caches.
// A plain program: the phases are single long runs, not repeatable kernels.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "weights/config_hash.hpp"
#include "weights/cache_location.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin/marlin_repack.hpp"
#include "weights/marlin_cache.hpp"

namespace fs = std::filesystem;
using namespace zelmor;

namespace {

constexpr size_t H = 2048, I = 1408, E = 64, GS = 128;

uint64_t status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One shard per layer, written in 4 MiB pieces so the writer's RSS stays small.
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
    const std::string shard = fmt::format("model-{:05d}-of-{:05d}.safetensors", l + 1, layers);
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
  std::ofstream(dir + "/model.safetensors.index.json") << nlohmann::json{{"weight_map", weight_map}}.dump();
}

struct Measured {
  double wall = 0, cpu = 0, peak_gib = 0;
};

Measured measure(const std::function<void()>& f) {
  reset_peak_rss();
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  Measured m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = cpu_seconds() - c0;
  m.peak_gib = status_kib("VmHWM:") / 1048576.0;
  return m;
}

}  // namespace

int main() {
  const size_t layers = std::getenv("ZELMOR_BENCH_CACHE_LAYERS") ? std::stoul(std::getenv("ZELMOR_BENCH_CACHE_LAYERS")) : 2;
  const std::string dir = (fs::temp_directory_path() / fmt::format("zelmor-bench-caches-{}", ::getpid())).string();
  write_model(dir, layers);
  const ModelConfig config = [&] {
    std::ifstream f(dir + "/config.json");
    return ModelConfig::from_json(nlohmann::json::parse(f)).value();
  }();
  std::ifstream cf(dir + "/config.json");
  const std::string config_text((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
  const uint64_t hash = config_hash(config_text);
  const double source_gb = layers * E * 3.0 * H * I * 2 / 1e9;
  const double source_layer_gib = E * 3.0 * H * I * 2 / (1ull << 30);
  fmt::print("synthetic model: {} MoE layers x {} experts, H={}, I={}, bf16 source {:.2f} GB, group size {}\n", layers,
             E, H, I, source_gb, GS);
  fmt::print("baseline RSS {:.2f} GiB\n", status_kib("VmRSS:") / 1048576.0);

  int rc = 0;
  for (uint32_t bits : {4u, 8u}) {
    const std::string mpath = cache_path_marlin(model_cache_dir(dir), GS, bits), cpath = cache_path_cpu(model_cache_dir(dir), bits, GS);
    const Measured mb = measure([&] {
      if (!streaming_build_marlin_cache(dir, config, GS, hash, layers, mpath, bits).ok()) rc = 1;
    });
    const Measured cb = measure([&] {
      if (!streaming_build_cpu_cache(dir, config, GS, hash, bits, cpath).ok()) rc = 1;
    });
    const Measured ml = measure([&] {
      if (!load_marlin_cache(mpath, config, GS, 0, layers, hash, bits).ok()) rc = 1;
    });
    const Measured cl = measure([&] {
      if (!load_cpu_cache(cpath, config, GS, 0, layers, hash, bits).ok()) rc = 1;
    });
    const double mfile = fs::file_size(mpath) / 1e9, cfile = fs::file_size(cpath) / 1e9;
    const double q_layer_gib = E * cpu_expert_byte_sizes(H, I, GS, bits).total() / double(1ull << 30);
    const double budget = q_layer_gib + source_layer_gib + 0.25;
    auto row = [&](const char* what, const Measured& m, double gb, const char* unit) {
      fmt::print("  {:<22} {:7.2f} s  {:6.2f} {}  cores {:4.2f}  peak RSS {:5.2f} GiB (budget {:.2f})\n", what, m.wall,
                 gb / m.wall, unit, m.cpu / m.wall, m.peak_gib, budget);
    };
    fmt::print("INT{}:\n", bits);
    row("Marlin build", mb, source_gb, "source GB/s");
    row("CPU build", cb, source_gb, "source GB/s");
    row("Marlin load (warm)", ml, mfile, "GB/s     ");
    row("CPU load (warm)", cl, cfile, "GB/s     ");
  }
  fs::remove_all(dir);
  return rc;
}
