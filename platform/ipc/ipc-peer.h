// Who is at the other end of a local socket, and whether that user belongs to a group.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vesk::platform {

struct IpcPeer {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

// The credentials the kernel recorded when the peer connected (SO_PEERCRED).
std::optional<IpcPeer> ipc_peer_credentials(int fd);

// The primary group of the user's account, or nullopt for a user without an account entry.
std::optional<gid_t> ipc_primary_group(uid_t uid);

// True when the user is root or a member of the group: its primary group or one it is listed
// in (getgrouplist). A user without an account entry is no member of anything.
bool ipc_user_in_group(uid_t uid, gid_t group);

}  // namespace vesk::platform
