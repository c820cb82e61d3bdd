// Shard reader: real files written by the `safetensors` package, hand-made
// malformed files for every failure path, the index and the two loaders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "common/log.hpp"
#include "safetensors_builder.hpp"
#include "test_support.hpp"
#include "weights/safetensors_io/mmap_safetensors.hpp"
#include "weights/safetensors_io/safetensors_index.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

namespace zelmor {
namespace {

using testing::TempDir;
using testing::write_file;
using Kind = SafetensorsError::Kind;

// Copies n into 8 bytes in host byte order, which equals the little-endian length prefix that
// safetensors expects only on a little-endian host.
std::string le64(uint64_t n) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &n, 8);
  return s;
}

// A shard with the given header text and data bytes; the header length is
// written as given unless `length` overrides it.
std::string shard_bytes(const std::string& header, const std::string& data = "",
                        std::optional<uint64_t> length = std::nullopt) {
  // Because the prefix defaults to header.size(), a valid shard needs no length argument, while an
  // explicit length can claim more header than follows: shard_bytes("{}", "", 3) claims 3 header
  // bytes but only 2 follow.
  return le64(length.value_or(header.size())) + header + data;
}

// Collects the records of the shard reader's logger while alive.
class LogCapture {
 public:
  // The "%v" pattern keeps only the message text, so tests can search for exact phrases; the
  // filter lets info records from zelmor::weights through and holds everything else at error.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    log::shared_sink()->add_sink(sink_);
    log::apply_filter("error,zelmor::weights=info");
  }
  // Detaches the sink before out_ is destroyed and passes an empty filter string, so later tests
  // log without this capture.
  ~LogCapture() {
    log::shared_sink()->remove_sink(sink_);
    log::apply_filter("");
  }
  std::string text() const { return out_.str(); }

 private:
  // Declared before sink_ so it is constructed first; the sink's constructor is handed a reference
  // to it in the initializer list.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// One shard with a tensor of every dtype, written once for the suite.
class DtypeShard : public ::testing::Test {
 protected:
  // Runs the Python fixture once for the whole suite; each test then opens its own MmapSafetensors
  // over the same file.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    path_ = dir_->str("dtypes.safetensors");
    ASSERT_EQ(testing::run_fixture_script("safetensors_files.py", {"shard-dtypes", path_}), 0);
  }
  // Destroys the TempDir after the last test in the suite.
  static void TearDownTestSuite() { dir_.reset(); }
  // Static inline members let every test share one directory and path without out-of-class
  // definitions.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string path_;
};

TEST_F(DtypeShard, OpensEveryDtypeAndSkipsMetadata) {
  LogCapture log;
  auto st = MmapSafetensors::open(path_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Twelve is the ten entries in names plus "scalar_f32" and "empty_bf16", which TypedViews reads.
  EXPECT_EQ(st->tensors().size(), 12u);  // "__metadata__" is not a tensor
  const std::pair<const char*, const char*> names[] = {
      {"bool", "BOOL"}, {"u8", "U8"},   {"i8", "I8"},   {"i16", "I16"},   {"i32", "I32"},
      {"i64", "I64"},   {"f16", "F16"}, {"bf16", "BF16"}, {"f32", "F32"}, {"f64", "F64"},
  };
  // Checks, for each name, that the dtype round-trips to its header string and that the raw byte
  // span equals data_end - data_start.
  for (auto [tensor, dtype] : names) {
    const TensorInfo* info = st->find(tensor);
    ASSERT_NE(info, nullptr) << tensor;
    EXPECT_EQ(dtype_name(info->dtype), dtype);
    auto bytes = st->tensor_data(tensor);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), info->data_end - info->data_start);
  }
  EXPECT_EQ(st->find("f32")->shape, (std::vector<size_t>{1, 2, 3}));
  // The log line must carry the path, the tensor count and a size that rounds to 0.0 MB for this
  // small shard.
  EXPECT_NE(log.text().find("Opened " + path_ + " — 12 tensors, 0.0 MB data"), std::string::npos) << log.text();
}

