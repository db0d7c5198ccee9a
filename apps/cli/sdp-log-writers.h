// The command-line client's own console and file writers under the shared log call: console
// lines carry the message alone, coloured by level; file lines carry the time, the level
// letter, the module and the function. sdp_main names them as the log call's writers
// (set_log_writers) in place of the runtime's, which carry the daemon's connection identity.
#pragma once

#include <cstdarg>

struct log_desc;

void sdp_set_log_console(bool on);
void sdp_set_log_file_path(const char* path);
void sdp_init_logs();
void sdp_term_logs();

void sdp_log(const log_desc* ld, int level, const char* func, int line, const char* fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));
void sdp_log_to_file(const log_desc* ld, int level, const char* func, int line, const char* fmt,
                     va_list ap) __attribute__((format(printf, 5, 0)));
