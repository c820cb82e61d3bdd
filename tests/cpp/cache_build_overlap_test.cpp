// Cache builds that write layer n while layer n + 1 converts: the files and
// their checksums equal a reference assembled serially from a direct
// conversion; a fault, a write error or a cancel in any layer ends the build
// with its error, the writer joined and no file left; a hand-over waits for
// the previous layer's write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "model_dir_fixture.hpp"
#include "test_support.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_source.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/layer_writer.hpp"
#include "weights/marlin_cache.hpp"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using testing::ModelSpec;
using testing::TempDir;

// The four arrays are appended raw in the record's order; 4 and 2 are the byte widths of the
// uint32 codes and the uint16 scales.
std::string record_bytes(const UnifiedExpertWeights& x) {
  std::string out;
  out.append(reinterpret_cast<const char*>(x.w13_packed.data()), x.w13_packed.size() * 4);
  out.append(reinterpret_cast<const char*>(x.w13_scales.data()), x.w13_scales.size() * 2);
  out.append(reinterpret_cast<const char*>(x.w2_packed.data()), x.w2_packed.size() * 4);
  out.append(reinterpret_cast<const char*>(x.w2_scales.data()), x.w2_scales.size() * 2);
  return out;
}

// Counts the process's threads as entries of /proc/self/task (Linux only); it shows whether the
// build's writer thread was joined.
size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

struct BuildCase {
  const char* name;
  CacheKind kind;
  uint32_t bits;
};
ZELMOR_PRINT_BY_NAME(BuildCase)

// Five MoE layers after a dense one, with shared experts: enough layers for
// writes and conversions to overlap several times.
class OverlappedBuild : public ::testing::TestWithParam<BuildCase> {
 protected:
  // The model is built once for the whole suite and shared by every kind; tests keep apart by
  // writing different file names.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    ModelSpec s;
    s.layers = 6;
    s.dense = 1;
    s.shared = 1;
    s.experts = 6;
    dir_ = testing::make_model(*tmp_, s);
    config_ = testing::read_config(dir_);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  // The group size is 32 and the config hash a fixed 7, which the reference header below must
  // repeat. The fixed temp_path lets the failure test check that it was removed.
  CacheBuildRequest request(const std::string& name) const {
    const auto& p = GetParam();
    CacheBuildRequest req;
    req.model_dir = dir_;
    req.config = config_;
    req.group_size = 32;
    req.config_hash = 7;
    req.num_bits = p.bits;
    req.layers = testing::moe_layers(config_);
    req.path = model_cache_dir(dir_) + "/" + name;
    req.temp_path = req.path + ".tmp.test";
    return req;
  }

  static inline TempDir* tmp_ = nullptr;
  static inline std::string dir_;
  static inline ModelConfig config_;
};

TEST_P(OverlappedBuild, FileAndChecksumsEqualASerialReference) {
  const auto& p = GetParam();
  const CacheBuildRequest req = request("built.bin");
  auto built = streaming_build_expert_cache(req, p.kind);
  ASSERT_TRUE(built.ok()) << built.error();
  // The value is compared with 32, the group size requested.
  EXPECT_EQ(*built, 32u);

  const size_t L = req.layers;
  // The reference is a direct conversion of all L layers, without the overlapped write pipeline.
  const auto ref = testing::fresh_conversion(dir_, 32, p.bits, p.kind, 0, L);
  // The header names the shards it was built from.
  const uint64_t source = safetensors_source_id(dir_);
  const auto header = p.kind == CacheKind::Marlin ? marlin_cache_header(config_, L, 32, 7, p.bits, source)
                                                  : cpu_cache_header(config_, L, 32, 7, p.bits, source);
  std::string want(reinterpret_cast<const char*>(header.data()), header.size());
  CacheChecksums sums;
  sums.header = bytes_checksum(header.data(), header.size());
  // All routed records come first, layer by layer, then the shared records. Each layer checksum is
  // built from the per-expert hashes in expert order.
  for (const auto& layer : ref.experts) {
    std::vector<uint64_t> hashes;
    for (const auto& x : layer) {
      const std::string r = record_bytes(x);
      hashes.push_back(bytes_checksum(r.data(), r.size()));
      want += r;
    }
    sums.layers.push_back(layer_checksum(hashes));
  }
  ASSERT_EQ(ref.shared.size(), L);
  // Each shared expert gets its own one-entry layer checksum.
  for (const auto& x : ref.shared) {
    const std::string r = record_bytes(x);
    const uint64_t h = bytes_checksum(r.data(), r.size());
    sums.shared.push_back(layer_checksum({&h, 1}));
    want += r;
  }
  // EXPECT_TRUE with a short message avoids printing two whole cache images on a mismatch.
  EXPECT_TRUE(testing::read_file(req.path) == want) << "cache bytes differ from the serial reference";
  const std::string sum_ref = tmp_->str("reference.sum");
  // The reference sums go through the same writer, so the comparison covers the serialized
  // checksum file.
  ASSERT_TRUE(write_checksums(sum_ref + ".tmp", sum_ref, sums).ok());
  EXPECT_EQ(testing::read_file(checksum_path(req.path)), testing::read_file(sum_ref));
  EXPECT_FALSE(fs::exists(req.temp_path));
}

struct Failure {
  const char* name;
  size_t layer;
  enum { Convert, Write, Cancel } what;
};

