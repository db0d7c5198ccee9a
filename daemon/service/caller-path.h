// Files a command-channel caller names (a certificate to import, a telemetry file, ...) are
// opened by the root daemon only under one rule: the last component is not followed when it is
// a link, the file must be a regular file, and its owner must be root or the owner of the
// working folder the same request names. The checks are made on the open descriptor, so what
// is read is what was checked.
#pragma once

#include "vesk-unique.h"

// The open file (read-only, close-on-exec), or an invalid descriptor when the path breaks the
// rule. working_path may be null or empty: then only files of root are accepted.
vesk::UniqueFd caller_path_open(const char* path, const char* working_path);
