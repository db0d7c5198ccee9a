// The platform callback table: the four Linux functions through which the class-based client
// core and the library get the device description sent at registration and the host identity,
// and reach the desktop UI with a status text or a user notification. The service builds it at
// start-up with platform_ops_init and hands it to the platform adapter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/ipc.pb-c.h"
#include "register-messages.h"

// This release's version, reported in every device description.
constexpr int kClientVersionMajor = 6;
constexpr int kClientVersionMinor = 0;
constexpr int kClientVersionPatch = 1;
constexpr uint32_t kClientBuildNumber = 9678;

// The title and body limits of a user notification, in bytes, the ellipsis included.
constexpr size_t kUserNotificationTitleMax = 256;
constexpr size_t kUserNotificationBodyMax = 4096;

struct HostIdentity {
  char fqdn[128];      // canonical name, else the host name; empty when it does not resolve
  char hostName[512];  // gethostname, always terminated
  char userId[37];     // the daemon's real user id, decimal
};

struct DeviceInformationCallbacks {
  // 0, or -14 for a null record; context is not used on Linux.
  int (*fillDeviceInformation)(void* context, device_info* info);
  void (*fillHostIdentity)(HostIdentity* identity);
  // The result of the service's send: bytes sent, or -107 when no UI is connected.
  std::function<ssize_t(int code, const char* text)> sendStatusText;
  std::function<void(std::string_view title, std::string_view body)> sendUserNotification;
};

// The service's two senders to the UI socket server, filled by the daemon: the serialised
// length, -107 when no UI is connected, a value below 1 when serialising fails.
struct UiCommandSender {
  ssize_t (*sendUiCmd)(IPCCommandId id, int code, const char* text);
  ssize_t (*sendUiProtobufCmd)(IPCCommandId id, int code, const uint8_t* payload, size_t length);
};

// The device getters of the Linux platform layer (platform/linux's device information), handed
// in by the daemon, so that this folder, which vesk-demd links for the IPC manager, does not
// carry the platform layer along. A missing getter leaves its field zero.
struct DeviceInfoGetters {
  uint64_t (*deviceId)();
  int (*connType)();
  int (*deviceCategory)();
  uint64_t (*deviceUptime)();  // the boot time, seconds since the epoch
  void (*deviceType)(char* buffer, size_t size);
  void (*cpuArchitecture)(char* buffer, size_t size);
  void (*osVersion)(char* buffer, size_t size);
  void (*nodeName)(char* buffer, size_t size);
  void (*fillOsInfo)(char (*block)[50]);
};

// Fills the table with the Linux functions and keeps the getters for fillDeviceInformation (one
// set per process: the table is built once at start-up); the two UI fields send through sender
// and stay empty when its function is missing. Returns ops.
DeviceInformationCallbacks* platform_ops_init(DeviceInformationCallbacks* ops,
                                              const DeviceInfoGetters& device,
                                              const UiCommandSender& sender);

// Zeroes the record, then writes the getters' values, OS type 3, the version and build number,
// and the first six bytes of the device id as the visible device id.
int platform_fill_device_information(void* context, device_info* info);
void platform_fill_host_identity(HostIdentity* identity);
// A Status command (id 2) with the code and the text.
ssize_t platform_send_status_text(const UiCommandSender& sender, int code, const char* text);
// Title and body cut to their limits at UTF-8 boundaries, packed as IPC_UserNotification (an
// empty one left out) and sent as a user_notification command (id 25) with code 0. Dropped,
// with a log line, when both are empty, when it cannot be packed, or when no UI takes it.
void platform_send_user_notification(const UiCommandSender& sender, std::string_view title,
                                     std::string_view body);