TEST_F(DtypeShard, TypedViews) {
  auto st = MmapSafetensors::open(path_);
  ASSERT_TRUE(st.ok());
  // Element i is i, negated for odd i.
  auto bf16 = st->tensor_as_slice<uint16_t>("bf16");
  ASSERT_TRUE(bf16.ok());
  const uint16_t bf16_expect[] = {0x0000, 0xBF80, 0x4000, 0xC040, 0x4080, 0xC0A0};
  EXPECT_TRUE(std::equal(bf16->begin(), bf16->end(), std::begin(bf16_expect), std::end(bf16_expect)));

  auto i16 = st->tensor_as_slice<int16_t>("i16");
  ASSERT_TRUE(i16.ok());
  EXPECT_EQ(std::vector<int16_t>(i16->begin(), i16->end()), (std::vector<int16_t>{0, -1, 2, -3, 4, -5}));
  // F16 passes the 2-byte view; callers treat the bits as bf16.
  auto f16 = st->tensor_as_slice<uint16_t>("f16");
  ASSERT_TRUE(f16.ok());
  // The F16 view returns the stored bits unchanged; no conversion happens in tensor_as_slice.
  EXPECT_EQ((*f16)[1], 0xBC00);

  auto i32 = st->tensor_as_slice<int32_t>("i32");
  ASSERT_TRUE(i32.ok());
  EXPECT_EQ(std::vector<int32_t>(i32->begin(), i32->end()), (std::vector<int32_t>{0, -1, 2, -3, 4, -5}));
  auto f32 = st->tensor_as_slice<float>("f32");
  ASSERT_TRUE(f32.ok());
  EXPECT_EQ(std::vector<float>(f32->begin(), f32->end()), (std::vector<float>{0, -1, 2, -3, 4, -5}));

  // A shape of [] yields exactly one element, not zero.
  auto scalar = st->tensor_as_slice<float>("scalar_f32");
  ASSERT_TRUE(scalar.ok());
  ASSERT_EQ(scalar->size(), 1u);
  EXPECT_EQ((*scalar)[0], 7.5f);
  // A zero-length tensor gives an ok, empty view rather than an error.
  auto empty = st->tensor_as_slice<uint16_t>("empty_bf16");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);

  // An unknown name is an error result, not a Fault, and tensor_data reports it with the same
  // text.
  auto missing = st->tensor_as_slice<uint16_t>("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::TensorNotFound);
  EXPECT_EQ(missing.error().message(), "Tensor not found: nope");
  EXPECT_EQ(st->tensor_data("nope").error().message(), "Tensor not found: nope");
}

TEST_F(DtypeShard, TypedViewOfWrongSizeIsAPreconditionFailure) {
  auto st = MmapSafetensors::open(path_);
  ASSERT_TRUE(st.ok());
  // If view() returns instead of throwing, ADD_FAILURE records it; a thrown Fault must carry
  // exactly msg, so the element size is compared before any other check on the dtype.
  auto expect_fault = [&](auto view, const std::string& msg) {
    try {
      (void)view();
      ADD_FAILURE() << "no fault for " << msg;
    } catch (const Fault& f) {
      EXPECT_EQ(std::string(f.what()), msg);
    }
  };
  expect_fault([&] { return st->tensor_as_slice<uint16_t>("f32"); },
               "Type size mismatch: requested 2 bytes, tensor dtype is F32 (4 bytes)");
  expect_fault([&] { return st->tensor_as_slice<float>("bf16"); },
               "Type size mismatch: requested 4 bytes, tensor dtype is BF16 (2 bytes)");
  // A narrower request also faults: int32_t is 4 bytes against I64's 8.
  expect_fault([&] { return st->tensor_as_slice<int32_t>("i64"); },
               "Type size mismatch: requested 4 bytes, tensor dtype is I64 (8 bytes)");
}

TEST_F(DtypeShard, LoadersReportDtypeSizeAsAnError) {
  // The loaders face files: a wrong dtype is an error text, not a fault.
  auto st = MmapSafetensors::open(path_);
  ASSERT_TRUE(st.ok());
  // OpenShards is keyed by shard file name; the index maps each tensor name to one of those keys.
  OpenShards shards;
  shards.emplace("dtypes.safetensors", std::move(*st));
  SafetensorsIndex index;
  for (const char* t : {"f32", "bf16", "i32"}) index.weight_map[t] = "dtypes.safetensors";
  // The loader catches the same size mismatch that faults in tensor_as_slice and prefixes it with
  // "Failed to read <name>: ".
  EXPECT_EQ(load_bf16_tensor_as_f32("f32", index, shards).error(),
            "Failed to read f32: Type size mismatch: requested 2 bytes, tensor dtype is F32 (4 bytes)");
  auto i32 = load_typed_tensor<int32_t>("i32", index, shards);
  ASSERT_TRUE(i32.ok()) << i32.error();
  EXPECT_EQ((*i32)[3], -3);
  auto bf16 = load_bf16_tensor_as_f32("bf16", index, shards);
  ASSERT_TRUE(bf16.ok()) << bf16.error();
  // BF16 values widen to exactly the floats the fixture wrote.
  EXPECT_EQ(*bf16, (std::vector<float>{0, -1, 2, -3, 4, -5}));
  // load_u8_tensor ignores the dtype and returns raw bytes: f32 has shape {1, 2, 3}, so 6 elements
  // × 4 bytes = 24.
  EXPECT_EQ(load_u8_tensor("f32", index, shards)->size(), 24u);
}

