// GGUF container reader: hand-made files for every fault the reader reports
// (each must fail cleanly with its own text), hand-made valid files for the
// metadata and directory rules, and a file written by the gguf package.
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "gguf/gguf_file.hpp"
#include "gguf/reader.hpp"
#include "test_support.hpp"

namespace zelmor {
namespace {

// The magic value the reader expects in the first four bytes, as its error text shows.
constexpr uint32_t kMagic = 0x46554747;

// Little-endian byte writer for GGUF files.
struct GgufBytes {
  std::string b;

  template <typename T>
  GgufBytes& put(T v) {
    // memcpy copies the object representation byte by byte, so each value is appended in the
    // host's byte order.
    char tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof(T));
    b.append(tmp, sizeof(T));
    return *this;
  }
  GgufBytes& u8(uint8_t v) { return put(v); }
  GgufBytes& u16(uint16_t v) { return put(v); }
  GgufBytes& u32(uint32_t v) { return put(v); }
  GgufBytes& u64(uint64_t v) { return put(v); }
  GgufBytes& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  // A string is a u64 length followed by its bytes with no terminator. For example, "abc" becomes
  // 8 + 3 = 11 bytes.
  GgufBytes& str(std::string_view s) { return u64(s.size()).raw(s); }
  // key + type, the value follows
  GgufBytes& key(std::string_view k, uint32_t type) { return str(k).u32(type); }
  // A directory entry is a name, a u32 dimension count, one u64 per dimension, a u32 type id and a
  // u64 offset. The tests show that offset is counted from the start of the data section.
  GgufBytes& tensor(std::string_view name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    str(name).u32(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) u64(d);
    return u32(type).u64(offset);
  }
  GgufBytes& pad_to(size_t align) {
    // Rounds the size up to the next multiple of align. For example, 45 bytes with align 32 grows
    // to 64 with zero bytes.
    b.resize((b.size() + align - 1) / align * align, '\0');
    return *this;
  }

