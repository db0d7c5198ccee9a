// How every part of the monitoring daemon logs. The daemon keeps two logs:
// - the module's own, named spdlog loggers looked up by name for every message. The module's
//   logger set-up registers "main" (framework, module, HTTP exchanges), "prob" (probes, probe
//   manager), "comm" (configuration, reports, their exchanges with the API) and "hrdw" (hardware
//   metrics) before anything logs; a message to a logger that is not registered, or below its
//   level, is dropped.
// - the daemon's, written by the start-up, the application host and the application through the
//   rt::ILogger the log manager handed them (the IPC manager writes there through its own).
// DEM_LOG takes either: a logger name, or the ILogger (an empty one drops the line). Logging
// never changes the outcome of an operation: whatever a logging call throws is swallowed here.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ILogger.h"

namespace vesk::dem {

inline constexpr std::string_view kMainLogger = "main";
inline constexpr std::string_view kProbeLogger = "prob";
inline constexpr std::string_view kCommLogger = "comm";
inline constexpr std::string_view kHardwareLogger = "hrdw";

template <typename... Args>
void demLog(std::string_view logger, spdlog::source_loc where, spdlog::level::level_enum level,
            fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    const std::shared_ptr<spdlog::logger> target = spdlog::get(std::string(logger));
    if (!target) return;
    target->log(where, level, format, std::forward<Args>(args)...);
  } catch (...) {  // a log line is never worth an operation
  }
}

// The daemon's log writes the function's name and the line before the message; the level by its
// spdlog name maps onto the logger's own (trace is the logger's verbose).
constexpr rt::LogLevel daemonLogLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return rt::LogLevel::Verbose;
    case spdlog::level::debug:
      return rt::LogLevel::Debug;
    case spdlog::level::warn:
      return rt::LogLevel::Warning;
    case spdlog::level::err:
    case spdlog::level::critical:
      return rt::LogLevel::Error;
    default:
      return rt::LogLevel::Info;
  }
}

template <typename... Args>
void demLog(rt::ILogger* logger, spdlog::source_loc where, spdlog::level::level_enum level,
            fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (logger == nullptr) return;
  try {
    // Formatted here, handed over as the one argument of "%s": a "%" in the text stays text.
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    logger->log(daemonLogLevel(level), where.funcname, where.line, "%s", text.c_str());
  } catch (...) {  // a log line is never worth an operation
  }
}

template <typename... Args>
void demLog(const std::shared_ptr<rt::ILogger>& logger, spdlog::source_loc where,
            spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args&&... args) noexcept {
  demLog(logger.get(), where, level, format, std::forward<Args>(args)...);
}

// Whether the logger of that name would write a line at that level: for texts that cost to
// build (a whole record's dump), built only then.
inline bool demLogEnabled(std::string_view logger, spdlog::level::level_enum level) noexcept {
  try {
    const std::shared_ptr<spdlog::logger> target = spdlog::get(std::string(logger));
    return target && target->should_log(level);
  } catch (...) {
    return false;
  }
}

}  // namespace vesk::dem

// DEM_LOG(vesk::dem::kMainLogger, info, "Task {} cancelled", name): the level by spdlog's name.
#define DEM_LOG(logger, lvl, ...) DEM_LOG_IN(SPDLOG_FUNCTION, logger, lvl, __VA_ARGS__)
// In the name of another function: the daemon's log names the operation a line belongs to, which
// is not always the function that writes it (a lambda's is "operator()").
#define DEM_LOG_IN(function, logger, lvl, ...)                                        \
  ::vesk::dem::demLog((logger), ::spdlog::source_loc{__FILE__, __LINE__, (function)}, \
                      ::spdlog::level::lvl, __VA_ARGS__)
