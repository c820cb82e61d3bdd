// The startup checks and the memory report.
#include "syscheck/system_checks.hpp"

#include <sys/prctl.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/text_parse.hpp"

namespace zelmor {
namespace {

// These paths are joined to SysEnv::root by read() and check_numa, so tests can point them at a
// fake tree.
constexpr std::string_view kGovernor = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
constexpr std::string_view kThp = "/sys/kernel/mm/transparent_hugepage/enabled";
constexpr std::string_view kHuge1G = "/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages";
constexpr std::string_view kHuge2M = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
constexpr std::string_view kMeminfo = "/proc/meminfo";
constexpr std::string_view kStatus = "/proc/self/status";
constexpr std::string_view kNodes = "/sys/devices/system/node";

// Value of the first line starting with `key` (e.g. "MemTotal:"), 0 when absent.
uint64_t find_value(std::string_view text, std::string_view key) {
  // Matching is by prefix at the start of each line, so "Cached:" does not pick up "SwapCached:";
  // the value comes from parse_meminfo_value, and empty text gives 0.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.substr(0, key.size()) == key) return parse_meminfo_value(line);
  }
  return 0;
}

// Headroom below this share of the model's size is called low: caches,
// activations and the page cache grow with the model.
constexpr double kLowHeadroomShare = 0.25;

// Divides by 1024 twice, e.g. 16777216 kB gives 16.0 GiB.
constexpr double kib_to_gib(uint64_t kib) { return static_cast<double>(kib) / 1024.0 / 1024.0; }

void check_governor(const SysEnv& env, Findings& out) {
  auto gov = env.read(kGovernor);
  if (!gov) {
    out.add(FindingLevel::Info, fmt::format("CPU governor: could not read (may not be available in this environment)"));
  } else if (trim_ws(*gov) == "performance") {
    out.add(FindingLevel::Info, fmt::format("CPU governor: performance ✓"));
  } else {
    out.add(FindingLevel::Warn, fmt::format("CPU governor is '{}' — set to 'performance' for best throughput: sudo cpupower frequency-set -g performance",
         trim_ws(*gov)));
  }
}

void check_thp(const SysEnv& env, Findings& out) {
  auto thp = env.read(kThp);
  if (!thp) {
    out.add(FindingLevel::Info, fmt::format("Transparent hugepages: could not read"));
  } else if (thp->find("[never]") != std::string::npos) {
    out.add(FindingLevel::Warn, fmt::format("⚠ Transparent hugepages DISABLED system-wide — expect 15-20% slower decode! Model weights span 20+ GB "
         "across millions of 4K pages, causing constant TLB misses. Fix: echo madvise | sudo tee {}",
         kThp));
  } else if (thp->find("[always]") != std::string::npos || thp->find("[madvise]") != std::string::npos) {
    out.add(FindingLevel::Info, fmt::format("Transparent hugepages: enabled ✓"));
  } else {
    out.add(FindingLevel::Info, fmt::format("Transparent hugepages: unknown state ({})", trim_ws(*thp)));
  }
  // thp_disabled is an optional callback: an unset one skips this check, and only a return of
  // exactly 1 warns, so prctl's -1 on error stays silent.
  if (env.thp_disabled && env.thp_disabled() == 1) {
    out.add(FindingLevel::Warn, fmt::format("⚠ THP disabled for this process (PR_SET_THP_DISABLE=1, often inherited from tmux). ZelmorEngine::new() "
         "will re-enable it automatically, but if you see this warning from a standalone script, call "
         "zelmor.system_check() after creating the engine."));
  }
}

void check_hugepages(const SysEnv& env, Findings& out) {
  // A missing 1 GB pool file adds no finding; a present file with zero or unparsable content is
  // reported as none allocated.
  if (auto text = env.read(kHuge1G)) {
    auto n = parse_unsigned(trim_ws(*text));
    if (n && *n > 0) {
      // Each 1 GB page is one GB, so the same count fills both places.
      out.add(FindingLevel::Info, fmt::format("1GB hugepages: {} allocated ({} GB) ✓", *n, *n));
    } else {
      out.add(FindingLevel::Info, fmt::format("1GB hugepages: none allocated (optional — can improve TLB for large models)"));
    }
  }
  if (auto text = env.read(kHuge2M)) {
    auto n = parse_unsigned(trim_ws(*text));
    // 2 MB pages are reported only when some are allocated; n pages give n*2/1024 GB, e.g. 1024
    // pages print 2.0 GB.
    if (n && *n > 0) out.add(FindingLevel::Info, fmt::format("2MB hugepages: {} allocated ({:.1f} GB)", *n, static_cast<double>(*n) * 2 / 1024));
  }
}

void check_memory(double model_gb, const SysEnv& env, Findings& out) {
  auto meminfo = env.read(kMeminfo);
  if (!meminfo) {
    out.add(FindingLevel::Info, fmt::format("Memory info: could not read /proc/meminfo"));
    return;
  }
  // A missing key reads as 0, so without a MemAvailable line the available figure is 0 GB and any
  // positive model size warns as insufficient.
  const double total = kib_to_gib(find_value(*meminfo, "MemTotal:"));
  const double avail = kib_to_gib(find_value(*meminfo, "MemAvailable:"));
  out.add(FindingLevel::Info, fmt::format("System memory: {:.1f} GB total, {:.1f} GB available", total, avail));
  // Written as a negated comparison so that zero, negative and NaN sizes all skip the budget
  // checks.
  if (!(model_gb > 0)) return;
  const double headroom = avail - model_gb;
  if (headroom < 0) {
    out.add(FindingLevel::Warn, fmt::format("INSUFFICIENT MEMORY: model needs {:.1f} GB but only {:.1f} GB available. System may OOM or swap heavily.",
         model_gb, avail));
  } else if (headroom < kLowHeadroomShare * model_gb) {
    out.add(FindingLevel::Warn, fmt::format("Low memory headroom: model needs {:.1f} GB, {:.1f} GB available ({:.1f} GB free). Consider closing other "
         "applications.",
         model_gb, avail, headroom));
  } else {
    out.add(FindingLevel::Info, fmt::format("Memory budget: {:.1f} GB for model, {:.1f} GB headroom ✓", model_gb, headroom));
  }
}

void check_numa(const SysEnv& env, Findings& out) {
  namespace fs = std::filesystem;
  // Plain string concatenation: root is prepended as is, so an empty root checks the real sysfs
  // directory.
  const fs::path dir = env.root + std::string(kNodes);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    out.add(FindingLevel::Info, fmt::format("NUMA info: not available"));
    return;
  }
  size_t count = 0;
  // Iteration stops quietly on the first directory error, keeping the count gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Counts entries named "node" followed by a number parse_unsigned accepts, e.g. node0 and
    // node12 but not node or nodeX.
    if (name.size() > 4 && name.compare(0, 4, "node") == 0 && parse_unsigned(std::string_view(name).substr(4), UINT32_MAX)) {
      ++count;
    }
  }
  // A count of zero, when no entry matches, is reported the same as one node.
  if (count > 1) {
    out.add(FindingLevel::Info, fmt::format("NUMA: {} nodes detected — future: NUMA-aware expert pinning", count));
  } else {
    out.add(FindingLevel::Info, fmt::format("NUMA: single node (no NUMA-aware pinning needed)"));
  }
}

