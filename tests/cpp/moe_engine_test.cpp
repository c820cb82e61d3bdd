// Engine load over in-memory stores and fake machines, the asynchronous
// worker's protocol, and routing selection and the bf16 reduction.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/bf16.hpp"
#include "kernel_test_support.hpp"
#include "log_capture.hpp"
#include "moe/engine_forward.hpp"
#include "moe/engine_load.hpp"
#include "moe/layer_forward.hpp"
#include "moe/moe_worker.hpp"
#include "moe/routing.hpp"
#include "moe_test_support.hpp"

namespace zelmor {
namespace {

using testing::ModelShape;

// Tests the MoE engine: loading through a fake store loader on simulated one- and two-node
// machines, the direct pointer forward, the asynchronous worker's submit and collect protocol,
// routing selection and weighting, and the bf16 sum reduction. Expected outputs are recomputed
// with layer_forward on a fresh ScratchSet and rounded with f32_to_bf16, so engine results must
// match bit for bit. Small helpers capture HostError texts, count named threads through /proc, and
// view vectors as raw bytes. FakeLoader stands in for the store loader, counting its calls and
// failing on demand.
template <typename F>
std::string host_error(F&& f) {
  try {
    f();
  } catch (const HostError& e) {
    return e.what();
  }
  return "<no error>";
}

// Counts threads of this process whose /proc comm equals name. Linux stores at most 15 characters
// of a thread name there, so a longer name could never match.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* ent = readdir(d)) {
    // Skips the "." and ".." directory entries.
    if (ent->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  closedir(d);
  return n;
}

template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v) {
  // A byte view of the vector's storage; it stays valid only while v lives and is not resized.
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// The returned lambda captures this, so the FakeLoader must outlive every load that uses it.
struct FakeLoader {
  ModelShape shape;
  uint64_t seed = 1;
  size_t calls = 0;
  std::optional<std::string> error;
  StoreLoader fn() {
    return [this](const std::string&, size_t, std::optional<size_t>, std::optional<size_t>, uint8_t,
                  uint8_t) -> Result<WeightStore> {
      ++calls;
      // While error is set, each call fails with that text and no store is built; calls still
      // counts the attempt.
      if (error) return Error{*error};
      return testing::make_store(shape, seed);
    };
  }
};

// ---- load ------------------------------------------------------------------

TEST(EngineLoad, BitWidthsAreCheckedBeforeAnythingElse) {
  // Bit widths are validated in a fixed order before the loader runs: cpu_num_bits, falling back
  // to num_bits when unset, then gpu_num_bits.
  auto e = create_engine(true, std::nullopt, false);
  FakeLoader loader;
  testing::OneNodeMachine one;
  const LoadEnv env{loader.fn(), &one};
  // The path is never opened, since the fake loader ignores it.
  LoadRequest req{"/nonexistent"};
  req.cpu_num_bits = 6;
  EXPECT_EQ(host_error([&] { load_engine_with(*e, req, env); }), "cpu_num_bits must be 4 or 8, got 6");
  req.cpu_num_bits.reset();
  req.num_bits = 3;
  // With cpu_num_bits unset, num_bits stands in for it and its bad value is reported under the
  // cpu_num_bits name.
  EXPECT_EQ(host_error([&] { load_engine_with(*e, req, env); }), "cpu_num_bits must be 4 or 8, got 3");
  req.cpu_num_bits = 8;  // wins over num_bits
  req.gpu_num_bits = 2;
  EXPECT_EQ(host_error([&] { load_engine_with(*e, req, env); }), "gpu_num_bits must be 4 or 8 (Marlin), got 2");
  // No load was attempted and no store was installed for any rejected width.
  EXPECT_EQ(loader.calls, 0u);
  EXPECT_FALSE(e->store);
}

TEST(EngineLoad, InstallsTiledStoreAndWorkerAndAFailedReloadKeepsTheModel) {
  auto e = create_engine(true, std::nullopt, false);
  FakeLoader loader;
  testing::OneNodeMachine one;
  testing::LogCapture logs("info");
  load_engine_with(*e, LoadRequest{"/nonexistent"}, LoadEnv{loader.fn(), &one});
  // A successful load installs a store whose experts are all repacked to the tiled layout.
  ASSERT_TRUE(e->store);
  for (const auto& layer : e->store->unified_experts) {
    for (const auto& x : layer) EXPECT_TRUE(x.tiled);
  }
  EXPECT_FALSE(e->numa_map);
  ASSERT_TRUE(e->scratch && e->scratch->shared);
  // Scratch holds one pool slot per top-k expert, plus a shared-expert buffer.
  EXPECT_EQ(e->scratch->pool.size(), loader.shape.top_k);
  EXPECT_EQ(e->output_buf.size(), loader.shape.hidden);
  // Exactly one worker thread is running after the first load.
  EXPECT_EQ(threads_named("zelmor-moe-work"), 1u);
  bool single_node = false, repacked = false;
  for (const auto& l : logs.lines()) {
    single_node |= l == "info zelmor::moe NUMA: single node, no migration needed";
    repacked |= l.find("info zelmor::moe Repacked 12 experts to tiled layout in ") == 0;
  }
  EXPECT_TRUE(single_node);
  EXPECT_TRUE(repacked);

  // A reload that fails in the loader must pass its text through unchanged and leave the installed
  // store in place.
  const auto* before = e->store.get();
  loader.error = "Failed to read config.json: gone";
  EXPECT_EQ(host_error([&] { load_engine_with(*e, LoadRequest{"/nonexistent"}, LoadEnv{loader.fn(), &one}); }),
            "Failed to read config.json: gone");
  EXPECT_EQ(e->store.get(), before);
  ASSERT_TRUE(e->worker);

  // The old worker is usable, and a second load replaces it with exactly one new thread.
  std::vector<uint16_t> act(loader.shape.hidden, f32_to_bf16(0.5f));
  // Batch 1 with two ids gives top-k 2; the -1 slot is skipped.
  std::vector<int32_t> ids = {1, -1};
  std::vector<float> w = {1.0f, 0.0f};
  submit_batch(*e->worker, loader.shape.hidden, 0, bytes_of(act), bytes_of(ids), bytes_of(w), 1);
  submit_batch(*e->worker, loader.shape.hidden, 0, bytes_of(act), bytes_of(ids), bytes_of(w), 1);
  submit_batch(*e->worker, loader.shape.hidden, 0, bytes_of(act), bytes_of(ids), bytes_of(w), 1);
  loader.error.reset();
  // Three batches are left uncollected on the old worker; replacing that worker must still return.
  load_engine_with(*e, LoadRequest{"/nonexistent"}, LoadEnv{loader.fn(), &one});  // must not hang
  EXPECT_NE(e->store.get(), before);
  // The old worker's thread is gone, so there is still exactly one.
  EXPECT_EQ(threads_named("zelmor-moe-work"), 1u);
  // The new worker starts with nothing outstanding; the old worker's pending batches are not
  // carried over.
  EXPECT_EQ(host_error([&] { collect_batch(*e->worker); }), "No batch outstanding: call submit_forward first");
}

TEST(EngineLoad, TwoNodeMachineMapsAndMigratesAndTheEngineForwardUsesTheMap) {
  auto e = create_engine(true, std::nullopt, false);
  FakeLoader loader;
  testing::TwoNodeMachine two;
  testing::LogCapture logs("info");
  load_engine_with(*e, LoadRequest{"/nonexistent"}, LoadEnv{loader.fn(), &two});
  ASSERT_TRUE(e->numa_map);
  EXPECT_EQ(e->numa_map->num_nodes, 2u);
  // Expert 5 of MoE layer 1 is expected on node 1 of the fake two-node machine.
  EXPECT_EQ(e->numa_map->expert_node[1][5], 1u);
  // The fake machine counts its mbind calls.
  EXPECT_EQ(two.mbind_calls, 2u * 6u * 4u);
  bool migrated = false, summary = false;
  for (const auto& l : logs.lines()) {
    migrated |= l.find("info zelmor::weights NUMA migration (CPU experts): 12 experts migrated, 0 failed, in ") == 0;
    summary |= l == "info zelmor::moe NUMA: 2 nodes, migrated 12/12 experts";
  }
  EXPECT_TRUE(migrated);
  EXPECT_TRUE(summary);

  // The engine's forward (NUMA-grouped) equals a map-less forward of the same store.
  std::mt19937_64 rng(2);
  const auto act = testing::random_bf16(rng, loader.shape.hidden, 1.0f);
  const std::vector<size_t> ids = {0, 1, 2, 3};
  const std::vector<float> w = {0.25f, 0.25f, 0.3f, 0.2f};
  const auto got = engine_moe_forward(*e, 1, bytes_of(act), ids, w);
  std::vector<float> grouped(got.begin(), got.end());
  // The reference uses its own scratch and no NUMA map. same_bits requires the node-grouped
  // forward to produce exactly the same floats as the plain one.
  ScratchSet s = ScratchSet::create(e->store->config, e->store->group_size, true);
  std::vector<float> plain(loader.shape.hidden);
  layer_forward(*e->store, 1, act, ids, w, plain, LayerForwardCtx{s.main, s.pool, &*s.shared, true, nullptr});
  EXPECT_TRUE(testing::same_bits(plain, grouped));
}

// ---- direct forward ------------------------------------------------------------

TEST(ForwardDirect, SkipsNegativeIdsRoundsToBf16AndChecksTopk) {
  // The third argument is the skip flag, which this pointer entry point ignores, so the reference
  // below keeps the shared block.
  auto e = create_engine(true, std::nullopt, true);  // skip flag: the pointer forwards ignore it
  FakeLoader loader;
  loader.shape.routed_scaling_factor = 2.5f;
  testing::OneNodeMachine one;
  load_engine_with(*e, LoadRequest{"/x"}, LoadEnv{loader.fn(), &one});
  const size_t h = loader.shape.hidden;
  std::mt19937_64 rng(4);
  const auto act = testing::random_bf16(rng, 3 * h, 1.0f);
  // Batch 3, top-k 3. Token 0 keeps experts {2, 0} and drops the -1 slot with weight 9.0. Token 1
  // has no experts. Token 2 uses expert 5 twice, and both slots count.
  const std::vector<int32_t> ids = {2, -1, 0, -1, -1, -1, 5, 5, -1};
  const std::vector<float> w = {0.5f, 9.0f, 0.5f, 1, 1, 1, 0.3f, 0.7f, 1};
  // Filled with 0xFFFF so any output slot the forward leaves untouched shows up.
  std::vector<uint16_t> out(3 * h, 0xFFFF);
  forward_moe_direct(*e, 0, reinterpret_cast<uintptr_t>(act.data()), reinterpret_cast<uintptr_t>(ids.data()),
                     reinterpret_cast<uintptr_t>(w.data()), reinterpret_cast<uintptr_t>(out.data()), 3, 3);
  ScratchSet s = ScratchSet::create(e->store->config, e->store->group_size, true);
  const LayerForwardCtx ctx{s.main, s.pool, &*s.shared, true, nullptr};
  std::vector<float> ref(h);
  const std::vector<std::vector<size_t>> kept_ids = {{2, 0}, {}, {5, 5}};
  const std::vector<std::vector<float>> kept_w = {{0.5f, 0.5f}, {}, {0.3f, 0.7f}};
  for (size_t b = 0; b < 3; ++b) {
    if (kept_ids[b].empty()) {
      // A token with every slot skipped must be written as zeros.
      for (size_t j = 0; j < h; ++j) ASSERT_EQ(out[b * h + j], 0) << j;
      continue;
    }
    layer_forward(*e->store, 0, std::span(act).subspan(b * h, h), kept_ids[b], kept_w[b], ref, ctx);
    // Each output value is the reference's f32 result rounded once to bf16.
    for (size_t j = 0; j < h; ++j) ASSERT_EQ(out[b * h + j], f32_to_bf16(ref[j])) << b << " " << j;
  }

  // topk above MAX_TOPK: the output is zeroed first, then the fault.
  std::vector<int32_t> many(33, 0);
  // A fault here is reported through fault_text, a different exception path from host_error.
  std::vector<float> many_w(33, 0.0f);
  std::fill(out.begin(), out.end(), 0xFFFF);
  EXPECT_EQ(testing::fault_text([&] {
              forward_moe_direct(*e, 0, reinterpret_cast<uintptr_t>(act.data()),
                                 reinterpret_cast<uintptr_t>(many.data()), reinterpret_cast<uintptr_t>(many_w.data()),
                                 reinterpret_cast<uintptr_t>(out.data()), 1, 33);
            }),
            "topk 33 exceeds MAX_TOPK 32");
  // The forward zeroes only batch 1 × h values before faulting; out[h] keeps the sentinel.
  for (size_t j = 0; j < h; ++j) ASSERT_EQ(out[j], 0);
  EXPECT_EQ(out[h], 0xFFFF);
}

// ---- worker ------------------------------------------------------------------

struct WorkerFixture : ::testing::Test {
  ModelShape shape;
  std::shared_ptr<const WeightStore> store;
  std::unique_ptr<MoeWorker> worker;
  // Each test gets a fresh store (seed 21) and a fresh worker.
  void SetUp() override {
    store = std::make_shared<const WeightStore>(testing::make_store(shape, 21));
    worker = start_moe_worker(store, std::nullopt, true, false);
  }
  // Builds the reference for a batch on MoE layer 0 only. Per token it drops negative ids together
  // with their weights, leaves tokens that have no experts left at zero, and rounds each result to
  // bf16.
  std::vector<uint16_t> expected(const std::vector<uint16_t>& act, const std::vector<int32_t>& ids,
                                 const std::vector<float>& w, size_t batch, bool shared = true) {
    // top-k is inferred as ids.size() / batch, so batch must divide the id count.
    const size_t h = shape.hidden, topk = ids.size() / batch;
    ScratchSet s = ScratchSet::create(store->config, store->group_size, true);
    std::vector<uint16_t> out(batch * h, 0);
    std::vector<float> buf(h);
    for (size_t b = 0; b < batch; ++b) {
      std::vector<size_t> kid;
      std::vector<float> kw;
      for (size_t k = 0; k < topk; ++k) {
        if (ids[b * topk + k] >= 0) {
          kid.push_back(static_cast<size_t>(ids[b * topk + k]));
          kw.push_back(w[b * topk + k]);
        }
      }
      if (kid.empty()) continue;
      layer_forward(*store, 0, std::span(act).subspan(b * h, h), kid, kw, buf,
                    LayerForwardCtx{s.main, s.pool, shared ? &*s.shared : nullptr, true, nullptr});
      for (size_t j = 0; j < h; ++j) out[b * h + j] = f32_to_bf16(buf[j]);
    }
    return out;
  }
};

TEST_F(WorkerFixture, ResultsComeBackInSubmissionOrderWithSkippedTokensZero) {
  std::mt19937_64 rng(31);
  const size_t h = shape.hidden;
  const auto act1 = testing::random_bf16(rng, 2 * h, 1.0f);
  const auto act2 = testing::random_bf16(rng, 2 * h, 1.0f);
  const std::vector<int32_t> ids1 = {0, 3, -1, -1}, ids2 = {5, -1, 1, 2};
  const std::vector<float> w1 = {0.6f, 0.4f, 1, 1}, w2 = {1.0f, 0, 0.5f, 0.5f};
  // Both batches are queued before either is collected.
  submit_batch(*worker, h, 0, bytes_of(act1), bytes_of(ids1), bytes_of(w1), 2);
  submit_batch(*worker, h, 0, bytes_of(act2), bytes_of(ids2), bytes_of(w2), 2);
  // Results return in submission order, one batch per collect.
  EXPECT_EQ(collect_batch(*worker), expected(act1, ids1, w1, 2));
  EXPECT_EQ(collect_batch(*worker), expected(act2, ids2, w2, 2));
  // A collect with nothing outstanding is an error rather than a wait.
  EXPECT_EQ(host_error([&] { collect_batch(*worker); }), "No batch outstanding: call submit_forward first");
}

TEST_F(WorkerFixture, SubmissionChecksInOrder) {
  const size_t h = shape.hidden;
  std::vector<uint16_t> act(h);
  std::vector<uint8_t> ten(10), eight(8), four(4);
  // Each call reports the first check that fails, so the rows below show the order in which
  // submissions are checked.
  auto sub = [&](std::span<const uint8_t> a, std::span<const uint8_t> i, std::span<const uint8_t> w, size_t b) {
    return host_error([&] { submit_batch(*worker, h, 0, a, i, w, b); });
  };
  // Batch 1 needs h bf16 values, i.e. 2h bytes; 2h - 1 bytes fail the first check.
  EXPECT_EQ(sub(bytes_of(act).first(2 * h - 1), ten, eight, 1), fmt::format("Expected {} activation bytes, got {}", 2 * h, 2 * h - 1));
  // Ten bytes is not a multiple of 4, and this is checked before the id and weight counts are
  // compared.
  EXPECT_EQ(sub(bytes_of(act), ten, eight, 1),
            "topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)");
  // 8 id bytes hold 2 ids, while 4 weight bytes hold 1 weight.
  EXPECT_EQ(sub(bytes_of(act), eight, four, 1), "topk_ids (2) and topk_weights (1) count mismatch");
  // Batch 0 expects 0 activation bytes, so the empty span passes and the divisibility check
  // reports it.
  EXPECT_EQ(sub({}, eight, eight, 0), "topk_ids len (2) not divisible by batch_size (0)");
  std::vector<uint16_t> act3(3 * h);
  EXPECT_EQ(sub(bytes_of(act3), eight, eight, 3), "topk_ids len (2) not divisible by batch_size (3)");
  // Rejected submissions are not counted as outstanding.
  EXPECT_EQ(worker->outstanding, 0u);
}

TEST_F(WorkerFixture, AFailedBatchReportsItsErrorAndTheWorkerKeepsServing) {
  const size_t h = shape.hidden;
  std::vector<uint16_t> act(h, f32_to_bf16(1.0f));
  const std::vector<int32_t> good = {1}, bad = {6};
  const std::vector<float> w = {1.0f};
  submit_batch(*worker, h, 0, bytes_of(act), bytes_of(good), bytes_of(w), 1);
  // Expert 6 is out of range for a 6-expert store; the failure surfaces when that batch is
  // collected.
  submit_batch(*worker, h, 0, bytes_of(act), bytes_of(bad), bytes_of(w), 1);
  submit_batch(*worker, h, 0, bytes_of(act), bytes_of(good), bytes_of(w), 1);
  // The good batch ahead of it still returns its result.
  EXPECT_EQ(collect_batch(*worker), expected(act, good, w, 1));  // finished before the failure
  try {
    collect_batch(*worker);
    ADD_FAILURE() << "the bad batch returned a result";
  } catch (const Fault& e) {
    // The failure arrives as a Fault whose text mentions the range.
    EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos) << e.what();
  }
  // The good batch queued behind the failure is still served, and later submissions work normally.
  EXPECT_EQ(collect_batch(*worker), expected(act, good, w, 1));  // queued behind it, still served
  submit_batch(*worker, h, 0, bytes_of(act), bytes_of(good), bytes_of(w), 1);
  EXPECT_EQ(collect_batch(*worker), expected(act, good, w, 1));
  EXPECT_EQ(worker->outstanding, 0u);
}

TEST_F(WorkerFixture, SubmittedIdsAreCheckedAgainstTheStore) {
  const std::vector<int32_t> ok = {-1, 5}, expert = {0, 6}, huge = {2147483647};
  // -1 marks a skipped slot and passes; expert 5 is the last valid id.
  EXPECT_NO_THROW(check_batch_ids(*store, 0, bytes_of(ok)));
  EXPECT_EQ(host_error([&] { check_batch_ids(*store, 0, bytes_of(expert)); }),
            "Expert id 6 out of range: the model has 6 experts");
  // The largest i32 value is reported as it stands, in the same message format.
  EXPECT_EQ(host_error([&] { check_batch_ids(*store, 0, bytes_of(huge)); }),
            "Expert id 2147483647 out of range: the model has 6 experts");
  // A layer index equal to the loaded layer count is rejected.
  EXPECT_EQ(host_error([&] { check_batch_ids(*store, store_num_layers(*store), bytes_of(ok)); }),
            fmt::format("MoE layer {} out of range: {} layers loaded", store_num_layers(*store),
                        store_num_layers(*store)));
}

TEST_F(WorkerFixture, AFourthUncollectedBatchIsRefusedAndStoppingWithResultsPendingReturns) {
  const size_t h = shape.hidden;
  std::vector<uint16_t> act(h, f32_to_bf16(1.0f));
  const std::vector<int32_t> ids = {1};
  const std::vector<float> w = {1.0f};
  // Three uncollected batches fill the queue, and the fourth submission is refused.
  for (int i = 0; i < 3; ++i) submit_batch(*worker, h, 0, bytes_of(act), bytes_of(ids), bytes_of(w), 1);
  EXPECT_EQ(host_error([&] { submit_batch(*worker, h, 0, bytes_of(act), bytes_of(ids), bytes_of(w), 1); }),
            "3 batches outstanding: call sync_forward before submitting more");
  EXPECT_EQ(collect_batch(*worker), expected(act, ids, w, 1));
  // Collecting one batch frees a slot, so this submission is accepted.
  submit_batch(*worker, h, 0, bytes_of(act), bytes_of(ids), bytes_of(w), 1);
  worker.reset();  // three results uncollected: must return
  // Destroying the worker with three results pending must return, and afterwards only the fixture
  // holds the store.
  EXPECT_EQ(store.use_count(), 1);
}

TEST_F(WorkerFixture, SkipSharedExpertsLeavesTheRoutedSumUnscaled) {
  // Replaces the fixture's worker with one started with different flags; this test builds its own
  // reference because the submission goes to layer 1.
  worker = start_moe_worker(store, std::nullopt, false, true);
  std::mt19937_64 rng(33);
  const auto act = testing::random_bf16(rng, shape.hidden, 1.0f);
  const std::vector<int32_t> ids = {2, 4};
  const std::vector<float> w = {0.5f, 0.5f};
  submit_batch(*worker, shape.hidden, 1, bytes_of(act), bytes_of(ids), bytes_of(w), 1);
  const auto got = collect_batch(*worker);
  ScratchSet s = ScratchSet::create(store->config, store->group_size, false);
  std::vector<float> buf(shape.hidden);
  // The reference runs without the shared block.
  layer_forward(*store, 1, act, std::vector<size_t>{2, 4}, w, buf, LayerForwardCtx{s.main, s.pool, nullptr, false, nullptr});
  for (size_t j = 0; j < shape.hidden; ++j) ASSERT_EQ(got[j], f32_to_bf16(buf[j])) << j;
}

// ---- routing -----------------------------------------------------------------

TEST(Routing, TopkTakesTheFirstOfEqualValuesAndKeepsSelectionOrder) {
  std::vector<size_t> ids;
  // Of two equal scores the lower index ranks first; results come out ordered by score, highest
  // first.
  select_topk(std::vector<float>{0.5f, 0.7f, 0.7f, 0.1f}, 2, ids);
  EXPECT_EQ(ids, (std::vector<size_t>{1, 2}));
  select_topk(std::vector<float>{0.1f, 0.9f, 0.3f, 0.9f, 0.8f}, 4, ids);
  // For {0.1, 0.9, 0.3, 0.9, 0.8} and k = 4: the two 0.9 scores give 1 then 3, followed by 0.8
  // (index 4) and 0.3 (index 2).
  EXPECT_EQ(ids, (std::vector<size_t>{1, 3, 4, 2}));
  const float inf = std::numeric_limits<float>::infinity();
  select_topk(std::vector<float>{-inf, -inf, 1.0f}, 3, ids);
  // After the finite value, the two -inf entries are taken in index order, and no index repeats.
  EXPECT_EQ(ids, (std::vector<size_t>{2, 0, 1}));  // never one expert twice
}

// Router with hidden_size 1 and activation 1.0: the logits are the gate values.
struct RouterCase {
  RoutingState rs;
  std::vector<size_t> ids;
  std::vector<float> weights;
  RouterCase(const std::string& scoring, bool norm, size_t topk, const std::vector<float>& logits,
             std::optional<std::vector<float>> bias = std::nullopt) {
    // Expert count is the number of logits; the last argument sets one MoE layer.
    set_routing_config(rs, RoutingConfig{scoring, norm, topk, logits.size(), 1}, 1);
    std::vector<uint16_t> gate;
    for (float l : logits) gate.push_back(f32_to_bf16(l));
    std::optional<std::span<const uint8_t>> b;
    if (bias) b = bytes_of(*bias);
    set_routing_weights(rs, 0, bytes_of(gate), b);
  }
  void route(bool clamped = false) {
    const uint16_t one = f32_to_bf16(1.0f);
    // Routes one token through layer 0 with activation 1.0; clamped selects the clamped-SwiGLU
    // weighting.
    route_token(rs, *rs.layers[0], &one, clamped, ids, weights);
  }
};

TEST(Routing, SigmoidSoftmaxBiasAndNormalisation) {
  RouterCase sig("sigmoid", false, 2, {0.0f, 1.0f, 1.0f, -2.0f});
  sig.route();
  EXPECT_EQ(sig.ids, (std::vector<size_t>{1, 2}));
  // The weight of the best expert is sigmoid(1) = 1 / (e^-1 + 1), without normalisation.
  EXPECT_EQ(sig.weights[0], 1.0f / (expf(-1.0f) + 1.0f));

  // The bias lifts expert 3 into the choice; its weight stays the unbiased score.
  RouterCase biased("sigmoid", false, 2, {0.0f, 1.0f, 0.5f, -2.0f}, std::vector<float>{0, 0, 0, 5.0f});
  biased.route();
  // Expert 3 ranks by sigmoid(-2) + 5, about 5.12, ahead of expert 1's sigmoid(1), about 0.73.
  EXPECT_EQ(biased.ids, (std::vector<size_t>{3, 1}));
  // The weight stays sigmoid(-2) = 1 / (e^2 + 1); the bias is dropped.
  EXPECT_EQ(biased.weights[0], 1.0f / (expf(2.0f) + 1.0f));

  RouterCase norm("sigmoid", true, 2, {0.0f, 1.0f, 0.5f, -2.0f});
  norm.route();
  const float s1 = 1.0f / (expf(-1.0f) + 1.0f), s2 = 1.0f / (expf(-0.5f) + 1.0f);
  // With norm, the two chosen sigmoid scores are divided by their own sum.
  EXPECT_EQ(norm.weights[0], s1 / (s1 + s2));
  EXPECT_EQ(norm.weights[1], s2 / (s1 + s2));

  // "Sigmoid" is not "sigmoid": softmax over all experts.
  RouterCase soft("Sigmoid", false, 1, {0.0f, 1.0f, 0.5f, -2.0f});
  soft.route();
  float sum = 0;
  for (float l : {0.0f, 1.0f, 0.5f, -2.0f}) sum += expf(l - 1.0f);
  EXPECT_EQ(soft.ids, (std::vector<size_t>{1}));
  // The expected weight is softmax over all four logits shifted by the largest logit, 1.0, so
  // expert 1 gets e^0 / sum.
  EXPECT_EQ(soft.weights[0], expf(0.0f) / sum);
}

TEST(Routing, ClampedSwigluModelsSoftmaxTheChosenBiasedLogits) {
  RouterCase c("sigmoid", false, 4, {0.0f, 1.0f, 0.5f, -2.0f, 3.0f, 0.25f}, std::vector<float>{0, 0, 0, 4.5f, 0, 0});
  c.route(true);
  // Ranked by biased logit: expert 4 has 3, expert 3 has -2 + 4.5 = 2.5, then expert 1 has 1 and
  // expert 2 has 0.5.
  EXPECT_EQ(c.ids, (std::vector<size_t>{4, 3, 1, 2}));
  float total = 0;
  for (float w : c.weights) total += w;
  EXPECT_NEAR(total, 1.0f, 1e-6f);
  // Softmax over only the four chosen biased logits, shifted by the max of 3: expert 3 gets e^-0.5
  // / (1 + e^-0.5 + e^-2 + e^-2.5).
  EXPECT_EQ(c.weights[1], expf(2.5f - 3.0f) / (1.0f + expf(-0.5f) + expf(-2.0f) + expf(-2.5f)));
}

TEST(Routing, WeightChecksInOrder) {
  RoutingState rs;
  std::vector<uint8_t> g(8);
  // Weights are refused until a routing config exists.
  EXPECT_EQ(host_error([&] { set_routing_weights(rs, 0, g, std::nullopt); }), "Call set_routing_config first");
  // Two experts with hidden size 2 need 8 gate bytes (bf16) and 8 bias bytes (f32).
  set_routing_config(rs, RoutingConfig{"softmax", false, 1, 2, 2}, 1);
  EXPECT_EQ(host_error([&] { set_routing_weights(rs, 5, std::span(g).first(7), std::vector<uint8_t>(3)); }),
            "Expected 8 gate bytes, got 7");
  EXPECT_EQ(host_error([&] { set_routing_weights(rs, 5, g, std::span(g).first(3)); }), "Expected 8 bias bytes, got 3");
  EXPECT_EQ(host_error([&] { set_routing_weights(rs, 1, g, std::nullopt); }), "moe_layer_idx 1 >= num_moe_layers 1");
}

// The reference sums all inputs in f32 in input order and rounds to bf16 once per element.
std::vector<uint16_t> ref_reduce(const std::vector<std::vector<uint16_t>>& in, size_t n) {
  std::vector<uint16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    float acc = 0.0f;
    for (const auto& v : in) acc += bf16_to_f32(v[i]);
    out[i] = f32_to_bf16(acc);
  }
  return out;
}

