// Process-wide logging: one spdlog logger per target, one shared stderr sink.
//
// Targets are the module paths of the emitting units. The filter comes from
// ZELMOR_LOG (directives like "warn,zelmor::moe=debug"), the colour style from
// ZELMOR_LOG_STYLE (auto | always | never). Without a filter only errors show.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::log {

enum class Target { Moe, Weights, WeightsMarlin, WeightsSafetensors, Gguf, Numa, Syscheck, Decode, Kernel, Count };

std::string_view target_name(Target t);

// The logger of one target. Safe to call before `install` (records then go
// nowhere until installed, except errors, which use the default filter).
spdlog::logger& get(Target t);

// Installs the stderr sink and applies the filter from the environment.
// Idempotent: the second and later calls do nothing and return false.
bool install();

// Applies a directive list ("info", "warn,zelmor::moe=debug", "zelmor::numa=trace").
// Longest matching target prefix wins; a bare level sets the default.
// Returns the directives it could not use (an unknown level or target), in order.
std::vector<std::string> apply_filter(std::string_view directives);

// Extra sink for tests and diagnostics: receives every record every logger writes.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink();

// Diagnostic tag that marks the load path's tagged records and labels.
inline constexpr std::string_view kDiagTag = "[zelmor-diag] ";

}  // namespace zelmor::log

#define ZLOG(target, level, ...) ::zelmor::log::get(::zelmor::log::Target::target).level(__VA_ARGS__)
