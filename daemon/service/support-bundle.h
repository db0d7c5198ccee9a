// Support bundles: one tar file with the client's logs, its configuration files and the output
// of a fixed list of system and network tools, for the provider's support staff. The command
// channel's support_archive makes one in the user's working folder, the web console's log
// upload one in the data directory.
//
// The bundle is assembled in a private directory of the data directory (root, 0700) and only
// the finished archive is moved to <user path>/support/<time stamp>.tar, owned by the owner of
// the user path with mode 0600. Files are read without following links and only when their
// owner may place them there; tools run from an argument vector, never through a shell.
#pragma once

#include <cstddef>

#include "caller-path.h"

// Makes a bundle for the user folder (its path of letters, digits and "+-./@_" only) and
// writes the archive's path into out. The folder's own files that go in are regular files of
// its owner with one link. False when the path is refused, the output buffer is missing or
// the bundle's folders cannot be made; true otherwise, whatever single collection steps did
// (they are listed in the bundle's "failures.txt").
bool vesk_support_prepare(const CallerFolder& user, char* out, size_t size);

// The form of path a bundle may be made in or named by: absolute, of letters, digits and
// "+-./@_" only.
bool vesk_support_path_is_safe(const char* path);
// Copies what remains to be read of from into to; false when a read or write fails.
bool vesk_support_copy_fd(int from, int to);

// Where the collection tools are looked for (directories separated by ':'; by default
// "/usr/sbin:/usr/bin:/sbin:/bin"), and how long a tool with a limit may run (5000 ms). The
// daemon keeps the defaults.
void vesk_support_set_tool_path(const char* dirs);
void vesk_support_set_tool_limit_ms(int limit_ms);
