// The log core of the procedural code: one descriptor per module, a console and a file
// threshold, and an inline log call that filters by all three before anything is formatted.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "vesk-assert.h"

enum log_level : int32_t {
  LOG_LEVEL_VERBOSE = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARNING = 3,
  LOG_LEVEL_ERROR = 4,
  LOG_LEVEL_NUM = 5,  // the number of levels; as a threshold it switches an output off
};

struct list_head {
  list_head* next;
  list_head* prev;
};

// A module's log channel. Defined once per source unit with LOG_DESC_INIT; the list links
// belong to the registry and are null while the descriptor is not registered.
struct log_desc {
  char name[16];
  int32_t level;
  list_head list;
};

#define LOG_DESC_INIT(name, level)    \
  {                                   \
    name, level, { nullptr, nullptr } \
  }

// Levels and thresholds are read by every thread without a lock; a change made by one thread
// is seen by later calls on the others.
inline int32_t log_level_load(const int32_t* level) {
  return __atomic_load_n(level, __ATOMIC_RELAXED);
}
inline void log_level_store(int32_t* level, int32_t value) {
  __atomic_store_n(level, value, __ATOMIC_RELAXED);
}

extern int32_t g_console_log_level;
extern int32_t g_file_log_level;

void register_log_desc(log_desc* ld);
void unregister_log_desc(log_desc* ld);
list_head* get_log_desc_list();
// The descriptor that owns a registry link, for walking get_log_desc_list().
log_desc* log_desc_from_list(list_head* entry);

int set_ld_level(const char* name, int32_t level);
void set_all_ld_level(int32_t level);
void set_global_log_level(int32_t level);
void set_file_log_level(int32_t level);

// A writer gets each line that passed the thresholds, unformatted: the message's module, level
// (for the console, -1 in place of one above LOG_LEVEL_ERROR), function, line and arguments.
using log_writer = void (*)(const log_desc* ld, int level, const char* func, int line,
                            const char* fmt, va_list ap);
struct log_writers {
  log_writer console;
  log_writer file;
};

// The log call's writers are the runtime's own (platform/linux/vesk-linux-logging.h) unless a
// program names others here: once, at start, before its first line and its first thread.
void set_log_writers(const log_writers& writers);

// The log call's way to its writers.
void platform_log_to_file(const log_desc* ld, int level, const char* func, int line,
                          const char* fmt, va_list ap) __attribute__((format(printf, 5, 0)));
void platform_log(const log_desc* ld, int level, const char* func, int line, const char* fmt,
                  va_list ap) __attribute__((format(printf, 5, 0)));

__attribute__((format(printf, 5, 6))) inline void vesk_log(const log_desc* ld, int level,
                                                           const char* func, int line,
                                                           const char* fmt, ...) {
  VESK_ASSERT(level < LOG_LEVEL_NUM);
  if (level < log_level_load(&ld->level)) return;
  if (level >= log_level_load(&g_file_log_level)) {
    va_list ap;
    va_start(ap, fmt);
    platform_log_to_file(ld, level, func, line, fmt, ap);
    va_end(ap);
  }
  if (level >= log_level_load(&g_console_log_level)) {
    va_list ap;
    va_start(ap, fmt);
    platform_log(ld, level, func, line, fmt, ap);
    va_end(ap);
  }
}

// Logs a buffer as hex lines of 16 bytes, filtered like any other message.
void _print_buffer(const log_desc* ld, int level, const char* title, const uint8_t* data,
                   size_t len);

// Every call site passes its own function name and line.
#define VLOG(ld, level, ...) vesk_log((ld), (level), __func__, __LINE__, __VA_ARGS__)
#define VLOG_V(ld, ...) VLOG(ld, LOG_LEVEL_VERBOSE, __VA_ARGS__)
#define VLOG_D(ld, ...) VLOG(ld, LOG_LEVEL_DEBUG, __VA_ARGS__)
#define VLOG_I(ld, ...) VLOG(ld, LOG_LEVEL_INFO, __VA_ARGS__)
#define VLOG_W(ld, ...) VLOG(ld, LOG_LEVEL_WARNING, __VA_ARGS__)
#define VLOG_E(ld, ...) VLOG(ld, LOG_LEVEL_ERROR, __VA_ARGS__)
// Inside a lambda __func__ names its call operator ("operator()"): a log line there names the
// enclosing function itself.
#define VLOG_IN(function, ld, level, ...) vesk_log((ld), (level), (function), __LINE__, __VA_ARGS__)