TEST_P(OverlappedBuild, AFailureInAnyLayerEndsTheBuildCleanly) {
  const auto& p = GetParam();
  // A finished build first, so the pool's threads exist before counting.
  ASSERT_TRUE(streaming_build_expert_cache(request("warm.bin"), p.kind).ok());
  const size_t L = testing::moe_layers(config_);
  // Failures at the first layer, at a middle layer while another is written, and at the last
  // layer.
  const Failure cases[] = {
      {"conversion fault in the first layer", 0, Failure::Convert},
      {"conversion fault while a layer is written", 2, Failure::Convert},
      {"conversion fault in the last layer", L - 1, Failure::Convert},
      {"write error in the first layer", 0, Failure::Write},
      {"write error in the last layer", L - 1, Failure::Write},
      {"cancel between layers", 3, Failure::Cancel},
  };
  for (const Failure& f : cases) {
    SCOPED_TRACE(f.name);
    CacheBuildRequest req = request("failed.bin");
    std::atomic<size_t> asked{0};
    switch (f.what) {
      case Failure::Convert:
        // A conversion fault is thrown, so it leaves the build as an exception rather than an
        // error value.
        req.hooks.converting = [&](size_t m) {
          if (m == f.layer) throw Fault("injected conversion fault");
        };
        break;
      case Failure::Write:
        req.hooks.writing = [&](size_t m) -> Result<void> {
          if (m == f.layer) return Error{"injected write error"};
          return {};
        };
        break;
      case Failure::Cancel:
        // Calls are counted from 0, so with f.layer 3 the fourth call is the first to report a
        // cancel.
        req.cancelled = [&] { return asked++ == f.layer; };
        break;
    }
    // Counted just before this build; an equal count afterwards shows that the writer thread was
    // joined.
    const size_t threads = thread_count();
    if (f.what == Failure::Convert) {
      // The inner catch checks the message and rethrows, so EXPECT_THROW still sees a Fault.
      EXPECT_THROW(
          {
            try {
              (void)streaming_build_expert_cache(req, p.kind);
            } catch (const Fault& e) {
              EXPECT_STREQ(e.what(), "injected conversion fault");
              throw;
            }
          },
          Fault);
    } else {
      auto r = streaming_build_expert_cache(req, p.kind);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), f.what == Failure::Write ? "injected write error" : kCancelledText);
    }
    EXPECT_EQ(thread_count(), threads) << "the writer thread outlived the build";
    // No final file, temporary or checksum file may remain, including the temporary's own .sum.
    EXPECT_FALSE(fs::exists(req.path));
    EXPECT_FALSE(fs::exists(req.temp_path));
    EXPECT_FALSE(fs::exists(checksum_path(req.path)));
    EXPECT_FALSE(fs::exists(req.temp_path + ".sum"));
  }
  // The failures left the finished cache alone, and a new build still works.
  EXPECT_TRUE(fs::exists(model_cache_dir(dir_) + "/warm.bin"));
  EXPECT_TRUE(streaming_build_expert_cache(request("again.bin"), p.kind).ok());
}

// Marlin is built only at 4 bits.
INSTANTIATE_TEST_SUITE_P(Kinds, OverlappedBuild,
                         ::testing::Values(BuildCase{"cpu_int4", CacheKind::Cpu, 4},
                                           BuildCase{"cpu_int8", CacheKind::Cpu, 8},
                                           BuildCase{"marlin_int4", CacheKind::Marlin, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayerWriter, AHandOverWaitsUntilThePreviousLayerIsWritten) {
  TempDir tmp;
  auto out = CacheFileWriter::create(tmp.str("layers.bin"));
  ASSERT_TRUE(out.ok()) << out.error();
  UnifiedExpertWeights x;
  x.w13_packed = std::vector<uint32_t>{1, 2};
  x.w13_scales = std::vector<uint16_t>{3};
  x.w2_packed = std::vector<uint32_t>{4};
  x.w2_scales = std::vector<uint16_t>{5, 6};
  // For x: 2 uint32 = 8 bytes, 1 uint16 = 2, 1 uint32 = 4 and 2 uint16 = 4, so 18 bytes per
  // record.
  const ExpertByteSizes sizes{8, 2, 4, 4};

  // entered signals that the writer is inside layer 0's write, and release lets that write finish.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_handed{false};
  {
    // The callback runs for each layer index; blocking at index 0 holds the first layer's write
    // open.
    LayerWriter writer(*out, [&](size_t index) -> Result<void> {
      if (index == 0) {
        entered.set_value();
        released.wait();
      }
      return {};
    });
    std::thread producer([&] {
      // The first submit returns while layer 0 is being written; the second must wait for that
      // write to end.
      EXPECT_TRUE(writer.submit({x, x}, sizes).ok());
      EXPECT_TRUE(writer.submit({x}, sizes).ok());
      second_handed = true;
    });
    entered.get_future().wait();
    // The pause gives the producer time to reach its second submit; this can catch an early
    // hand-over but cannot prove there is none.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_handed) << "a second layer was taken while the first was still being written";
    release.set_value();
    producer.join();
    EXPECT_TRUE(second_handed);
    // A record of the wrong size is an error, reported by the next call.
    UnifiedExpertWeights short_one = x;
    // With one w2 scale the record has 16 bytes instead of 18; submit accepts it and finish
    // reports the error.
    short_one.w2_scales = std::vector<uint16_t>{5};
    EXPECT_TRUE(writer.submit({short_one}, sizes).ok());
    auto r = writer.finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Converted expert has 16 bytes, expected 18");
  }
  // The file is finished only after the writer's scope has ended.
  ASSERT_TRUE(out->finish().ok());
  // Three 18-byte records: two from the first layer and one from the second; the short record is
  // not in the file.
  EXPECT_EQ(fs::file_size(tmp.str("layers.bin")), 3 * 18u);
}

}  // namespace
}  // namespace zelmor
