// Experts served from the cache mappings: Marlin experts stay read-only views
// into the mapped file (kept alive by every copy of a record), CPU experts are
// copied out once, straight into the tiled layout when the engine asks for it.
// Results must equal the owned-copy path bit for bit, survive the cache being
// replaced on disk, and the Marlin bytes must stay out of anonymous memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <utility>

#include "model_dir_fixture.hpp"
#include "moe_test_support.hpp"
#include "moe/expert_export.hpp"
#include "moe/expert_scratch.hpp"
#include "moe/engine_load.hpp"
#include "moe/layer_forward.hpp"
#include "moe/tiled_experts.hpp"
#include "test_support.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_location.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/load_from_hf.hpp"
#include "weights/marlin/marlin_repack.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {
namespace {

using testing::ModelSpec;
using testing::TempDir;

// Every load uses the same fixed arguments, so after SetUp has built the caches, each load in a
// test is a warm load that maps them. An empty finish leaves the CPU experts unplaced, which is
// the "plain" store the tiled one is compared against.
Result<WeightStore> load(const std::string& dir, const ExpertFinish& finish = {}) {
  return load_weight_store_from_hf(dir, 32, std::nullopt, std::nullopt, 4, 4, CacheBuildEnv::real(), std::nullopt,
                                   CacheEnv::from_process(), finish);
}

// A record with some view buffers and some owned buffers fails both helpers. That is why the tests
// call all_views and none_views as separate checks rather than negating one of them.
bool all_views(const UnifiedExpertWeights& x) {
  return x.w13_packed.is_view() && x.w13_scales.is_view() && x.w2_packed.is_view() && x.w2_scales.is_view();
}
bool none_views(const UnifiedExpertWeights& x) {
  return !x.w13_packed.is_view() && !x.w13_scales.is_view() && !x.w2_packed.is_view() && !x.w2_scales.is_view();
}

// Every export of every layer, in a fixed order.
std::vector<std::vector<uint8_t>> all_exports(const WeightStore& s) {
  // Each layer contributes one full-range export per weight type (nullopt bounds), followed by its
  // shared buffers if there are any. Because the order is fixed, comparing two results as vectors
  // compares the same buffer against the same buffer, byte for byte.
  std::vector<std::vector<uint8_t>> out;
  for (size_t l = 0; l < s.marlin_experts.size(); ++l) {
    for (WeightType t : kWeightTypes) out.push_back(export_range(s, l, t, std::nullopt, std::nullopt));
    if (!s.marlin_shared.empty())
      for (auto& b : export_shared(s, l)) out.push_back(std::move(b));
  }
  return out;
}

// One token through every layer with experts {0, 2, 3}.
std::vector<std::vector<float>> all_forwards(const WeightStore& s) {
  // The shared scratch is passed to the context only when ScratchSet created one; otherwise the
  // context gets a null pointer.
  ScratchSet set = ScratchSet::create(s.config, s.group_size, true, false);
  const LayerForwardCtx ctx{set.main, set.pool, set.shared ? &*set.shared : nullptr, true};
  // The fixed seed gives every call the same activation, so outputs from different stores can be
  // compared with exact equality.
  std::mt19937_64 rng(7);
  const auto act = testing::random_bf16(rng, s.config.hidden_size, 1.0f);
  const std::vector<size_t> ids = {0, 2, 3};
  const std::vector<float> weights = {0.5f, 0.3f, 0.2f};
  std::vector<std::vector<float>> out;
  // Looping to the larger of the two expert lists keeps every layer running even in a store whose
  // unified lists were cleared. Such a store exercises the Marlin path.
  for (size_t l = 0; l < std::max(s.unified_experts.size(), s.marlin_experts.size()); ++l) {
    std::vector<float> y(s.config.hidden_size);
    layer_forward(s, l, act, ids, weights, y, ctx);
    out.push_back(std::move(y));
  }
  return out;
}

class MappedExperts : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelSpec spec;
    spec.shared = 1;
    dir_ = testing::make_model(tmp_, spec);
    // Only success is checked here. What matters is the two cache files this call leaves on disk
    // for the test bodies to map.
    auto built = load(dir_);  // builds both caches
    ASSERT_TRUE(built.ok()) << built.error();
  }
  TempDir tmp_;
  std::string dir_;
};