  // The header is 24 bytes: u32 magic, u32 version, u64 tensor count and u64 metadata count. The
  // case "23 bytes" cuts it one byte short.
  static GgufBytes header(uint64_t tensors, uint64_t kvs, uint32_t version = 3, uint32_t magic = kMagic) {
    GgufBytes g;
    // The comma operator runs the chained writes on g and then returns g itself.
    return g.u32(magic).u32(version).u64(tensors).u64(kvs), g;
  }
};

// Each call writes the bytes under the same default name, overwriting the previous case, and then
// opens that path.
Result<GgufFile> open_bytes(const testing::TempDir& dir, const std::string& bytes, const std::string& name = "f.gguf") {
  testing::write_file(dir.path() / name, bytes);
  return GgufFile::open(dir.str(name));
}

// Collects the gguf target's records while alive.
class LogCapture {
 public:
  // The ring buffer keeps the last 64 formatted records. The "%l|%v" pattern yields lines like
  // "info|message", which is the form the tests compare.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, ""));
    auto& lg = log::get(log::Target::Gguf);
    // The previous level is saved so the destructor can restore it after debug records were
    // enabled for the capture.
    saved_ = lg.level();
    lg.set_level(spdlog::level::debug);
    log::shared_sink()->add_sink(sink_);
  }
  // Undoes the constructor: it detaches the sink first, then restores the target's level.
  ~LogCapture() {
    log::shared_sink()->remove_sink(sink_);
    log::get(log::Target::Gguf).set_level(saved_);
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum saved_;
};

// One malformed input: a label for failure output, the file bytes, and the exact error text the
// reader must return.
struct BadFile {
  const char* what;
  std::string bytes;
  std::string error;
};

// One metadata entry after a header announcing it (no tensors).
std::string one_kv(const GgufBytes& kv) { return GgufBytes::header(0, 1).b + kv.b; }
// One directory entry after a header announcing it (no metadata).
std::string one_tensor(const GgufBytes& t) { return GgufBytes::header(1, 0).b + t.b; }

std::vector<BadFile> bad_files() {
  // Counts of 2^60 are far larger than any test file, so the reader must stop with an EOF error
  // after reading what is there instead of trusting the count.
  const uint64_t huge = 1ull << 60;
  // Keys under general. that the reader keeps are decoded with their type's reader, so their
  // faults name the type ("reading u32", "reading f32"). Other keys are skipped, and running past
  // the end then gives "while skipping metadata value". Type 13 is refused in both paths, and
  // strings are checked for UTF-8 even when skipped.
  std::vector<BadFile> v = {
      {"empty", "", "GGUF file too small for header"},
      {"23 bytes", GgufBytes::header(0, 0).b.substr(0, 23), "GGUF file too small for header"},
      {"magic GGUG", GgufBytes::header(0, 0, 3, 0x47554747).b, "Bad GGUF magic: 0x47554747 (expected 0x46554747)"},
      {"magic zero", GgufBytes::header(0, 0, 3, 0).b, "Bad GGUF magic: 0x00000000 (expected 0x46554747)"},
      {"version 1", GgufBytes::header(0, 0, 1).b, "Unsupported GGUF version: 1 (supported: 2-3)"},
      {"version 4", GgufBytes::header(0, 0, 4).b, "Unsupported GGUF version: 4 (supported: 2-3)"},
      // metadata section
      {"kv count without entries", GgufBytes::header(0, huge).b, "Unexpected EOF reading u64"},
      {"key length cut", GgufBytes::header(0, 1).b + "\x05\x00\x00", "Unexpected EOF reading u64"},
      {"key shorter than length", one_kv(GgufBytes().u64(100).raw("abc")), "Unexpected EOF reading string of length 100"},
      {"key length 2^63", one_kv(GgufBytes().u64(1ull << 63).raw("abc")),
       "Unexpected EOF reading string of length 9223372036854775808"},
      {"key invalid utf-8", one_kv(GgufBytes().str("ab\xff").u32(4).u32(1)),
       "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 2"},
      {"value type missing", one_kv(GgufBytes().str("a.b").u16(4)), "Unexpected EOF reading u32"},
      {"kept u32 cut", one_kv(GgufBytes().key("general.file_type", 4).u16(1)), "Unexpected EOF reading u32"},
      {"kept i32 cut", one_kv(GgufBytes().key("general.file_type", 5).u16(1)), "Unexpected EOF reading i32"},
      {"kept f32 cut", one_kv(GgufBytes().key("general.file_type", 6).u16(1)), "Unexpected EOF reading f32"},
      {"kept bool missing", one_kv(GgufBytes().key("general.file_type", 7)), "Unexpected EOF reading u8"},
      {"kept u64 cut", one_kv(GgufBytes().key("general.file_type", 10).u32(1)), "Unexpected EOF reading u64"},
      {"kept string length cut", one_kv(GgufBytes().key("general.name", 8).u32(1)), "Unexpected EOF reading u64"},
      {"kept string cut", one_kv(GgufBytes().key("general.name", 8).u64(9).raw("tiny")),
       "Unexpected EOF reading string of length 9"},
      {"kept string incomplete utf-8", one_kv(GgufBytes().key("general.name", 8).str("ok\xe6\x97")),
       "Invalid UTF-8 in string: incomplete utf-8 byte sequence from index 2"},
      {"kept key of type 13", one_kv(GgufBytes().key("general.name", 13).u64(0)), "Unknown metadata value type: 13"},
      {"skipped key of type 13", one_kv(GgufBytes().key("x.y", 13).u64(0)), "Unknown metadata value type: 13"},
      {"skipped type 4 past end", one_kv(GgufBytes().key("x.y", 4).u16(0)), "Unexpected EOF while skipping metadata value"},
      {"skipped type 12 past end", one_kv(GgufBytes().key("x.y", 12).u32(0)),
       "Unexpected EOF while skipping metadata value"},
      {"skipped type 0 at end", one_kv(GgufBytes().key("x.y", 0)), "Unexpected EOF while skipping metadata value"},
      {"skipped string overlong utf-8", one_kv(GgufBytes().key("x.y", 8).str("\xc0\x80")),
       "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"skipped string surrogate", one_kv(GgufBytes().key("x.y", 8).str("a\xed\xa0\x80")),
       "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 1"},
      {"skipped string broken 3-byte", one_kv(GgufBytes().key("x.y", 8).str("\xe6\x97z")),
       "Invalid UTF-8 in string: invalid utf-8 sequence of 2 bytes from index 0"},
      {"skipped string above U+10FFFF", one_kv(GgufBytes().key("x.y", 8).str("\xf4\x90\x80\x80")),
       "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"array header cut", one_kv(GgufBytes().key("x.y", 9).u32(4).u32(0)), "Unexpected EOF reading u64"},
      {"array type missing", one_kv(GgufBytes().key("x.y", 9)), "Unexpected EOF reading u32"},
      {"u8 array of 2^60", one_kv(GgufBytes().key("x.y", 9).u32(0).u64(huge)), "Unexpected EOF while skipping metadata value"},
      {"u64 array whose size overflows", one_kv(GgufBytes().key("x.y", 9).u32(10).u64(1ull << 62).u64(0)),
       "Unexpected EOF while skipping metadata value"},
      {"string array of 2^60", one_kv(GgufBytes().key("x.y", 9).u32(8).u64(huge).str("a")), "Unexpected EOF reading u64"},
      {"array of arrays of 2^60", one_kv(GgufBytes().key("x.y", 9).u32(9).u64(huge).u32(0).u64(0)),
       "Unexpected EOF reading u32"},
      {"array of type 13", one_kv(GgufBytes().key("x.y", 9).u32(13).u64(1).u64(0)), "Unknown metadata value type: 13"},
      {"array inside array of type 13",
       one_kv(GgufBytes().key("x.y", 9).u32(9).u64(2).u32(0).u64(0).u32(13).u64(1).u64(0)),
       "Unknown metadata value type: 13"},
      {"invalid string in nested array",
       one_kv(GgufBytes().key("x.y", 9).u32(9).u64(1).u32(8).u64(2).str("fine").str("\x80")),
       "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
      // tensor directory
      {"tensor count 2^60", GgufBytes::header(huge, 0).b, "Unexpected EOF reading u64"},
      {"tensor name cut", one_tensor(GgufBytes().u64(4).raw("ab")), "Unexpected EOF reading string of length 4"},
      {"tensor name invalid utf-8", one_tensor(GgufBytes().str("\xfe")),
       "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"dims count missing", one_tensor(GgufBytes().str("t")), "Unexpected EOF reading u32"},
      {"dims cut", one_tensor(GgufBytes().str("t").u32(2).u64(4).u32(0)), "Unexpected EOF reading u64"},
      {"4 billion dims", one_tensor(GgufBytes().str("t").u32(0xFFFFFFFFu).u64(1).u64(1)), "Unexpected EOF reading u64"},
      {"type missing", one_tensor(GgufBytes().str("t").u32(1).u64(4)), "Unexpected EOF reading u32"},
      {"offset missing", one_tensor(GgufBytes().str("t").u32(1).u64(4).u32(0).u32(0)), "Unexpected EOF reading u64"},
      {"second entry cut", GgufBytes::header(2, 0).tensor("a", {1}, 0, 0).u64(1).b, "Unexpected EOF reading string of length 1"},
  };
  // These type ids are unknown to the reader, up to the largest u32. Each one must be refused
  // while the directory is read, not later.
  for (uint32_t id : {4u, 5u, 16u, 20u, 29u, 31u, 0xFFFFFFFFu}) {
    v.push_back({"type id", one_tensor(GgufBytes().tensor("t", {32}, id, 0)), "Unknown GGML type: " + std::to_string(id)});
  }
  return v;
}

// Every case reuses one file name in one temporary directory, and each must fail with exactly its
// own message.
TEST(GgufReader, MalformedFilesFailWithTheirOwnMessage) {
  testing::TempDir dir;
  for (const BadFile& c : bad_files()) {
    auto f = open_bytes(dir, c.bytes);
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error(), c.error) << c.what;
  }
}

TEST(GgufReader, OpenFailuresNameTheSystemError) {
  testing::TempDir dir;
  auto missing = GgufFile::open(dir.str("absent.gguf"));
  ASSERT_FALSE(missing.ok());
  // The message ends with the system's error text. Opening the directory path itself also fails,
  // at open time, with a different reason.
  EXPECT_EQ(missing.error(), "Failed to open GGUF file: No such file or directory");
  auto directory = GgufFile::open(dir.str());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "Failed to open GGUF file: Is a directory");
}

// The file is only the 24-byte header, yet the data offset is 32, because the end of the header
// rounds up to 32-byte alignment. With no tensors, an offset past the end of the file is accepted.
TEST(GgufReader, EmptyHeaderOpensWithDataAt32AndAnEmptyTypeRecord) {
  testing::TempDir dir;
  LogCapture logs;
  for (uint32_t version : {2u, 3u}) {
    auto f = open_bytes(dir, GgufBytes::header(0, 0, version).b);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->data_offset(), 32u);
    EXPECT_EQ(f->file_size(), 24u);
    EXPECT_TRUE(f->tensors().empty() && f->tensor_names().empty() && f->metadata().empty());
  }
  // The capture holds records from both versions, so the last three lines are those from the
  // version 3 pass.
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "info|GGUF v3: 0 tensors, 0 metadata KV pairs, 0.0 GB");
  EXPECT_EQ(lines[lines.size() - 2], "info|GGUF parsed: 0 tensors, data starts at offset 32 (0.0 MB header+metadata)");
  EXPECT_EQ(lines.back(), "info|GGUF tensor types: ");
}

