// Captures log records for a test: "LEVEL target message" lines, with the
// filter opened to trace while the capture lives.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace zelmor::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& filter = "trace") {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %n %v");
    log::shared_sink()->add_sink(sink_);
    log::apply_filter(filter);
  }
  ~LogCapture() {
    log::shared_sink()->remove_sink(sink_);
    log::apply_filter("");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records as "level target message", with the level named as the filter names it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("warning ", 0) == 0) l = "warn " + l.substr(8);
      out.push_back(l);
    }
    return out;
  }
  std::string text() const {
    std::string t;
    for (const auto& l : lines()) t += l + "\n";
    return t;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  void clear() { out_.str(""); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zelmor::testing