TEST_F(MappedExperts, WarmLoadMatchesTheOwnedCopyPath) {
  auto plain = load(dir_);
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto tiled = load(dir_, tiled_expert_finish(1, real_numa_sys()));
  ASSERT_TRUE(tiled.ok()) << tiled.error();

  // The Marlin experts are views into the mapping; the CPU experts own their
  // bytes, the tiled routed ones in a huge-page arena.
  for (const auto* s : {&*plain, &*tiled}) {
    for (const auto& layer : s->marlin_experts)
      for (const auto& x : layer) EXPECT_TRUE(all_views(x));
    for (const auto& x : s->marlin_shared) EXPECT_TRUE(all_views(x));
    for (const auto& layer : s->unified_experts)
      for (const auto& x : layer) {
        EXPECT_TRUE(none_views(x));
        // Only the store loaded with tiled_expert_finish should report placed buffers. The plain
        // store must not.
        EXPECT_EQ(x.w13_packed.is_placed() && x.w2_scales.is_placed(), s == &*tiled);
      }
    for (const auto& x : s->unified_shared) EXPECT_TRUE(none_views(x));
  }

  // Tiled at load == loaded then repacked, as the engine did before.
  EXPECT_EQ(repack_unified_to_tiled(*tiled), 0u);
  EXPECT_EQ(repack_unified_to_tiled(*plain), 2u * 4u);
  ASSERT_EQ(tiled->unified_experts.size(), plain->unified_experts.size());
  for (size_t l = 0; l < plain->unified_experts.size(); ++l) {
    for (size_t e = 0; e < plain->unified_experts[l].size(); ++e) {
      const auto& a = tiled->unified_experts[l][e];
      const auto& b = plain->unified_experts[l][e];
      EXPECT_TRUE(a.tiled);
      EXPECT_TRUE(a.w13_packed == b.w13_packed && a.w13_scales == b.w13_scales && a.w2_packed == b.w2_packed &&
                  a.w2_scales == b.w2_scales)
          << "layer " << l << " expert " << e;
    }
    testing::expect_same_expert(tiled->unified_shared[l], plain->unified_shared[l], "shared");
  }
  EXPECT_EQ(all_forwards(*tiled), all_forwards(*plain));

  // Exports and the Marlin fallback forward read views exactly like owned copies.
  WeightStore copies = *tiled;
  for (auto& layer : copies.marlin_experts)
    for (auto& x : layer) x.w13_packed.own(), x.w13_scales.own(), x.w2_packed.own(), x.w2_scales.own();
  for (auto& x : copies.marlin_shared) x.w13_packed.own(), x.w13_scales.own(), x.w2_packed.own(), x.w2_scales.own();
  EXPECT_FALSE(copies.marlin_experts[0][0].w13_packed.is_view());
  EXPECT_EQ(all_exports(*tiled), all_exports(copies));
  // Clearing the unified lists on both stores sends every layer through the Marlin experts. The
  // forward outputs then compare views against owned copies only.
  copies.unified_experts.clear();
  copies.unified_shared.clear();
  WeightStore views = *tiled;
  views.unified_experts.clear();
  views.unified_shared.clear();
  EXPECT_EQ(all_forwards(views), all_forwards(copies));
}

TEST_F(MappedExperts, CacheReplacedOnDiskLeavesAMappedStoreUnchanged) {
  auto loaded = load(dir_, tiled_expert_finish(1, real_numa_sys()));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The store is held through shared_ptr so that a weak_ptr can later prove the store itself has
  // been destroyed.
  auto store = std::make_shared<const WeightStore>(std::move(loaded).value());
  const auto exports = all_exports(*store);
  const auto forwards = all_forwards(*store);

  // Another process's rebuild: a new file renamed over the cache.
  const std::string path = cache_path_marlin(model_cache_dir(dir_), 32, 4);
  std::string bytes = testing::read_file(path);
  // The first 64 bytes are kept and every later byte is XORed with 0x5A. Any read that reached the
  // new file would therefore return different bytes.
  for (size_t i = 64; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  testing::write_file(path + ".new", bytes);
  // rename replaces the directory entry in one step. The store's existing mapping keeps referring
  // to the old file, so exports and forwards must not change.
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);

  EXPECT_EQ(all_exports(*store), exports);
  EXPECT_EQ(all_forwards(*store), forwards);

  // A record copied out (as a decode store holding the store would) keeps
  // the mapping alive after the store itself is gone.
  const UnifiedExpertWeights kept = store->marlin_experts[1][3];
  // The expected bytes are taken while the store is still alive, so they can be compared after it
  // is released.
  const std::vector<uint8_t> want(expert_bytes(kept, WeightType::W2Packed).begin(),
                                  expert_bytes(kept, WeightType::W2Packed).end());
  std::weak_ptr<const WeightStore> weak = store;
  store.reset();
  // The record copied out must now be the only thing keeping the mapping alive.
  ASSERT_TRUE(weak.expired());
  EXPECT_TRUE(all_views(kept));
  const auto got = expert_bytes(kept, WeightType::W2Packed);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
}

