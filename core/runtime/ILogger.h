// The logger interface of the class-based components: they get a logger from outside, so one
// component can log into the daemon's log or into a file of its own.
#pragma once

#include <memory>

namespace vesk::rt {

enum class LogLevel : int { Verbose = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void log(LogLevel level, const char* func, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6))) = 0;
};

class ILogManager {
 public:
  virtual ~ILogManager() = default;
  // An empty pointer when the manager cannot provide a logger.
  virtual std::shared_ptr<ILogger> getLogger(const char* name) = 0;
};

}  // namespace vesk::rt

#define RT_LOG(logger, level, ...) (logger).log((level), __func__, __LINE__, __VA_ARGS__)