TEST_F(DtypeShard, PageCacheControlsLeaveDataReadable) {
  auto st = MmapSafetensors::open(path_);
  ASSERT_TRUE(st.ok());
  // prefetch_tensor returns nothing, so an unknown name or an empty tensor must simply not fail;
  // the read afterwards shows eviction leaves the mapping usable.
  st->prefetch_tensor("bf16");
  st->prefetch_tensor("no such tensor");
  st->prefetch_tensor("empty_bf16");
  st->evict_page_cache();
  auto f32 = st->tensor_as_slice<float>("f32");
  ASSERT_TRUE(f32.ok());
  EXPECT_EQ((*f32)[5], -5.0f);
}

TEST(Safetensors, OpenFailures) {
  TempDir dir;
  // kMax - 7 plus the 8-byte prefix wraps to 0, and kMax - 5 wraps to 2; both must still be
  // reported as FileTooSmall.
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A valid entry, so that "bad entry after good one" fails only on the null "u" entry that
  // follows it.
  const std::string ok_entry = R"("t": {"dtype": "U8", "shape": [2], "data_offsets": [0, 2]})";
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  };
  // The first six cases fail on the length prefix alone; "length past end" writes 10 bytes but
  // claims 8 + 3 = 11. All the others fail while the JSON header is parsed.
  const Case cases[] = {
      {"empty file", "", Kind::FileTooSmall},
      {"7 bytes", std::string(7, '\0'), Kind::FileTooSmall},
      {"length past end", shard_bytes("{}", "", 3), Kind::FileTooSmall},
      {"length u64 max", shard_bytes("{}", "", kMax), Kind::FileTooSmall},
      {"8 + length wraps to 0", shard_bytes("{}", "", kMax - 7), Kind::FileTooSmall},
      {"8 + length wraps past 0", shard_bytes("{}", "", kMax - 5), Kind::FileTooSmall},
      {"empty header", shard_bytes(""), Kind::HeaderParse},
      {"invalid JSON", shard_bytes("{\"t\": "), Kind::HeaderParse},
      {"trailing garbage", shard_bytes("{} x"), Kind::HeaderParse},
      {"not an object", shard_bytes("[1, 2]"), Kind::HeaderParse},
      {"invalid UTF-8", shard_bytes("{\"\xff\xfe\": 1}"), Kind::HeaderParse},
      {"complex dtype", shard_bytes(R"({"t": {"dtype": "C64", "shape": [1], "data_offsets": [0, 1]}})", "x"),
       Kind::HeaderParse},
      {"dtype not a string", shard_bytes(R"({"t": {"dtype": 2, "shape": [1], "data_offsets": [0, 1]}})", "x"),
       Kind::HeaderParse},
      {"negative dim", shard_bytes(R"({"t": {"dtype": "U8", "shape": [-1], "data_offsets": [0, 1]}})", "x"),
       Kind::HeaderParse},
      {"fractional dim", shard_bytes(R"({"t": {"dtype": "U8", "shape": [1.0], "data_offsets": [0, 1]}})", "x"),
       Kind::HeaderParse},
      {"dim beyond u64", shard_bytes(R"({"t": {"dtype": "U8", "shape": [18446744073709551616], "data_offsets": [0, 1]}})"),
       Kind::HeaderParse},
      {"three offsets", shard_bytes(R"({"t": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1, 2]}})", "x"),
       Kind::HeaderParse},
      {"negative offset", shard_bytes(R"({"t": {"dtype": "U8", "shape": [1], "data_offsets": [-1, 1]}})", "x"),
       Kind::HeaderParse},
      {"missing shape", shard_bytes(R"({"t": {"dtype": "U8", "data_offsets": [0, 1]}})", "x"), Kind::HeaderParse},
      {"array form too short", shard_bytes(R"({"t": ["U8", [1]]})", "x"), Kind::HeaderParse},
      {"entry a string", shard_bytes(R"({"t": "U8"})", "x"), Kind::HeaderParse},
      {"deep nesting", shard_bytes("{\"t\": " + std::string(200000, '[') + std::string(200000, ']') + "}"),
       Kind::HeaderParse},
      {"bad entry after good one", shard_bytes("{" + ok_entry + R"(, "u": null})", "xx"), Kind::HeaderParse},
      {"deeply nested dim",
       shard_bytes(R"({"t": {"dtype": "U8", "data_offsets": [0, 1], "shape": [)" + std::string(100000, '[') +
                       std::string(100000, ']') + "]}}", "x"),
       Kind::HeaderParse},
      {"long string dim",
       shard_bytes(R"({"t": {"dtype": "U8", "data_offsets": [0, 1], "shape": [")" + std::string(100000, 'a') + "\"]}}",
                   "x"),
       Kind::HeaderParse},
  };
  // Every case overwrites the same file, so each open sees only that case's bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.str("bad.safetensors");
    write_file(path, c.bytes);
    auto st = MmapSafetensors::open(path);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, c.kind) << st.error().message();
    // Holds even for the 100000-character string dim, so errors must quote a short excerpt.
    EXPECT_LT(st.error().message().size(), 400u);  // a short excerpt, never the whole value
    if (c.kind == Kind::FileTooSmall) {
      EXPECT_EQ(st.error().message(), "File too small to contain header");
    } else {
      // rfind with position 0 only matches at the start, so this is a starts-with test.
      EXPECT_EQ(st.error().message().rfind("Header parse error: ", 0), 0u) << st.error().message();
    }
  }

  auto missing = MmapSafetensors::open(dir.str("absent.safetensors"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::Io);
  // The message carries the system error text for a missing file.
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory");
  // dir.str() with no argument names the directory itself, and opening a directory is also an Io
  // error.
  auto directory = MmapSafetensors::open(dir.str());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind, Kind::Io);
}