TEST(ReduceSum, BlocksAndTailRoundAlikeAndOneInputCopiesBits) {
  std::mt19937_64 rng(41);
  // Sizes chosen so that whole blocks, a short tail and a longer run each agree with the
  // reference.
  for (size_t n : {size_t{11}, size_t{8}, size_t{5000}}) {
    std::vector<std::vector<uint16_t>> in;
    for (int k = 0; k < 3; ++k) in.push_back(testing::random_bf16(rng, n, 3.0f));
    std::vector<const uint16_t*> ptrs = {in[0].data(), in[1].data(), in[2].data()};
    std::vector<uint16_t> out(n + 1, 0xABCD);
    reduce_sum_bf16(ptrs, out.data(), n);
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + n), ref_reduce(in, n)) << n;
    // The sentinel one past n shows nothing is written beyond n values.
    EXPECT_EQ(out[n], 0xABCD);
  }
  std::vector<uint16_t> one = {0x8000, 0x7FC1, 0x3F80};
  std::vector<uint16_t> out(3, 0);
  const uint16_t* p = one.data();
  reduce_sum_bf16(std::span(&p, 1), out.data(), 3);
  // A single input must come back with its bit patterns unchanged.
  EXPECT_EQ(out, one);
  out.assign(3, 7);
  // With no inputs, the output is left untouched.
  reduce_sum_bf16({}, out.data(), 3);
  EXPECT_EQ(out, std::vector<uint16_t>(3, 7));
}

}  // namespace
}  // namespace zelmor