TEST_F(MappedExperts, TwoNodesPlaceCpuExpertsWhileLoadingAndMigrationSkipsThem) {
  testing::TwoNodeMachine machine;
  auto loaded = load(dir_, tiled_expert_finish(2, machine));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The fake two-node machine counts mbind calls. The expected 32 is 8 routed experts × 4 buffers
  // each, bound once during loading.
  const size_t bound = machine.mbind_calls;
  EXPECT_EQ(bound, 2u * 4u * 4u);  // every buffer of every routed expert, once
  for (const auto& layer : loaded->unified_experts)
    for (size_t e = 0; e < layer.size(); ++e) {
      EXPECT_TRUE(layer[e].tiled);
      // Experts alternate between the two nodes: expert 0 goes to node 0, 1 to node 1, 2 to node 0
      // and 3 to node 1. Shared experts stay unplaced, marked -1.
      EXPECT_EQ(layer[e].numa_node, static_cast<int16_t>(e % 2));
    }
  for (const auto& x : loaded->unified_shared) EXPECT_EQ(x.numa_node, -1);
  const auto map = NumaExpertMap::round_robin(2, 4, 2);
  EXPECT_EQ(migrate_unified_experts(*loaded, map, machine), (std::pair<size_t, size_t>{8, 0}));
  // An unchanged mbind count shows that migration bound nothing again for experts already placed
  // at load.
  EXPECT_EQ(machine.mbind_calls, bound);
}

TEST(ExpertBufferTest, WritesToAViewOrAPlacedBlockGoToAnOwnedCopy) {
  auto backing = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{1, 2, 3});
  for (bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "placed" : "view");
    // Both constructors wrap the same backing vector. Only the flag they set differs, so one loop
    // checks both kinds.
    auto b = placed ? ExpertBuffer<uint32_t>::placed(backing, backing->data(), backing->size())
                    : ExpertBuffer<uint32_t>::view(backing, backing->data(), backing->size());
    ExpertBuffer<uint32_t> copy = b;
    EXPECT_EQ(copy.is_view(), !placed);
    EXPECT_EQ(copy.is_placed(), placed);
    // Calling data() through a const reference returns the backing pointer itself, so reading
    // never copies.
    EXPECT_EQ(std::as_const(copy).data(), backing->data());  // a read: no copy
    // Non-const access counts as a write. The buffer makes its own copy first, so the backing and
    // the earlier copy keep the value 1.
    b.data()[0] = 9;                                          // a writer's access: copies first
    EXPECT_FALSE(b.is_view() || b.is_placed());
    EXPECT_EQ((*backing)[0], 1u);
    EXPECT_EQ(b[0], 9u);
    EXPECT_EQ(copy[0], 1u);
    EXPECT_EQ(copy.at(2), 3u);
    // The buffer holds three elements, so index 3 is one past the end and must throw.
    EXPECT_THROW((void)copy.at(3), std::out_of_range);
  }
}

// --- Resident memory of large synthetic caches ---

