// spdlog-backed loggers: one rotating file per manager (1 MiB, 8 files) plus standard output.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ILogger.h"

namespace vesk::platform {

class SpdLogger : public vesk::rt::ILogger {
 public:
  SpdLogger(const std::string& name, std::vector<spdlog::sink_ptr> sinks);
  ~SpdLogger() override;
  SpdLogger(const SpdLogger&) = delete;
  SpdLogger& operator=(const SpdLogger&) = delete;

  void log(vesk::rt::LogLevel level, const char* func, int line, const char* fmt, ...) override
      __attribute__((format(printf, 5, 6)));

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // False when spdlog's registry already held this name (another manager's logger): this
  // logger then writes to its own sinks unregistered and must not drop the other's entry.
  bool registered_ = false;
};

class SpdLogManager : public vesk::rt::ILogManager {
 public:
  static constexpr size_t kMaxFileBytes = 1048576;
  static constexpr size_t kMaxFiles = 8;
  static constexpr const char* kFilePattern = "[%x %X.%e] [%^%L%$] [%-10!n] [%P] [%t] %v";

  // Throws spdlog's exception when the log file cannot be opened.
  SpdLogManager(const std::string& log_file_path, bool flag, const std::string& name);
  ~SpdLogManager() override;

  std::shared_ptr<vesk::rt::ILogger> getLogger(const char* name) override;
  // Whether loggers created from now on also write to standard output (on after construction).
  void setConsole(bool on);

  const std::string& logFilePath() const { return log_file_path_; }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SpdLogger>> loggers_;  // guarded by mutex_
  spdlog::sink_ptr file_sink_;
  spdlog::sink_ptr console_sink_;
  bool flag_;
  bool console_ = true;  // guarded by mutex_
  std::string log_file_path_;
};

}  // namespace vesk::platform
