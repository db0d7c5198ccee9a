// Console and file writers of the procedural log core, with the connection identity that
// every line carries.
#pragma once

#include <cstdarg>

struct log_desc;

void linux_set_log_file_path(const char* path);
void linux_init_logs();
void linux_term_logs();

void linux_set_log_identity(const char* account, const char* user, const char* tunnel_id,
                            char transport);
void linux_set_log_server(const char* server);
void linux_set_log_pop_group(const char* group);
void linux_set_console_raw_mode();

void linux_log(const log_desc* ld, int level, const char* func, int line, const char* fmt,
               va_list ap) __attribute__((format(printf, 5, 0)));
void linux_log_to_file(const log_desc* ld, int level, const char* func, int line, const char* fmt,
                       va_list ap) __attribute__((format(printf, 5, 0)));
