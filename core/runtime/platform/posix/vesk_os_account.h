// The system's user database as the daemon asks it: a user's primary group and whether a user
// belongs to a group. Thread-safe (the reentrant lookups, with a buffer that grows as needed).
#pragma once

#include <sys/types.h>

#include <optional>

// The primary group of the user's account, or nullopt for a user without an account entry.
std::optional<gid_t> vesk_os_primary_group(uid_t uid);

// True when the user is root or a member of the group: its primary group or one it is listed
// in (getgrouplist). A user without an account entry is no member of anything.
bool vesk_os_user_in_group(uid_t uid, gid_t group);