TEST(Safetensors, AcceptedHeaderForms) {
  TempDir dir;
  const std::string path = dir.str("ok.safetensors");
  // Array entry form, any "__metadata__" value, extra keys in an object entry.
  write_file(path, shard_bytes(R"({"__metadata__": 5, "a": ["BF16", [2, 3], [0, 12]],
    "b": {"dtype": "I32", "shape": [], "data_offsets": [12, 16], "extra": true}})",
                               std::string(16, '\x01')));
  // Data is 16 bytes: "a" is 2×3 BF16 = 12 bytes at [0, 12), and the I32 scalar "b" is 4 bytes at
  // [12, 16).
  auto st = MmapSafetensors::open(path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(st->tensors().size(), 2u);
  const TensorInfo* a = st->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dtype, Dtype::BF16);
  EXPECT_EQ(a->shape, (std::vector<size_t>{2, 3}));
  EXPECT_EQ(a->data_start, 0u);
  EXPECT_EQ(a->data_end, 12u);
  // The header here is not padded to 8 bytes; element alignment decides below.
  EXPECT_EQ(st->data_start(), st->file_size() - 16);

  // An object-valued "__metadata__" is accepted alongside an array-form entry.
  write_file(path, shard_bytes(R"({"__metadata__": {"format": "pt"}, "t": ["U8", [1], [0, 1]]})", "z"));
  auto one = MmapSafetensors::open(path);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->tensors().size(), 1u);
  EXPECT_EQ(one->tensor_data("t")->size(), 1u);

  // A zero-tensor header with an empty data region.
  write_file(path, shard_bytes("{}"));
  auto none = MmapSafetensors::open(path);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->tensors().empty());
}