TEST(GgufReader, KeepsOnlyTheFourKeysAndSkipsEverythingElse) {
  // The header must announce exactly the 12 metadata entries written below and the single tensor,
  // or the reader would misparse the stream.
  GgufBytes g = GgufBytes::header(1, 12);
  g.key("general.name", 8).str("first");
  g.key("general.architecture", 8).str("qwen-like");
  g.key("general.file_type", 2).u16(7);  // u16: skipped, not stored
  g.key("general.alignment", 4).u32(64);
  g.key("general.quantization_version", 10).u64(1ull << 40);
  // array of arrays of strings, element by element
  g.key("tok.nested", 9).u32(9).u64(2);
  // The outer array holds two string arrays. The first contains two multibyte UTF-8 strings that
  // must pass validation, and the second is empty.
  g.u32(8).u64(2).str("é").str("🙂");
  g.u32(8).u64(0);
  g.key("empty.unknown.array", 9).u32(13).u64(0);  // nothing to skip, so no fault
  // An f32 array of three elements, that is 12 bytes to skip.
  g.key("scores", 9).u32(6).u64(3).u32(0).u32(0).u32(0);
  g.key("flag", 7).u8(1);
  g.key("general.name", 8).str("second");  // replaces the first
  // The i64 and f64 values are skipped as 8 bytes each, whatever those bytes hold.
  g.key("i64", 11).u64(5);
  g.key("f64", 12).u64(0);
  // Type 0 is read as F32, as the dequantized result below shows. The tensor's 6 floats sit at
  // offset 0 of the data section.
  g.tensor("w", {3, 2}, 0, 0);
  // dir_end records where the directory ends, so the expected data offset can be computed
  // independently of the reader.
  const size_t dir_end = g.b.size();
  g.pad_to(32);
  for (int i = 0; i < 6; ++i) g.put<float>(static_cast<float>(i));

  testing::TempDir dir;
  auto f = open_bytes(dir, g.b);
  ASSERT_TRUE(f.ok()) << f.error();
  const auto& md = f->metadata();
  EXPECT_EQ(md.size(), 3u);
  EXPECT_EQ(std::get<std::string>(md.at("general.name")), "second");
  EXPECT_EQ(std::get<std::string>(md.at("general.architecture")), "qwen-like");
  EXPECT_EQ(std::get<uint64_t>(md.at("general.quantization_version")), 1ull << 40);
  EXPECT_FALSE(md.contains("general.file_type"));
  EXPECT_FALSE(md.contains("general.alignment"));
  // The alignment key is not consulted: 32, not 64.
  EXPECT_EQ(f->data_offset(), (dir_end + 31) / 32 * 32);
  // The 64-byte alignment key was written with value 64. This check fails if the reader ever
  // honours that key, because then the data offset would be a multiple of 64.
  EXPECT_NE(f->data_offset() % 64, 0u);
  auto w = f->dequantize_tensor(f->tensors().at("w"));
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(*w, (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST(GgufReader, KeptKeysTakeTheirTypedValues) {
  GgufBytes g = GgufBytes::header(0, 4);
  // Kept keys are stored under whatever value type the file gives them, not under a type fixed per
  // key. Here general.name comes back as a bool and general.architecture as a u32.
  g.key("general.file_type", 5).put<int32_t>(-7);
  g.key("general.quantization_version", 6).put<float>(2.5f);
  g.key("general.name", 7).u8(2);
  g.key("general.architecture", 4).u32(9);
  testing::TempDir dir;
  auto f = open_bytes(dir, g.b);
  ASSERT_TRUE(f.ok()) << f.error();
  const auto& md = f->metadata();
  EXPECT_EQ(std::get<int32_t>(md.at("general.file_type")), -7);
  EXPECT_EQ(std::get<float>(md.at("general.quantization_version")), 2.5f);
  EXPECT_EQ(std::get<bool>(md.at("general.name")), true);
  EXPECT_EQ(std::get<uint32_t>(md.at("general.architecture")), 9u);
}

TEST(GgufReader, DeeplyNestedArraysAreSkippedWithoutRecursion) {
  // A million levels would overflow the stack of a recursive skipper.
  constexpr int kDepth = 1'000'000;
  GgufBytes g = GgufBytes::header(0, 1);
  // Each level writes an array type id (9) and a count of 1, 12 bytes in all. The innermost level
  // is a u8 array of one byte, which comes to about 12 MB of input.
  g.key("deep", 9);
  g.b.reserve(g.b.size() + 12 * kDepth + 16);
  for (int i = 0; i < kDepth; ++i) g.u32(9).u64(1);
  g.u32(0).u64(1).u8(0);
  testing::TempDir dir;
  auto f = open_bytes(dir, g.b);
  ASSERT_TRUE(f.ok()) << f.error();
  // The deep key is not kept, so a successful open leaves the metadata empty.
  EXPECT_TRUE(f->metadata().empty());
}

TEST(GgufReader, DirectoryEntriesSizesAndDuplicates) {
  GgufBytes g = GgufBytes::header(5, 0);
  // big: 4096 * 1408 Q4_K values make 22528 blocks of 144 bytes, 3,244,032 bytes far beyond the
  // data written. The second dup is Q6_K (type 14). scalar has no dimensions and 1 element. wrap's
  // element count overflows.
  g.tensor("big", {4096, 1408}, 12, 0);
  g.tensor("dup", {300}, 12, 0);
  g.tensor("scalar", {}, 0, 288);
  g.tensor("dup", {256}, 14, 292);  // replaces the first "dup"
  g.tensor("wrap", {1ull << 32, 1ull << 32, 3}, 0, 0);
  g.pad_to(32);
  const uint64_t data_offset = g.b.size();
  // The data section holds 502 bytes: 288 for the first two Q4_K blocks, 4 for the F32 scalar at
  // 288, and 210 for the Q6_K block at 292.
  g.b.append(288 + 4 + 210, '\x11');

  testing::TempDir dir;
  LogCapture logs;
  auto f = open_bytes(dir, g.b);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->data_offset(), data_offset);
  // tensor_names keeps every entry in file order, duplicates included, while tensors() is keyed by
  // name, where the later dup wins. That leaves four entries.
  EXPECT_EQ(f->tensor_names(), (std::vector<std::string>{"big", "dup", "scalar", "dup", "wrap"}));
  ASSERT_EQ(f->tensors().size(), 4u);
  const GgufTensorInfo& big = f->tensors().at("big");
  EXPECT_EQ(big.dims, (std::vector<uint64_t>{4096, 1408}));
  EXPECT_EQ(big.n_elements, 4096u * 1408u);
  EXPECT_EQ(big.ggml_type, GgmlType::Q4_K);
  const GgufTensorInfo& dup = f->tensors().at("dup");
  EXPECT_EQ(dup.ggml_type, GgmlType::Q6_K);
  EXPECT_EQ(dup.offset, 292u);
  EXPECT_EQ(f->tensors().at("scalar").n_elements, 1u);
  EXPECT_EQ(f->tensors().at("wrap").n_elements, 0u);  // 2^64 * 3 wraps to 0

  // 22528 blocks of 144 bytes, reported through the bounds check.
  auto bigdata = f->tensor_data(big);
  ASSERT_FALSE(bigdata.ok());
  EXPECT_EQ(bigdata.error(), fmt::format("Tensor 'big' data [{}..{}) exceeds file size {}", data_offset,
                                         data_offset + 3244032, f->file_size()));
  // 300 elements of Q4_K: the view covers the partial second block too.
  GgufTensorInfo small = big;
  small.dims = {300};
  small.n_elements = 300;
  auto smalldata = f->tensor_data(small);
  ASSERT_TRUE(smalldata.ok()) << smalldata.error();
  EXPECT_EQ(smalldata->size(), 288u);
  const uint8_t* scalar = f->tensor_data(f->tensors().at("scalar"))->data();
  EXPECT_EQ(smalldata->data(), scalar - 288);
  auto q6 = f->tensor_data(dup);
  ASSERT_TRUE(q6.ok()) << q6.error();
  EXPECT_EQ(q6->size(), 210u);
  EXPECT_EQ(q6->data(), scalar + 4);

  // The type counts come from the deduplicated entries: F32=2 (scalar and wrap), and one each of
  // Q4_K and Q6_K. The order between Q4_K and Q6_K is not fixed, so both orders are accepted.
  bool saw_types = false;
  for (const auto& line : logs.lines()) {
    if (line.rfind("info|GGUF tensor types: ", 0) == 0) {
      saw_types = true;
      EXPECT_TRUE(line == "info|GGUF tensor types: F32=2, Q4_K=1, Q6_K=1" ||
                  line == "info|GGUF tensor types: F32=2, Q6_K=1, Q4_K=1")
          << line;
    }
  }
  EXPECT_TRUE(saw_types);
}

// A split model: one F32 tensor of two values per part, each at offset 0 of its own data section.
GgufBytes split_part(std::string_view tensor, float a, float b) {
  // Each part has one F32 tensor at offset 0 of its own 32-byte-aligned data section, so the
  // parts' offsets collide unless they are resolved per part.
  GgufBytes g = GgufBytes::header(1, 0);
  g.tensor(tensor, {2}, 0, 0).pad_to(32);
  return g.put(a).put(b), g;
}

// Opening the first part also reads every other part named by the same -NNNNN-of-NNNNN pattern.
// part is the part's index, with the first part at 0.
TEST(GgufReader, SplitModelOpensFromItsFirstPartWithEveryPartsTensors) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "m-00002-of-00002.gguf", split_part("second", 3.0f, 4.0f).b);
  auto f = open_bytes(dir, split_part("first", 1.0f, 2.0f).b, "m-00001-of-00002.gguf");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->tensor_names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(f->tensors().at("second").part, 1u);
  EXPECT_EQ(f->other_part_paths(), std::vector<std::string>{dir.str("m-00002-of-00002.gguf")});
  EXPECT_EQ(f->dequantize_tensor(f->tensors().at("first")).value(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(f->dequantize_tensor(f->tensors().at("second")).value(), (std::vector<float>{3.0f, 4.0f}));

  // With part 2 removed, opening part 1 fails, and the error names the missing part and its path
  // before the open failure.
  std::filesystem::remove(dir.path() / "m-00002-of-00002.gguf");
  auto missing = GgufFile::open(dir.str("m-00001-of-00002.gguf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("GGUF split part 2 of 2 (" + dir.str("m-00002-of-00002.gguf") +
                                 "): Failed to open GGUF file"),
            std::string::npos)
      << missing.error();
  // A later part alone is an ordinary file.
  testing::write_file(dir.path() / "m-00002-of-00002.gguf", split_part("second", 3.0f, 4.0f).b);
  // Opening part 2 directly does not look for other parts and yields only its own tensor.
  auto later = GgufFile::open(dir.str("m-00002-of-00002.gguf"));
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->tensor_names(), std::vector<std::string>{"second"});
}

TEST(GgufReader, TensorDataOutsideTheFileIsRefused) {
  GgufBytes g = GgufBytes::header(3, 0);
  // The data section has 16 bytes. end covers bytes 8..16, exactly up to the end. past needs
  // 8..20.
  g.tensor("end", {2}, 0, 8);             // exactly the last 8 bytes
  g.tensor("past", {3}, 0, 8);            // one f32 too many
  g.tensor("wild", {1}, 0, ~uint64_t{0});  // offset wraps 64 bits
  g.pad_to(32);
  const uint64_t off = g.b.size();
  g.b.append(16, '\0');
  testing::TempDir dir;
  auto f = open_bytes(dir, g.b);
  ASSERT_TRUE(f.ok()) << f.error();
  const uint64_t size = f->file_size();
  EXPECT_TRUE(f->tensor_data(f->tensors().at("end")).ok());
  auto past = f->dequantize_tensor(f->tensors().at("past"));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), fmt::format("Tensor 'past' data [{}..{}) exceeds file size {}", off + 8, off + 20, size));
  auto wild = f->tensor_data(f->tensors().at("wild"));
  ASSERT_FALSE(wild.ok());
  // The range is printed from 128-bit arithmetic, so the message shows the true end and not a
  // value that wrapped past 2^64.
  const unsigned __int128 start = static_cast<unsigned __int128>(off) + ~uint64_t{0};
  EXPECT_EQ(wild.error(), fmt::format("Tensor 'wild' data [{}..{}) exceeds file size {}", start, start + 4, size));
}

