// A class-based logger that writes through one procedural log descriptor, so its lines go to
// the daemon's log and console with the same filters as the procedural modules'.
#pragma once

#include "ILogger.h"
#include "vesk-log.h"

class VeskLogger : public vesk::rt::ILogger {
 public:
  VeskLogger(log_desc* descriptor, bool register_descriptor);
  ~VeskLogger() override;
  VeskLogger(const VeskLogger&) = delete;
  VeskLogger& operator=(const VeskLogger&) = delete;

  void log(vesk::rt::LogLevel level, const char* func, int line, const char* fmt, ...) override
      __attribute__((format(printf, 5, 6)));

 private:
  const log_desc* descriptor_;
  log_desc* registered_;  // null unless this logger registered the descriptor
};
