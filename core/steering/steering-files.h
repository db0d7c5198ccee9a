// The cache files of steering (geolocation, segment) live in the steering work folder: their
// paths, and how they are replaced. Every write goes through the runtime's atomic write, so a
// reader (or the next start after a crash) sees the whole old or the whole new file.
#pragma once

#include <cstddef>
#include <string>

// Paths are built into buffers of this size and hold at most one character less.
constexpr size_t STEERING_PATH_SIZE = 1024;

// "<folder>/<name>", with no second '/' when the folder ends with one. Empty when the folder is
// null or empty or the path would not fit.
std::string steering_cache_path(const char* folder, const std::string& name);

// The whole file into text: 0 or the errno value of the failure.
int steering_read_file(const std::string& path, std::string* text);

// Replaces path with the bytes (mode 0600). 0, or the errno value of the step that failed
// (EPERM when the folder failed the atomic writer's safety check).
int steering_write_file(const std::string& path, const std::string& bytes);

// Replaces destination with a copy of source. 0 or an errno value as above.
int steering_copy_file(const std::string& source, const std::string& destination);

// The text of an errno value (or of the atomic writer's own codes) for the log.
const char* steering_file_strerror(int code);