TEST(GgufReader, UndecodedTypeFailsInDequantizeTensor) {
  GgufBytes g = GgufBytes::header(1, 0);
  // Type 10 is Q2_K, per the message below. 256 values make one 84-byte block, so the bounds check
  // passes and only dequantization refuses.
  g.tensor("q2", {256}, 10, 0);
  g.pad_to(32);
  g.b.append(84, '\0');
  testing::TempDir dir;
  auto f = open_bytes(dir, g.b);
  ASSERT_TRUE(f.ok()) << f.error();
  auto r = f->dequantize_tensor(f->tensors().at("q2"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Dequantization not implemented for Q2_K");
}

TEST(GgufReader, CursorReadsStopAtTheEnd) {
  // Exact-size heap buffers, so a read past the end is an ASan report.
  const std::vector<uint8_t> three = {1, 2, 3};
  struct Case {
    const char* error;
    bool (*read)(Reader&);
  };
  const Case cases[] = {
      {"Unexpected EOF reading u32", [](Reader& r) { return r.read_u32().ok(); }},
      {"Unexpected EOF reading i32", [](Reader& r) { return r.read_i32().ok(); }},
      {"Unexpected EOF reading f32", [](Reader& r) { return r.read_f32().ok(); }},
      {"Unexpected EOF reading u64", [](Reader& r) { return r.read_u64().ok(); }},
  };
  for (const Case& c : cases) {
    auto heap = std::make_unique<uint8_t[]>(3);
    std::memcpy(heap.get(), three.data(), 3);
    Reader r(std::span<const uint8_t>(heap.get(), 3));
    EXPECT_FALSE(c.read(r)) << c.error;
    // A failed read must leave the position unchanged, or a caller could not report where the
    // fault happened.
    EXPECT_EQ(r.pos(), 0u) << "a failed read must not move the cursor";
  }
  // The second argument starts the cursor at byte 2. One u8 read returns 3, and the next one hits
  // the end.
  Reader r(std::span<const uint8_t>(three.data(), 3), 2);
  auto b = r.read_u8();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 3);
  auto eof = r.read_u8();
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error(), "Unexpected EOF reading u8");
  EXPECT_EQ(Reader(three).read_u32().error(), "Unexpected EOF reading u32");
  EXPECT_EQ(Reader(three).read_i32().error(), "Unexpected EOF reading i32");
  EXPECT_EQ(Reader(three).read_f32().error(), "Unexpected EOF reading f32");
  EXPECT_EQ(Reader(three).read_u64().error(), "Unexpected EOF reading u64");
}

