#include "IpcRecords.h"

#include <cstdlib>

namespace vesk::platform {

std::string ipc_socket_dir() {
  const char* directory = std::getenv("VESK_IPC_SOCKET_DIR");
  if (directory == nullptr || *directory == '\0') return "/var/run";
  return directory;
}

std::string ipc_socket_path(const std::string& directory, const std::string& name) {
  return directory + "/" + name + ".sock";
}

std::string ipc_socket_path(const std::string& name) {
  return ipc_socket_path(ipc_socket_dir(), name);
}

}  // namespace vesk::platform
