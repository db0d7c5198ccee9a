// The support bundle of the command-line client: its own log files, packed into
// "<user dir>/support/<seconds>.tar" for the user to upload or send. The daemon adds its own
// material when it uploads.
#pragma once

#include <cstddef>

// True with the bundle's path in out; false with a log line when the user directory is not an
// absolute path of safe characters, out has no room, or the bundle cannot be made.
bool sdp_support_prepare(const char* user_dir, char* out, size_t size);
