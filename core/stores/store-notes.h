// A stored file that is damaged or empty is told in the log once, naming the file and what the
// daemon keeps instead, rather than at every read: the status of a disconnected client reads
// the current user's files at every call.
#pragma once

#include <cstddef>

#include "vesk-log.h"

// Logs a warning "<what> \"<path>\" is <state>: <kept>" the first time this path is found so
// with this content (a later change of the file is told again). data may be null for none.
void store_note_damaged(log_desc* ld, const char* what, const char* path, const char* state,
                        const char* kept, const void* data, size_t len);
