// Shared test helpers: a scratch directory that removes itself, and a runner
// for the Python fixture writers under tests/fixtures/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zelmor::testing {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("zelmor-test-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& name = "") const { return name.empty() ? path_.string() : (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs `tests/fixtures/<script>` with the build's Python and the given
// arguments; returns the exit status (0 on success).
inline int run_fixture_script(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = std::string("'") + ZELMOR_TEST_PYTHON + "' '" + ZELMOR_SOURCE_DIR + "/tests/fixtures/" + script + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  return std::system(cmd.c_str());
}

// Readable parameters for value-parameterized tests. A case record gets a
// `describe(const Case&)` built with `fields` ("k30_gs10") and a `PrintTo`
// from ZELMOR_PRINT_AS_DESCRIBED; `ParamName` makes the same text the test's
// name, so neither gtest nor ctest shows the record as raw bytes.
inline std::string fields(std::initializer_list<std::pair<const char*, size_t>> named) {
  std::string out;
  for (const auto& [name, value] : named) {
    if (!out.empty()) out += '_';
    out += name + std::to_string(value);
  }
  return out;
}

struct ParamName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return describe(info.param);  // found by argument-dependent lookup beside the record
  }
};

}  // namespace zelmor::testing

#define ZELMOR_PRINT_AS_DESCRIBED(Type) \
  [[maybe_unused]] inline void PrintTo(const Type& v, std::ostream* os) { *os << describe(v); }
#define ZELMOR_PRINT_BY_NAME(Type) \
  [[maybe_unused]] inline void PrintTo(const Type& v, std::ostream* os) { *os << v.name; }
