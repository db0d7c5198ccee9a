// A logger for tests of class-based code: keeps every formatted line with its level and
// function; safe to log into from several threads.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ILogger.h"

namespace vesk::test {

class RecordingLogger : public rt::ILogger {
 public:
  struct Line {
    rt::LogLevel level;
    std::string func;
    std::string text;
  };

  void log(rt::LogLevel level, const char* func, int /*line*/, const char* fmt, ...) override
      __attribute__((format(printf, 5, 6))) {
    va_list ap;
    va_start(ap, fmt);
    record(level, func, fmt, ap);
    va_end(ap);
  }
  void record(rt::LogLevel level, const char* func, const char* fmt, va_list ap)
      __attribute__((format(printf, 4, 0))) {
    char text[8192];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, func != nullptr ? func : "", text});
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  std::optional<Line> find(const std::string& text) const {
    for (const auto& line : lines()) {
      if (line.text.find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// For a component that owns its logger: it gets a forwarder, the test keeps the lines.
inline std::unique_ptr<rt::ILogger> forward_to(std::shared_ptr<RecordingLogger> target) {
  class Forwarder final : public rt::ILogger {
   public:
    explicit Forwarder(std::shared_ptr<RecordingLogger> target) : target_(std::move(target)) {}
    void log(rt::LogLevel level, const char* func, int /*line*/, const char* fmt, ...) override
        __attribute__((format(printf, 5, 6))) {
      va_list ap;
      va_start(ap, fmt);
      target_->record(level, func, fmt, ap);
      va_end(ap);
    }

   private:
    std::shared_ptr<RecordingLogger> target_;
  };
  return std::make_unique<Forwarder>(std::move(target));
}

}  // namespace vesk::test