void check_cpu(const SysEnv& env, Findings& out) {
  const auto& f = env.cpu;
  // AVX-512 alone is not enough: without both AVX2 and FMA the warning is issued regardless.
  if (f.avx2 && f.fma && f.avx512f) {
    out.add(FindingLevel::Info, fmt::format("CPU features: AVX2 + FMA + AVX-512 ✓"));
  } else if (f.avx2 && f.fma) {
    out.add(FindingLevel::Info, fmt::format("CPU features: AVX2 + FMA ✓ (no AVX-512, using AVX2 kernel)"));
  } else {
    out.add(FindingLevel::Warn, fmt::format("CPU features: AVX2={}, FMA={} — both required for INT4 matmul!", f.avx2, f.fma));
  }
}

}  // namespace

SysEnv SysEnv::real() {
  SysEnv env;
  // prctl is called each time check_thp invokes the callback, so it reports the setting current at
  // check time.
  env.thp_disabled = [] { return prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0); };
  env.cpu = cpu_features();
  return env;
}

// A file that will not open gives nothing, and a read error part-way also gives nothing instead of
// partial text.
std::optional<std::string> SysEnv::read(std::string_view path) const {
  std::ifstream f(root + std::string(path), std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// Skips leading space, discards the first token (the key), then parses the second, e.g. "MemTotal:
// 16384 kB" gives 16384; a missing or non-numeric value gives 0.
uint64_t parse_meminfo_value(std::string_view line) {
  size_t i = 0;
  auto skip_ws = [&] { while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i; };
  auto token = [&] {
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return line.substr(b, i - b);
  };
  skip_ws();
  token();
  skip_ws();
  std::string_view value = token();
  return parse_unsigned(value).value_or(0);
}

// Findings are appended in this fixed order, so their entries appear as governor, THP, hugepages,
// memory, NUMA, then CPU.
Findings startup_findings(double model_gb, const SysEnv& env) {
  Findings out;
  check_governor(env, out);
  check_thp(env, out);
  check_hugepages(env, out);
  check_memory(model_gb, env, out);
  check_numa(env, out);
  check_cpu(env, out);
  return out;
}

Findings run_startup_checks(double model_gb, const SysEnv& env) {
  Findings found = startup_findings(model_gb, env);
  // Only Warn findings log at warn level; every other level logs as info, and the findings are
  // returned unchanged.
  for (const Finding& f : found.items) {
    if (f.level == FindingLevel::Warn)
      ZLOG(Syscheck, warn, "{}", f.text);
    else
      ZLOG(Syscheck, info, "{}", f.text);
  }
  return found;
}

void log_memory_usage(std::string_view label, const SysEnv& env) {
  // Unreadable files become empty text, so each missing value logs as 0.0 instead of failing.
  auto status = env.read(kStatus).value_or("");
  auto meminfo = env.read(kMeminfo).value_or("");
  const uint64_t rss = find_value(status, "VmRSS:");
  const uint64_t vsz = find_value(status, "VmSize:");
  const uint64_t total = find_value(meminfo, "MemTotal:");
  const uint64_t avail = find_value(meminfo, "MemAvailable:");
  // Page cache is taken as Buffers plus Cached, both in kB like the other values.
  const uint64_t cache = find_value(meminfo, "Buffers:") + find_value(meminfo, "Cached:");
  ZLOG(Syscheck, debug, "{}: process RSS={:.1f} GiB, VSZ={:.1f} GiB | system avail={:.1f}/{:.1f} GiB, page_cache={:.1f} GiB",
       label, kib_to_gib(rss), kib_to_gib(vsz), kib_to_gib(avail), kib_to_gib(total), kib_to_gib(cache));
}

}  // namespace zelmor
