// Whole-file helpers for the caches and stores of the procedural core, URL decoding of query
// texts, and the small status-text formats. Results are 0 or a negated errno; nothing logs and
// nothing holds state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

bool file_exists(const char* path);

// Creates the last path component unless a directory is already there.
int ensure_dir(const char* path, mode_t mode);

// Creates or truncates the file and writes the data. Not atomic: stores that must survive a
// crash use atomic_write_file.
int write_file(const char* path, const void* data, size_t length);

// The whole file in a new buffer followed by a NUL; the caller frees it with free().
int read_whole_file(const char* path, char** buffer, size_t* length);

int copy_file(const char* source, const char* destination);

// 0 with *older set, 1 for a modification time in the future, or a positive errno.
int file_older_than_minutes(const char* path, uint32_t minutes, bool* older);

// The extension with its dot, pointing into path, or an empty text.
const char* get_file_extension(const char* path);

// Decodes length bytes of an URL-encoded text ('+' is a blank) into destination, which holds
// length + 1 bytes. A decoded NUL byte is refused (-EINVAL, destination empty): callers use the
// result as a C string, and a value cut short at an embedded NUL would be checked and used as
// two different texts.
int url_decode(char* destination, const char* source, size_t length);

void format_duration_hms(char* buffer, size_t size, int64_t seconds);
void format_megabytes(char* buffer, size_t size, uint64_t bytes);
void format_counters5(char* buffer, size_t size, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                      uint32_t c5);

// The text as it stands when it has at most limit bytes; otherwise the longest prefix of at most
// limit - 3 bytes that ends on a UTF-8 character boundary, followed by "\u2026" (3 bytes), so the
// result never exceeds limit. A limit below 3 leaves no room for the ellipsis: the prefix alone,
// cut at a boundary within the limit.
std::string truncate_utf8_with_ellipsis(const char* text, size_t length, size_t limit);

// later - earlier, or 0 when the earlier reading is the greater one.
uint64_t time_diff_or_zero(uint64_t later, uint64_t earlier);