TEST(Safetensors, ReadFailuresAreOutOfBounds) {
  TempDir dir;
  const std::string path = dir.str("oob.safetensors");
  // Header padded to 8 bytes so alignment is not what fails below.
  std::string header = R"({
    "past_end": {"dtype": "U8", "shape": [9], "data_offsets": [0, 9]},
    "reversed": {"dtype": "U8", "shape": [0], "data_offsets": [4, 2]},
    "huge": {"dtype": "U8", "shape": [1], "data_offsets": [18446744073709551614, 18446744073709551615]},
    "shape_too_big": {"dtype": "BF16", "shape": [2, 3], "data_offsets": [0, 8]},
    "shape_overflows": {"dtype": "BF16", "shape": [4294967296, 4294967296, 2], "data_offsets": [0, 8]},
    "shape_overflow_wraps_small": {"dtype": "F32", "shape": [4611686018427387904], "data_offsets": [0, 8]},
    "misaligned": {"dtype": "BF16", "shape": [2], "data_offsets": [1, 5]},
    "fits": {"dtype": "BF16", "shape": [2, 2], "data_offsets": [0, 8]}
  })";
  // Pads with spaces so 8 + header length is a multiple of 8 and the data region starts aligned.
  header.resize((header.size() + 7) / 8 * 8, ' ');
  // Eight data bytes: every offset check below is measured against 8.
  write_file(path, shard_bytes(header, "01234567"));
  auto st = MmapSafetensors::open(path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Bounds are not checked at open; each entry is judged only when read.
  EXPECT_EQ(st->tensors().size(), 8u);  // listed even when unreadable

  // past_end ends at 9 > 8, reversed has start 4 > end 2, and huge lies near the top of u64.
  for (const char* name : {"past_end", "reversed", "huge"}) {
    SCOPED_TRACE(name);
    auto bytes = st->tensor_data(name);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().kind, Kind::DataOffsetOutOfBounds);
    EXPECT_EQ(bytes.error().message(), std::string("Data offset out of bounds for tensor ") + name);
    st->prefetch_tensor(name);  // ignored, never touches memory outside the map
  }
  // Raw spans are in range, but typed views also check the shape: shape_too_big needs 2·3·2 = 12
  // bytes against 8, shape_overflows multiplies to more than 2^64, and misaligned starts at odd
  // offset 1 for a 2-byte element.
  for (const char* name : {"shape_too_big", "shape_overflows", "shape_overflow_wraps_small", "misaligned"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(st->tensor_data(name).ok());  // raw bytes are within the file
    // 2^62 elements × 4 bytes wraps to 0 in 64 bits; a float view is used because a uint16_t view
    // of F32 would fault on size first.
    if (name == std::string("shape_overflow_wraps_small")) {
      auto v = st->tensor_as_slice<float>(name);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().kind, Kind::DataOffsetOutOfBounds);
    } else {
      auto v = st->tensor_as_slice<uint16_t>(name);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().kind, Kind::DataOffsetOutOfBounds);
    }
  }
  // 2×2 BF16 = 8 bytes, exactly the data region, giving 4 elements.
  auto fits = st->tensor_as_slice<uint16_t>("fits");
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), 4u);
}

// A model directory written by the fixture module: index, three shards.
class ModelDir : public ::testing::Test {
 protected:
  // Writes the model once per suite; the shard count of 3 is checked in
  // LoadersReadThroughTheIndex.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string model = dir_->str("m");
    ASSERT_EQ(testing::run_fixture_script("safetensors_files.py",
                                          {"model", model, "--format", "bf16", "--layers", "3", "--shards", "3"}),
              0);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // Runs before every test, so each test gets its own index and open shards and can change them
  // freely.
  void SetUp() override {
    const std::string model = dir_->str("m");
    auto index = read_safetensors_index(model + "/model.safetensors.index.json");
    ASSERT_TRUE(index.ok()) << index.error();
    index_ = std::move(*index);
    for (const auto& [name, shard] : index_.weight_map) {
      // Many tensors share a shard, so each file is opened only on its first mention.
      if (shards_.count(shard)) continue;
      auto st = MmapSafetensors::open(model + "/" + shard);
      ASSERT_TRUE(st.ok()) << st.error().message();
      shards_.emplace(shard, std::move(*st));
    }
  }
  static inline std::unique_ptr<TempDir> dir_;
  SafetensorsIndex index_;
  OpenShards shards_;
};

