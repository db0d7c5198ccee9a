// The records every piece of the local IPC shares, and where the socket file of an endpoint
// lies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::platform {

namespace impl {

// How a connection came about.
enum class SessionType : int { Inbound = 0, Outbound = 1 };

}  // namespace impl

// What a connection hands to its closing function.
struct IpcConnection {
  int32_t connectionId;
};

struct IpcEventNewConnection {
  int32_t connectionId;
};

// One complete message. The bytes stay valid only while the event is being delivered; a
// subscriber that keeps them copies them.
struct IpcEventDataReceived {
  int32_t connectionId;
  std::string_view data;
};

struct IpcEventConnectionClosed {
  int32_t connectionId;
};

// The socket directory of this process: VESK_IPC_SOCKET_DIR when it is set and not empty,
// otherwise "/var/run". Programs that take the directory from their environment read it here;
// nothing in this tree changes the variable.
std::string ipc_socket_dir();

// directory + "/" + name + ".sock", not normalised (a directory ending in "/" gives "//").
std::string ipc_socket_path(const std::string& directory, const std::string& name);

// The daemon's sockets of its callers in the run directory: the command line's and the UI's.
inline constexpr char kCommandLineSocketName[] = "vesk-sdp-cli";
inline constexpr char kUiSocketName[] = "vesk-sdp-ui";
// The same in ipc_socket_dir().
std::string ipc_socket_path(const std::string& name);

}  // namespace vesk::platform