// Every prefix of a real file either fails cleanly or opens with views that
// stay inside it.
TEST(GgufReader, EveryTruncationOfARealFileFailsCleanly) {
  // The fixture script writes model.gguf with the gguf package. A nonzero exit stops the test.
  testing::TempDir dir;
  ASSERT_EQ(testing::run_fixture_script("gguf_files.py", {"model", dir.str()}), 0);
  const std::string full = testing::read_file(dir.path() / "model.gguf");
  ASSERT_GT(full.size(), 200u);
  size_t opened = 0;
  const auto cut = dir.path() / "cut.gguf";
  testing::write_file(cut, full);
  // len counts down from size - 1 to 0. The same file is truncated in place on each pass.
  for (size_t len = full.size(); len-- > 0;) {
    std::filesystem::resize_file(cut, len);
    auto f = GgufFile::open(cut.string());
    if (!f.ok()) continue;
    ++opened;
    for (const auto& [name, info] : f->tensors()) {
      auto data = f->tensor_data(info);
      if (data.ok()) {
        // A tensor view that opens must end within the truncated length. A refused view must name
        // that length as the file size.
        EXPECT_LE(f->data_offset() + info.offset + data->size(), len) << name;
      } else {
        EXPECT_NE(data.error().find("exceeds file size " + std::to_string(len)), std::string::npos) << data.error();
      }
    }
  }
  // Opening succeeds for some prefixes, because cuts inside the tensor data still leave the header
  // and directory whole.
  EXPECT_GT(opened, 0u);  // cuts inside the data section still open
}

