// Startup checks over fake pseudo-file trees: each branch's record, and the
// memory budget arithmetic.
#include "syscheck/system_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.hpp"
#include "test_support.hpp"

namespace zelmor {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The TempDir serves as a fake filesystem root: env.root points at it, so every pseudo-file the
// checks read resolves inside it.
struct FakeSys {
  TempDir dir;
  SysEnv env;
  FakeSys() {
    env.root = dir.str();
    // Defaults to 0, so no "THP disabled" warning appears unless a test changes it.
    env.thp_disabled = [] { return 0; };
    // These default flags log "AVX2 + FMA" without AVX-512, as GovernorThpHugepagesNuma shows.
    env.cpu = {true, true, true, false};
  }
  // The path is appended to the root string as given, so callers pass absolute-looking paths such
  // as "/proc/meminfo"; parent directories are created first.
  void put(const std::string& path, const std::string& text) {
    auto p = std::filesystem::path(dir.str() + path);
    std::filesystem::create_directories(p.parent_path());
    testing::write_file(p, text);
  }
};

TEST(SystemChecks, ParseMeminfoValue) {
  // Leading "+" and whitespace are accepted and the unit is optional; a missing, non-numeric,
  // negative or over-u64 value gives 0.
  struct Case { const char* line; uint64_t want; } cases[] = {
      {"MemTotal:       16384 kB", 16384}, {"MemFree: +42 kB", 42}, {"MemTotal:", 0},
      {"MemTotal: abc kB", 0},           {"", 0},                 {"  X:\t7", 7},
      {"X: 99999999999999999999 kB", 0}, {"X: -5 kB", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meminfo_value(c.line), c.want) << c.line;
}

// No meminfo means no budget line even with a 10 GB model, and the lines come out in the order the
// checks run.
TEST(SystemChecks, EmptyTreeLogsUnreadableLines) {
  FakeSys s;
  s.env.cpu = {false, true, false, false};
  LogCapture cap;
  run_startup_checks(10.0, s.env);
  auto lines = cap.lines();
  const std::vector<std::string> want = {
      "info zelmor::syscheck CPU governor: could not read (may not be available in this environment)",
      "info zelmor::syscheck Transparent hugepages: could not read",
      "info zelmor::syscheck Memory info: could not read /proc/meminfo",
      "info zelmor::syscheck NUMA info: not available",
      "warn zelmor::syscheck CPU features: AVX2=false, FMA=true — both required for INT4 matmul!",
  };
  EXPECT_EQ(lines, want);
}

TEST(SystemChecks, GovernorThpHugepagesNuma) {
  FakeSys s;
  s.put("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "performance\n");
  s.put("/sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n");
  s.put("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", "4\n");
  s.put("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages", "1024\n");
  // Only node0 and node1 count, giving 2 nodes; names without a number after "node", or with one
  // too large, are ignored.
  for (auto n : {"node0", "node1", "possible", "has_cpu", "nodeX", "node99999999999"})
    std::filesystem::create_directories(s.dir.str() + "/sys/devices/system/node/" + n);
  // Returning 1 makes the process-level THP warning appear.
  s.env.thp_disabled = [] { return 1; };
  LogCapture cap;
  run_startup_checks(0.0, s.env);
  EXPECT_TRUE(cap.contains("info zelmor::syscheck CPU governor: performance ✓"));
  EXPECT_TRUE(cap.contains("info zelmor::syscheck Transparent hugepages: enabled ✓"));
  EXPECT_TRUE(cap.contains("warn zelmor::syscheck ⚠ THP disabled for this process"));
  // 4 × 1 GB = 4 GB; 1024 × 2 MB = 2.0 GB.
  EXPECT_TRUE(cap.contains("1GB hugepages: 4 allocated (4 GB) ✓"));
  EXPECT_TRUE(cap.contains("2MB hugepages: 1024 allocated (2.0 GB)"));
  EXPECT_TRUE(cap.contains("NUMA: 2 nodes detected — future: NUMA-aware expert pinning"));
  EXPECT_TRUE(cap.contains("CPU features: AVX2 + FMA ✓ (no AVX-512, using AVX2 kernel)"));
}

TEST(SystemChecks, SecondaryBranches) {
  FakeSys s;
  s.put("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n");
  // The bracketed "[never]" selects the branch that prints the madvise hint line.
  s.put("/sys/kernel/mm/transparent_hugepage/enabled", "always madvise [never]\n");
  s.put("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", "0\n");
  s.put("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages", "0\n");
  std::filesystem::create_directories(s.dir.str() + "/sys/devices/system/node/node0");
  s.env.cpu = {true, true, true, true};
  LogCapture cap;
  run_startup_checks(0.0, s.env);
  EXPECT_TRUE(cap.contains("warn zelmor::syscheck CPU governor is 'powersave' — set to 'performance'"));
  EXPECT_TRUE(cap.contains(
      "Fix: echo madvise | sudo tee /sys/kernel/mm/transparent_hugepage/enabled\n"));
  EXPECT_TRUE(cap.contains("1GB hugepages: none allocated (optional — can improve TLB for large models)"));
  // A zero 2 MB count produces no line at all, unlike the 1 GB count.
  EXPECT_FALSE(cap.contains("2MB hugepages"));
  EXPECT_FALSE(cap.contains("THP disabled for this process"));
  EXPECT_TRUE(cap.contains("NUMA: single node (no NUMA-aware pinning needed)"));
  EXPECT_TRUE(cap.contains("CPU features: AVX2 + FMA + AVX-512 ✓"));

  // Text with no recognized bracketed state is logged raw as an unknown state.
  s.put("/sys/kernel/mm/transparent_hugepage/enabled", "weird\n");
  cap.clear();
  run_startup_checks(0.0, s.env);
  EXPECT_TRUE(cap.contains("Transparent hugepages: unknown state (weird)\n"));
}

TEST(SystemChecks, MemoryBudget) {
  // Available kB ÷ 1048576 gives GB: 125829120 → 120, 146800640 → 140, 94371840 → 90. 20 GB spare
  // on 100 warns while 2 GB on 8 passes.
  struct Case { double model_gb; const char* avail_kb; std::string want; } cases[] = {
      {100, "125829120", "warn zelmor::syscheck Low memory headroom: model needs 100.0 GB, 120.0 GB available (20.0 GB free)."},
      {100, "146800640", "info zelmor::syscheck Memory budget: 100.0 GB for model, 40.0 GB headroom ✓"},
      {100, "94371840", "warn zelmor::syscheck INSUFFICIENT MEMORY: model needs 100.0 GB but only 90.0 GB available."},
      {1, nullptr, "INSUFFICIENT MEMORY: model needs 1.0 GB but only 0.0 GB available."},
      // The low mark scales with the model: a small model with a few GB to spare is fine.
      {0.01, "1048576", "info zelmor::syscheck Memory budget: 0.0 GB for model, 1.0 GB headroom ✓"},
      {8, "10485760", "info zelmor::syscheck Memory budget: 8.0 GB for model, 2.0 GB headroom ✓"},
      {8, "9437184", "warn zelmor::syscheck Low memory headroom: model needs 8.0 GB, 9.0 GB available (1.0 GB free)."},
  };
  for (const auto& c : cases) {
    // A fresh tree per case, so one case's meminfo never leaks into the next.
    FakeSys s;
    // 268435456 kB ÷ 1048576 = 256 GB, matching the total line checked below.
    std::string meminfo = "MemTotal:       268435456 kB\n";
    if (c.avail_kb) meminfo += std::string("MemAvailable:   ") + c.avail_kb + " kB\n";
    s.put("/proc/meminfo", meminfo);
    LogCapture cap;
    run_startup_checks(c.model_gb, s.env);
    EXPECT_TRUE(cap.contains(c.want)) << cap.text();
    EXPECT_TRUE(cap.contains("System memory: 256.0 GB total"));
    cap.clear();
    run_startup_checks(0.0, s.env);  // the host's system_check(): never a budget line
    EXPECT_FALSE(cap.contains("headroom")) << cap.text();
    EXPECT_FALSE(cap.contains("INSUFFICIENT")) << cap.text();
  }
}

TEST(SystemChecks, FindingsAreReturnedAsLogged) {
  FakeSys s;
  s.put("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n");
  LogCapture cap;
  // Returns one finding per logged record, in the same order, as the loop below checks.
  const Findings found = run_startup_checks(0.0, s.env);
  ASSERT_FALSE(found.items.empty());
  EXPECT_EQ(found.items.front().level, FindingLevel::Warn);
  EXPECT_NE(found.items.front().text.find("CPU governor is 'powersave'"), std::string::npos);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), found.items.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(found.items[i].text), std::string::npos);
}

TEST(SystemChecks, MemoryReport) {
  FakeSys s;
  s.put("/proc/self/status", "Name: x\nVmSize:  2097152 kB\nVmRSS:   1048576 kB\n");
  // page_cache is Buffers + Cached: 524288 + 524288 kB = 1.0 GiB; RSS 1048576 kB = 1.0 GiB.
  s.put("/proc/meminfo", "MemTotal: 4194304 kB\nMemAvailable: 3145728 kB\nBuffers: 524288 kB\nCached: 524288 kB\n");
  LogCapture cap;
  log_memory_usage("after layer 3", s.env);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{
      "debug zelmor::syscheck after layer 3: process RSS=1.0 GiB, VSZ=2.0 GiB | system avail=3.0/4.0 GiB, page_cache=1.0 GiB"});
  FakeSys empty;
  cap.clear();
  // An empty tree reports every figure as 0.0 rather than failing.
  log_memory_usage("x", empty.env);
  EXPECT_TRUE(cap.contains("x: process RSS=0.0 GiB, VSZ=0.0 GiB | system avail=0.0/0.0 GiB, page_cache=0.0 GiB"));
  {
    // At "warn" the debug-level report is filtered out.
    LogCapture quiet("warn");
    log_memory_usage("hidden", s.env);
    EXPECT_FALSE(quiet.contains("hidden"));
  }
}

}  // namespace
}  // namespace zelmor
