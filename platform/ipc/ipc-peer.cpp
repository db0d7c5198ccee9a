/*
 * Reads a peer's identity from its socket and hands the account and group questions to the OS
 * account helpers.
 */
#include "ipc-peer.h"

#include <sys/socket.h>

#include "platform/posix/vesk_os_account.h"

namespace vesk::platform {

std::optional<IpcPeer> ipc_peer_credentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // A size other than a whole ucred also counts as failure, so a partial record is never returned.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof(credentials)) {
    return std::nullopt;
  }
  return IpcPeer{credentials.pid, credentials.uid, credentials.gid};
}

std::optional<gid_t> ipc_primary_group(uid_t uid) { return vesk_os_primary_group(uid); }

bool ipc_user_in_group(uid_t uid, gid_t group) { return vesk_os_user_in_group(uid, group); }

}  // namespace vesk::platform