TEST_F(ModelDir, LoadersReadThroughTheIndex) {
  EXPECT_EQ(shards_.size(), 3u);
  // Layer 2's weights are expected in the third shard by the fixture's layout.
  const std::string name = "model.layers.2.mlp.experts.1.down_proj.weight";
  EXPECT_EQ(index_.weight_map.at(name), "model-00003-of-00003.safetensors");
  auto f32 = load_bf16_tensor_as_f32(name, index_, shards_);
  ASSERT_TRUE(f32.ok()) << f32.error();
  auto raw = load_u8_tensor(name, index_, shards_);
  ASSERT_TRUE(raw.ok()) << raw.error();
  ASSERT_EQ(f32->size(), 64u * 32u);
  // Raw bytes are twice the element count, two per BF16 value.
  ASSERT_EQ(raw->size(), f32->size() * 2);
  // Each float's bits must equal the little-endian 16-bit raw value shifted into the high half:
  // raw bytes 0x80, 0x3F give 0x3F80, then 0x3F800000.
  for (size_t i = 0; i < f32->size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &(*f32)[i], 4);
    ASSERT_EQ(bits, static_cast<uint32_t>((*raw)[2 * i] | ((*raw)[2 * i + 1] << 8)) << 16) << i;
  }
}

TEST_F(ModelDir, LoaderErrors) {
  const std::string name = "model.layers.1.mlp.experts.0.up_proj.weight";
  // Not in the index.
  EXPECT_EQ(load_u8_tensor("model.nothing", index_, shards_).error(), "Tensor not found: model.nothing");
  EXPECT_EQ(load_bf16_tensor_as_f32("model.nothing", index_, shards_).error(), "Tensor not found: model.nothing");
  // The index names a shard that is not open.
  OpenShards fewer;
  // An empty OpenShards makes the lookup fail on the shard name the index gives.
  EXPECT_EQ(load_u8_tensor(name, index_, fewer).error(), "Shard not loaded: model-00002-of-00003.safetensors");
  // The index points at the wrong shard.
  SafetensorsIndex wrong = index_;
  // The named shard is open but lacks the tensor, so its TensorNotFound is wrapped in "Failed to
  // read".
  wrong.weight_map[name] = "model-00001-of-00003.safetensors";
  EXPECT_EQ(load_bf16_tensor_as_f32(name, wrong, shards_).error(),
            "Failed to read " + name + ": Tensor not found: " + name);
}

// A lone model.safetensors (no index file) lists its own tensors; with
// neither file the error names both.
TEST(SafetensorsIndexFile, ModelDirectoryWithOneFile) {
  TempDir dir;
  // An empty directory: the error must mention both the index file and model.safetensors.
  auto none = read_model_safetensors_index(dir.str(""));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("model.safetensors.index.json and no "), std::string::npos) << none.error();
  EXPECT_NE(none.error().find("/model.safetensors)"), std::string::npos) << none.error();

  // With no index file, the tensor names are taken from this shard's own header, each mapped to
  // "model.safetensors".
  testing::ShardBuilder().add("a", "BF16", {2}, std::string(4, '\0')).add("b", "F32", {1}, std::string(4, '\0'))
      .write(dir.str("model.safetensors"));
  auto single = read_model_safetensors_index(dir.str(""));
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ(single->weight_map.size(), 2u);
  EXPECT_EQ(single->weight_map.at("b"), "model.safetensors");

  // An index file, when present, decides.
  write_file(dir.str("model.safetensors.index.json"), R"({"weight_map": {"c": "other.safetensors"}})");
  auto indexed = read_model_safetensors_index(dir.str(""));
  ASSERT_TRUE(indexed.ok()) << indexed.error();
  EXPECT_EQ(indexed->weight_map.size(), 1u);
}

TEST(SafetensorsIndexFile, ParseAndErrors) {
  TempDir dir;
  const std::string path = dir.str("model.safetensors.index.json");
  // The "metadata" block is not part of the result; only weight_map entries count.
  write_file(path, R"({"metadata": {"total_size": 10}, "weight_map": {"a": "s1", "b": "s2"}})");
  auto index = read_safetensors_index(path);
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->weight_map.size(), 2u);
  EXPECT_EQ(index->weight_map.at("b"), "s2");

  EXPECT_EQ(read_safetensors_index(dir.str("absent.json")).error(),
            "Failed to read safetensors index: No such file or directory");
  // Unterminated JSON, a top-level array, a missing weight_map, a non-string shard name and an
  // array weight_map all share the parse-error prefix.
  const char* bad[] = {"{", "[]", R"({"metadata": {}})", R"({"weight_map": {"a": 1}})", R"({"weight_map": []})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    write_file(path, text);
    auto r = read_safetensors_index(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to parse safetensors index: ", 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace zelmor
