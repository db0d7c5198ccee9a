#include "platform/spdlog/SpdLogManager.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "platform/posix/vesk_os_posix.h"

namespace vesk::platform {

SpdLogger::SpdLogger(const std::string& name, std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  try {
    spdlog::register_logger(logger);
    registered_ = true;
    logger_ = spdlog::get(name);
  } catch (const spdlog::spdlog_ex&) {
    // spdlog's periodic flush only reaches registered loggers, so this one flushes itself.
    logger->flush_on(spdlog::level::info);
    logger_ = logger;
  }
}

SpdLogger::~SpdLogger() {
  if (logger_ && registered_) spdlog::drop(logger_->name());
}

void SpdLogger::log(vesk::rt::LogLevel level, const char* func, int line, const char* fmt, ...) {
  if (!logger_) return;
  char message[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  if (n < 0) message[0] = '\0';
  spdlog::level::level_enum spd_level;
  switch (static_cast<unsigned>(level)) {
    case 0:
      spd_level = spdlog::level::trace;
      break;
    case 1:
      spd_level = spdlog::level::debug;
      break;
    case 3:
      spd_level = spdlog::level::warn;
      break;
    case 4:
      spd_level = spdlog::level::err;
      break;
    default:
      spd_level = spdlog::level::info;
      break;
  }
  logger_->log(spd_level, "{}:{} - {}", func != nullptr ? func : "", line,
               static_cast<const char*>(message));
}

SpdLogManager::SpdLogManager(const std::string& log_file_path, bool flag, const std::string& name)
    : flag_(flag) {
  spdlog::flush_every(std::chrono::seconds(1));
  spdlog::flush_on(spdlog::level::info);
  log_file_path_ = log_file_path.empty() ? "/var/log/" + name + ".log" : log_file_path;
  spdlog::file_event_handlers handlers;
  // Same mode as the daemon's own log: not readable by other users.
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    fchmod(fileno(file), kLogFileMode);
  };
  auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      log_file_path_, kMaxFileBytes, kMaxFiles, false, handlers);
  file_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kFilePattern, spdlog::pattern_time_type::utc, "\n"));
  auto console_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  console_sink->set_pattern("%v");
  file_sink_ = file_sink;
  console_sink_ = console_sink;
  (void)flag_;
}

SpdLogManager::~SpdLogManager() = default;

void SpdLogManager::setConsole(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  console_ = on;
}

std::shared_ptr<vesk::rt::ILogger> SpdLogManager::getLogger(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_sink_ || !console_sink_) return nullptr;
  std::string key(name);
  auto it = loggers_.find(key);
  if (it != loggers_.end()) return it->second;
  std::vector<spdlog::sink_ptr> sinks{file_sink_};
  if (console_) sinks.push_back(console_sink_);
  auto logger = std::make_shared<SpdLogger>(key, std::move(sinks));
  loggers_.emplace(key, logger);
  return logger;
}

}  // namespace vesk::platform
