// How the IPC classes write to their logger: the text is formatted first from a "{}" template
// and passed as the single argument of "%s".
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "ILogger.h"

namespace vesk::platform::impl {

template <typename... Args>
void ipc_log(rt::ILogger& logger, rt::LogLevel level, const char* func, int line,
             fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  logger.log(level, func, line, "%s", text.c_str());
}

}  // namespace vesk::platform::impl

#define IPC_LOG(logger, level, ...) \
  ::vesk::platform::impl::ipc_log((logger), (level), __func__, __LINE__, __VA_ARGS__)
// Inside a lambda, where __func__ names the call operator: the enclosing function's name.
#define IPC_LOG_IN(function, logger, level, ...) \
  ::vesk::platform::impl::ipc_log((logger), (level), (function), __LINE__, __VA_ARGS__)
