// Shared entry of the benchmark binaries: runs the registered benchmarks with
// the usual flags and ends with a summary of each benchmark's median
// bandwidth and its ratio to stream_read with the same thread count (a
// benchmark's thread count is the "threads:N" part of its name, 1 if none).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/stream_read.hpp"

namespace zelmor::bench {


// Console output as usual, plus the bytes/s of every iteration run by name.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.str();
      const std::string suffix = "/real_time";
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
      }
      if (!rates_.count(name)) order_.push_back(name);
      rates_[name].push_back(static_cast<double>(it->second));
      auto c = r.counters.find("cores");
      if (c != r.counters.end()) cores_[name].push_back(static_cast<double>(c->second));
    }
  }

  void print_summary() const {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const size_t m = v.size() / 2;
      return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
    };
    std::map<std::string, double> stream;
    for (const char* t : {"threads:1", "threads:2"}) {
      auto it = rates_.find(std::string("stream_read/") + t);
      if (it != rates_.end()) stream[t] = median(it->second);
    }
    std::printf("\n%-72s %10s %9s %6s\n", "benchmark (median over repetitions)", "GB/s", "vs stream", "cores");
    for (const std::string& name : order_) {
      const double rate = median(rates_.at(name));
      const size_t p = name.rfind("threads:");
      const std::string threads =
          p == std::string::npos ? "threads:1" : name.substr(p, name.find('/', p) == std::string::npos ? std::string::npos : name.find('/', p) - p);
      auto s = stream.find(threads);
      auto c = cores_.find(name);
      const double cores = c == cores_.end() ? 0.0 : median(c->second);
      if (s != stream.end() && s->second > 0) {
        std::printf("%-72s %10.2f %8.1f%% %6.2f\n", name.c_str(), rate / 1e9, 100.0 * rate / s->second, cores);
      } else {
        std::printf("%-72s %10.2f %9s %6.2f\n", name.c_str(), rate / 1e9, "-", cores);
      }
    }
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, std::vector<double>> cores_;  // cores the run actually got
  std::vector<std::string> order_;
};


// Counts what a filter selects without running or printing anything: a
// reporter that declines the context makes the library stop after matching.
class MatchCounter : public benchmark::BenchmarkReporter {
 public:
  MatchCounter() {
    SetOutputStream(&sink_);
    SetErrorStream(&sink_);
  }
  bool ReportContext(const Context&) override { return false; }
  void ReportRuns(const std::vector<Run>&) override {}

 private:
  std::ostringstream sink_;
};

// Runs everything registered (call register_stream_read() first to have the
// yardstick run before the benchmarks compared with it), prints the summary.
// A --benchmark_filter keeps the yardstick, so the ratio column stays filled;
// a filter that selects nothing in this binary is a quiet no-op, since one
// filter is handed to every binary of the suite.
inline int run_with_summary(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string filter = benchmark::GetBenchmarkFilter();
  // A negative filter ("-name") already keeps everything it does not name.
  if (!filter.empty() && filter != "all" && filter != "." && filter[0] != '-') {
    MatchCounter probe;
    if (benchmark::RunSpecifiedBenchmarks(&probe, filter) == 0) {
      std::printf("(no benchmark here matches --benchmark_filter=%s)\n", filter.c_str());
      benchmark::Shutdown();
      return 0;
    }
    benchmark::SetBenchmarkFilter("(" + filter + ")|^stream_read/");
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zelmor::bench
