// Startup checks (governor, huge pages, memory budget, NUMA, CPU features) and
// the labelled memory report. They only log; nothing here changes the machine
// or fails a load.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cpu_features.hpp"

namespace zelmor {

// Where the checks look. Tests point `root` at a fake tree and replace the
// process THP query and the CPU features.
struct SysEnv {
  std::string root;                   // prefix of every pseudo-file path; "" is the real system
  std::function<int()> thp_disabled;  // prctl(PR_GET_THP_DISABLE)
  CpuFeatures cpu;

  static SysEnv real();
  std::optional<std::string> read(std::string_view path) const;
};

enum class FindingLevel { Info, Warn };

struct Finding {
  FindingLevel level;
  std::string text;
};

struct Findings {
  std::vector<Finding> items;
  void add(FindingLevel level, std::string text) { items.push_back({level, std::move(text)}); }
};

// What every check finds, in order; model_gb 0 skips the memory budget lines.
Findings startup_findings(double model_gb, const SysEnv& env = SysEnv::real());

// The same findings, each logged at its level; returned for the host.
Findings run_startup_checks(double model_gb, const SysEnv& env = SysEnv::real());

// One info record: process RSS/VSZ and system memory under `label`.
void log_memory_usage(std::string_view label, const SysEnv& env = SysEnv::real());

// Second whitespace token of a "Key: value kB" line as u64 ('+' allowed), else 0.
uint64_t parse_meminfo_value(std::string_view line);

}  // namespace zelmor
