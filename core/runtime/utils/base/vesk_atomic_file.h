// Replacing a stored file in one step. The new content is written into a private directory
// beside the target and renamed over it, so a reader sees the whole old or the whole new file,
// and the file is never reachable with wider permissions than it ends up with.
#pragma once

#include <cstdint>
#include <string>

// Returns 0, the errno value of the step that failed, or 1 when the parent directory or one of
// the files made on the way failed a security check. Logs nothing: callers log the result
// with atomic_write_strerror.
int atomic_write_file(const char* path, const void* data, uint64_t len, unsigned mode);

// atomic_write_file with mode 0600.
int atomic_write_file_private(const char* path, const void* data, uint64_t len);

const char* atomic_write_strerror(int code);

// What a log says of a failed atomic_write_file of path: the step's text and, for a system error,
// its errno text, or for a refused folder why it was refused (looked at again).
std::string atomic_write_error_text(const char* path, int code);

// Removes from the directory what writes stopped midway (a kill, a power loss) left of
// atomic_write_file: its temporary directories, named ".vesk-write-" and 16 lower-case hex
// digits, owned by this process's effective user with mode 0700, empty or holding only the
// regular file "payload" of that user. Anything else of that name is left alone. Meant for a
// start-up, before any writer of the directory runs. Returns how many were removed, or a negated
// errno when the directory cannot be opened.
int atomic_write_sweep(const char* dir);