size_t rss_anon_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The kernel reports RssAnon in kB, hence the multiplication by 1024. If the line is missing,
    // the function returns 0.
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// A cache file of random expert bytes with a valid header and checksums.
void write_synthetic_cache(const std::string& path, const ModelConfig& c, CacheKind kind, uint64_t hash) {
  const size_t L = moe_layer_count(c), E = c.n_routed_experts, H = c.hidden_size, I = c.moe_intermediate_size;
  const auto header =
      kind == CacheKind::Marlin ? marlin_cache_header(c, L, 32, hash) : cpu_cache_header(c, L, 32, hash, 4);
  // P is the size in bytes of one expert's record. The body holds L × E records back to back after
  // the header.
  const size_t P = (kind == CacheKind::Marlin ? marlin_expert_byte_sizes(H, I, 32, 4) : cpu_expert_byte_sizes(H, I, 32, 4))
                       .total();
  std::string bytes(kCacheHeaderBytes + L * E * P, '\0');
  std::memcpy(bytes.data(), header.data(), header.size());
  std::mt19937_64 rng(3);
  // The loop writes whole 8-byte words only. Any tail shorter than 8 bytes stays zero.
  for (size_t i = kCacheHeaderBytes; i + 8 <= bytes.size(); i += 8) {
    const uint64_t v = rng() & 0x0F0F0F0F0F0F0F0Full;  // small codes and finite scales
    std::memcpy(bytes.data() + i, &v, 8);
  }
  CacheChecksums sums;
  sums.header = bytes_checksum(bytes.data(), kCacheHeaderBytes);
  for (size_t l = 0; l < L; ++l) {
    std::vector<uint64_t> h(E);
    // Each expert's bytes are checksummed separately and then folded into a single value per
    // layer. This gives the loader valid sums to verify.
    for (size_t e = 0; e < E; ++e) h[e] = bytes_checksum(bytes.data() + kCacheHeaderBytes + (l * E + e) * P, P);
    sums.layers.push_back(layer_checksum(h));
  }
  testing::write_file(path, bytes);
  ASSERT_TRUE(write_checksums(path + ".sum.tmp", checksum_path(path), sums).ok());
}

TEST(MappedExpertsMemory, MarlinBytesStayOutOfAnonymousMemory) {
  TempDir tmp;
  ModelConfig c;
  c.hidden_size = 2048;
  c.moe_intermediate_size = 1024;
  c.n_routed_experts = 16;
  c.num_experts_per_tok = 2;
  c.num_hidden_layers = 2;
  const uint64_t hash = 0x1234;
  const std::string marlin = tmp.str("marlin.bin"), cpu = tmp.str("cpu.bin");
  write_synthetic_cache(marlin, c, CacheKind::Marlin, hash);
  write_synthetic_cache(cpu, c, CacheKind::Cpu, hash);
  // The 64-byte header is excluded, so the thresholds below apply to expert bytes only.
  const double marlin_body = static_cast<double>(std::filesystem::file_size(marlin) - 64);
  const double cpu_body = static_cast<double>(std::filesystem::file_size(cpu) - 64);
  // The body must exceed 60 MB so that the 10% and 90% margins are large compared with unrelated
  // changes in process memory.
  ASSERT_GT(marlin_body, 60e6);

  const size_t before = rss_anon_bytes();
  auto m = load_marlin_cache(marlin, c, 32, 0, 2, hash, 4);
  ASSERT_TRUE(m.ok()) << m.error();
  const size_t after_marlin = rss_anon_bytes();
  auto u = load_cpu_cache(cpu, c, 32, 0, 2, hash, 4, tiled_expert_finish(1, real_numa_sys()));
  ASSERT_TRUE(u.ok()) << u.error();
  const size_t after_cpu = rss_anon_bytes();

  // Mapped file pages are not counted as anonymous, so the Marlin load must grow RssAnon by less
  // than a tenth of its body. The CPU load copies its experts out and must grow it by more than
  // nine tenths.
  EXPECT_LT(static_cast<double>(after_marlin) - static_cast<double>(before), 0.1 * marlin_body);
  EXPECT_GT(static_cast<double>(after_cpu) - static_cast<double>(after_marlin), 0.9 * cpu_body);
  // Layer 1, expert 15 is the last record in each file, so it shows the whole file was taken in:
  // as views for Marlin and as tiled experts for the CPU cache.
  EXPECT_TRUE(all_views(m->experts[1][15]));
  EXPECT_TRUE(u->experts[1][15].tiled);
}

}  // namespace
}  // namespace zelmor
