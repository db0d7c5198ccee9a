// The command-line client's own console and file writers under the shared log call: console
// lines carry the message alone, coloured by level; file lines carry the time, the level
// letter, the module and the function. They take the place of the daemon's writers of the
// same names in core/runtime; a program links one set or the other, never both.
#pragma once

#include <cstdarg>

struct log_desc;

void linux_set_log_console(bool on);
void linux_set_log_file_path(const char* path);
void linux_init_logs();
void linux_term_logs();

void linux_log(const log_desc* ld, int level, const char* func, int line, const char* fmt,
               va_list ap) __attribute__((format(printf, 5, 0)));
void linux_log_to_file(const log_desc* ld, int level, const char* func, int line, const char* fmt,
                       va_list ap) __attribute__((format(printf, 5, 0)));
