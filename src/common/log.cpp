// Logger set-up. The loggers exist from first use; `install` connects stderr
// and applies the environment filter once per process.
#include "common/log.hpp"

#include <fmt/ranges.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace zelmor::log {
namespace {

// Indexed by Target's value, so the order must match the enum. The size comes from Target::Count,
// and target_name and get use .at, which throws for an index at or past Count.
constexpr std::array<std::string_view, static_cast<size_t>(Target::Count)> kNames = {
    "zelmor::moe",  "zelmor::weights", "zelmor::weights::marlin", "zelmor::weights::safetensors_io",
    "zelmor::gguf", "zelmor::numa",    "zelmor::syscheck",        "zelmor::decode",
    "zelmor::kernel",
};

// Lower-case level names as records show them.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Writes the level name for the custom '*' pattern flag. Critical records show as ERROR, like
  // err records, and any other level shows as OFF.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view s;
    switch (msg.level) {
      case spdlog::level::trace: s = "TRACE"; break;
      case spdlog::level::debug: s = "DEBUG"; break;
      case spdlog::level::info: s = "INFO"; break;
      case spdlog::level::warn: s = "WARN"; break;
      case spdlog::level::err: s = "ERROR"; break;
      case spdlog::level::critical: s = "ERROR"; break;
      default: s = "OFF"; break;
    }
    dest.append(s.data(), s.data() + s.size());
  }
  // spdlog copies custom flags through clone. The formatter holds no state, so a fresh instance
  // serves.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Built once, on first use, by registry(). Every logger writes to the one dist sink, so a sink
// added later, such as the stderr sink from install, reaches every target. Level err stays in
// force until apply_filter runs.
struct Registry {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::array<std::shared_ptr<spdlog::logger>, kNames.size()> loggers;
  std::once_flag installed;

  Registry() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      loggers[i] = std::make_shared<spdlog::logger>(std::string(kNames[i]), sink);
      loggers[i]->set_level(spdlog::level::err);
      // Records are rare and loads are long: show them as they happen.
      loggers[i]->flush_on(spdlog::level::trace);
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

// Matching ignores case, so "WARN" and "Warning" both give warn. "warning" and "err" are accepted
// as aliases. Anything else, "critical" included, gives nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "error" || l == "err") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches whole path segments only. "zelmor::weights" matches itself and "zelmor::weights::marlin"
// (the next two characters are "::"), but not "zelmor::weightsx". "zelmor" matches every target.
// The comparison is case-sensitive.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

bool known_target(std::string_view prefix) {
  for (std::string_view name : kNames) {
    if (target_matches(name, prefix)) return true;
  }
  return false;
}

}  // namespace

std::string_view target_name(Target t) { return kNames.at(static_cast<size_t>(t)); }

spdlog::logger& get(Target t) { return *registry().loggers.at(static_cast<size_t>(t)); }

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() { return registry().sink; }

std::vector<std::string> apply_filter(std::string_view directives) {
  spdlog::level::level_enum def = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> per_target;
  std::vector<std::string> unused;
  size_t pos = 0;
  // The loop runs while pos <= size, so the piece after the last comma (or the whole string when
  // there is no comma) is read. An empty string or a trailing comma gives an empty piece, which is
  // skipped.
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view d = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto lv = parse_level(d)) {
        def = *lv;
      } else if (known_target(d)) {
        // A bare target name enables everything for it, as env-filter users expect.
        per_target.emplace_back(std::string(d), spdlog::level::trace);
      } else {
        unused.emplace_back(d);
      }
    } else if (auto lv = parse_level(trim(d.substr(eq + 1))); lv && known_target(trim(d.substr(0, eq)))) {
      per_target.emplace_back(std::string(trim(d.substr(0, eq))), *lv);
    } else {
      unused.emplace_back(d);
    }
  }
  auto& reg = registry();
  // Each logger takes the level of its longest matching prefix, with ties going to the later
  // directive, or else the default. Example,
  // "warn,zelmor::weights=info,zelmor::weights::marlin=debug": marlin gets debug, weights and
  // safetensors_io get info, and the rest get warn. Loggers no directive names are reset too.
  for (size_t i = 0; i < kNames.size(); ++i) {
    auto level = def;
    size_t best = 0;
    bool found = false;
    for (const auto& [prefix, lv] : per_target) {
      if (target_matches(kNames[i], prefix) && (!found || prefix.size() >= best)) {
        best = prefix.size();
        level = lv;
        found = true;
      }
    }
    reg.loggers[i]->set_level(level);
  }
  return unused;
}

// call_once adds the stderr sink and reads the environment on the first call only. did is set
// inside the lambda, so every other caller returns false.
bool install() {
  bool did = false;
  auto& reg = registry();
  std::call_once(reg.installed, [&] {
    did = true;
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (const char* style = std::getenv("ZELMOR_LOG_STYLE")) {
      std::string_view s = style;
      if (s == "always") mode = spdlog::color_mode::always;
      if (s == "never") mode = spdlog::color_mode::never;
    }
    auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
    // Times are UTC with millisecond precision. %^ and %$ bound the coloured span around the level
    // name that the '*' flag writes.
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n] %v");
    err->set_formatter(std::move(formatter));
    reg.sink->add_sink(err);
    const char* filter = std::getenv("ZELMOR_LOG");
    const auto unused = apply_filter(filter ? filter : "");
    if (!unused.empty()) {
      // Said whatever the filter: a typo must not silently hide the records that were asked for.
      spdlog::logger said("zelmor", reg.sink);
      said.set_level(spdlog::level::warn);
      said.warn("ZELMOR_LOG: ignoring '{}' (expected a level trace|debug|info|warn|error|off, optionally as "
                "target=level with a target such as zelmor::moe)",
                fmt::join(unused, "', '"));
      said.flush();
    }
  });
  return did;
}

}  // namespace zelmor::log
