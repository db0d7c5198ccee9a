// The loggers "main", "prob", "comm" and "hrdw" for a test, over a sink that keeps every line;
// dropped again when the test ends, so a test without them sees no logger at all.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DemLog.h"

namespace vesk::dem::test {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
  };

  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose text is exactly `text` (on any logger, at any level).
  std::vector<Line> find(std::string_view text) {
    std::vector<Line> found;
    for (Line& line : lines()) {
      if (line.text == text) found.push_back(std::move(line));
    }
    return found;
  }
  size_t count(std::string_view text) { return find(text).size(); }
  // Every text so far, one line each (for a test's failure message).
  std::string text() {
    std::string all;
    for (const Line& line : lines()) all.append(line.text).append("\n");
    return all;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(Line{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;  // guarded by the base's mutex_
};

class DemLogs {
 public:
  DemLogs() : sink_(std::make_shared<RecordingSink>()) {
    for (std::string_view name : kNames) {
      spdlog::drop(std::string(name));
      auto logger = std::make_shared<spdlog::logger>(std::string(name), sink_);
      logger->set_level(spdlog::level::trace);
      spdlog::register_logger(logger);
    }
  }
  ~DemLogs() {
    for (std::string_view name : kNames) spdlog::drop(std::string(name));
  }
  DemLogs(const DemLogs&) = delete;
  DemLogs& operator=(const DemLogs&) = delete;

  RecordingSink& sink() { return *sink_; }

 private:
  static constexpr std::string_view kNames[] = {kMainLogger, kProbeLogger, kCommLogger,
                                                kHardwareLogger};
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace vesk::dem::test
