// A logger for tests of class-based code: keeps every formatted line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ILogger.h"

namespace vesk::test {

// Held by shared pointer, so a test can still read the lines after the code under test has
// destroyed its logger. There is no lock: do not read while another thread logs.
struct LoggedLines {
  std::vector<std::pair<vesk::rt::LogLevel, std::string>> lines;
  bool contains(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    // The comparison adds 0 or 1, so a line holding the text twice counts once.
    for (const auto& line : lines) n += line.second.find(text) != std::string::npos;
    return n;
  }
};

class RecordingLogger final : public vesk::rt::ILogger {
 public:
  explicit RecordingLogger(std::shared_ptr<LoggedLines> sink) : sink_(std::move(sink)) {}
  // The hidden this argument counts as the first, which makes fmt the fifth and the variable
  // arguments the sixth.
  void log(vesk::rt::LogLevel level, const char*, int, const char* fmt, ...) override
      __attribute__((format(printf, 5, 6))) {
    // Longer lines are cut to 2047 characters.
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    sink_->lines.emplace_back(level, text);
  }

 private:
  std::shared_ptr<LoggedLines> sink_;
};

}  // namespace vesk::test