TEST(GgufReader, ReadsAFileWrittenByTheGgufPackage) {
  testing::TempDir dir;
  ASSERT_EQ(testing::run_fixture_script("gguf_files.py", {"model", dir.str()}), 0);
  auto f = GgufFile::open(dir.str("model.gguf"));
  ASSERT_TRUE(f.ok()) << f.error();
  const auto& md = f->metadata();
  // All four kept keys are present, with the value types the package wrote.
  EXPECT_EQ(md.size(), 4u);
  EXPECT_EQ(std::get<std::string>(md.at("general.architecture")), "zelmor-moe");
  EXPECT_EQ(std::get<std::string>(md.at("general.name")), "tiny model");
  EXPECT_EQ(std::get<uint32_t>(md.at("general.file_type")), 15u);
  EXPECT_EQ(std::get<uint32_t>(md.at("general.quantization_version")), 2u);
  EXPECT_EQ(f->data_offset() % 32, 0u);
  EXPECT_EQ(f->tensor_names().size(), 5u);

  const GgufTensorInfo& embd = f->tensors().at("token_embd.weight");
  EXPECT_EQ(embd.dims, (std::vector<uint64_t>{3, 5}));  // innermost first
  EXPECT_EQ(embd.ggml_type, GgmlType::F32);
  auto values = f->dequantize_tensor(embd);
  ASSERT_TRUE(values.ok()) << values.error();
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ((*values)[i], static_cast<float>(i));

  const GgufTensorInfo& gate = f->tensors().at("blk.3.ffn_gate_shexp.weight");
  EXPECT_EQ(gate.ggml_type, GgmlType::F16);
  auto g = f->dequantize_tensor(gate);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, std::vector<float>(32, 0.5f));

  const GgufTensorInfo& exps = f->tensors().at("blk.0.ffn_gate_exps.weight");
  EXPECT_EQ(exps.ggml_type, GgmlType::Q8_0);
  // 64 * 6 = 384 Q8_0 values, which is 12 blocks. The first and last values are checked within the
  // rounding of the 8-bit codes.
  EXPECT_EQ(exps.dims, (std::vector<uint64_t>{64, 6}));
  auto e = f->dequantize_tensor(exps);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_NEAR(e->front(), -1.0f, 0.01f);
  EXPECT_NEAR(e->back(), 1.0f, 0.01f);

  // Layer 3 has gate and up but no down: the gate alone decides.
  auto shared = f->find_shared_expert_tensors(3);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ((*shared)[0], "blk.3.ffn_gate_shexp.weight");
  EXPECT_EQ((*shared)[1], "blk.3.ffn_up_shexp.weight");
  EXPECT_EQ((*shared)[2], "blk.3.ffn_down_shexp.weight");
  EXPECT_FALSE(f->find_shared_expert_tensors(4).has_value());  // up without gate
  EXPECT_FALSE(f->find_shared_expert_tensors(0).has_value());
}

}  // namespace
}  // namespace zelmor
