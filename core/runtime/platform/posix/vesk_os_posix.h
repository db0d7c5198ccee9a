// POSIX pieces of the runtime: the size-limited rotating log file and a few trivial OS hooks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vesk-unique.h"

struct rotating_log_file {
  std::string path;
  int64_t max_bytes;
  int32_t max_files;
  vesk::UniqueFd fd;
  std::vector<std::string> rotated_names;  // path.1 .. path.max_files
  std::atomic<bool> rotating;
  std::atomic<uint64_t> writes;
};

// Log files may later sit beside identities and tokens, so they are never world-readable.
constexpr mode_t kLogFileMode = 0640;

rotating_log_file* log_file_open(const char* path, int64_t max_bytes, int32_t max_files);
ssize_t log_file_write(rotating_log_file* file, const char* prefix, size_t prefix_len,
                       const char* fmt, va_list ap) __attribute__((format(printf, 4, 0)));
int log_file_close(rotating_log_file* file);
// Renames path.(i-1) to path.i down to path.1, moves the live file to path.1 and puts a new
// live file behind the same descriptor number. 0 on success, -1 on failure.
int log_file_rotate(rotating_log_file* file);

// snprintf that returns how many characters were stored (at most size - 1); 0 for a null
// argument, a zero size or a formatting error (the buffer is then emptied).
size_t format_bounded(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

void vesk_os_init();
void vesk_set_thread_name(const char* name);
FILE* vesk_os_fopen(const char* path, const char* mode);
int vesk_os_ftruncate(int fd, off_t length);
int vesk_os_unlink(const char* path);
