// Logging of the monitoring daemon's class-based code: named spdlog loggers, looked up by name for
// every message. The daemon's logger set-up registers "main" (framework, module, HTTP exchanges),
// "prob" (probes, probe manager), "comm" (configuration, reports, their exchanges with the API)
// and "hrdw" (hardware metrics) before anything logs; a message to a logger that is not
// registered, or below its level, is dropped. Logging never changes the outcome of an
// operation: whatever a logging call throws is swallowed here.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <utility>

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

}  // namespace vesk::dem

// DEM_LOG(vesk::dem::kMainLogger, info, "Task {} cancelled", name): the level by spdlog's name.
#define DEM_LOG(logger, lvl, ...)                                                          \
  ::vesk::dem::demLog((logger), ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, \
                      ::spdlog::level::lvl, __VA_ARGS__)
