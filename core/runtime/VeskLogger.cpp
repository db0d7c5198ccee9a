/*
 * Passes a message to the file and the console sink independently, once it clears the descriptor's
 * own level; the logger unregisters the descriptor on destruction only if it registered it.
 */
#include "VeskLogger.h"

#include <cstdarg>

VeskLogger::VeskLogger(log_desc* descriptor, bool register_descriptor)
    : descriptor_(descriptor), registered_(nullptr) {
  if (register_descriptor) {
    register_log_desc(descriptor);
    registered_ = descriptor;
  }
}

VeskLogger::~VeskLogger() {
  if (registered_ != nullptr) unregister_log_desc(registered_);
}

void VeskLogger::log(vesk::rt::LogLevel level, const char* func, int line, const char* fmt, ...) {
  int lvl = static_cast<int>(level);
  VESK_ASSERT((static_cast<int>(level)) < LOG_LEVEL_NUM);
  if (lvl < log_level_load(&descriptor_->level)) return;
  if (lvl >= log_level_load(&g_file_log_level)) {
    va_list ap;
    va_start(ap, fmt);
    platform_log_to_file(descriptor_, lvl, func, line, fmt, ap);
    va_end(ap);
  }
  if (lvl >= log_level_load(&g_console_log_level)) {
    // A va_list is used up by the first sink, so the second starts its own.
    va_list ap;
    va_start(ap, fmt);
    platform_log(descriptor_, lvl, func, line, fmt, ap);
    va_end(ap);
  }
}
