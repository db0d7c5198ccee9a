/*
 * Supplies the functions behind the callback table and the setup that wires them in. Setup stores
 * the device getters in a mutex-guarded global, since fillDeviceInformation is a plain function
 * pointer that cannot carry them, while the two UI callbacks each hold their own copy of the
 * sender. A device fill therefore depends on setup having run: before it, the getters are null and
 * their fields stay zero. A later setup replaces the getters for every table in the process.
 */
#include "platform-ops.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc-log-modules.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-errors.h"

namespace {

// Also returned here when the sender has no function, so a missing sender and an absent UI look
// the same to callers.
constexpr ssize_t kNoUiConnected = -107;

// The notification lines name the table's entry, as the other entries' callers know it.
#define NOTIFY_LOG(level, ...) \
  vesk_log(&ld_platform_ops, (level), "sendUserNotification", __LINE__, __VA_ARGS__)

// At most size - 1 characters, always terminated.
void copy_text(char* destination, size_t size, const char* text) {
  // size must be at least 1, because 0 would wrap around. With size 128, a 200-character text
  // gives length 127 and the terminator lands in the last byte.
  size_t length = strnlen(text, size - 1);
  std::memcpy(destination, text, length);
  destination[length] = '\0';
}

}  // namespace

namespace {

std::mutex g_device_mutex;
DeviceInfoGetters g_device{};  // guarded by g_device_mutex

DeviceInfoGetters device_getters() {
  // The getters are copied out, so the lock is already released when they are called.
  std::lock_guard lock(g_device_mutex);
  return g_device;
}

}  // namespace

int platform_fill_device_information(void* /*context*/, device_info* info) {
  if (info == nullptr) return -ERR_ARG;
  const DeviceInfoGetters get = device_getters();
  std::memset(info, 0, sizeof(*info));
  if (get.deviceId != nullptr) info->device_id = get.deviceId();
  if (get.connType != nullptr) info->conn_type = get.connType();
  if (get.deviceCategory != nullptr) info->device_category = get.deviceCategory();
  info->client_version_number = kClientBuildNumber;
  if (get.deviceUptime != nullptr) info->device_uptime = get.deviceUptime();
  info->os_type = 3;  // Linux
  if (get.deviceType != nullptr) get.deviceType(info->device_type, sizeof(info->device_type));
  if (get.cpuArchitecture != nullptr) {
    get.cpuArchitecture(info->cpu_architecture, sizeof(info->cpu_architecture));
  }
  if (get.osVersion != nullptr) get.osVersion(info->os_version, sizeof(info->os_version));
  // Gives "6.0.1.9678" with the present constants.
  std::snprintf(info->client_version_name, sizeof(info->client_version_name), "%d.%d.%d.%d",
                kClientVersionMajor, kClientVersionMinor, kClientVersionPatch,
                static_cast<int>(kClientBuildNumber));
  // Derived from device_id, so it must come after that field is set.
  register_visible_device_id(info->device_id, info->visible_device_id);
  if (get.nodeName != nullptr) {
    get.nodeName(info->visible_device_name, sizeof(info->visible_device_name));
  }
  if (get.fillOsInfo != nullptr) get.fillOsInfo(info->os_info);
  return 0;
}

void platform_fill_host_identity(HostIdentity* identity) {
  if (identity == nullptr) return;
  identity->fqdn[0] = '\0';
  identity->hostName[0] = '\0';
  if (::gethostname(identity->hostName, sizeof(identity->hostName)) != 0) {
    identity->hostName[0] = '\0';
  }
  // gethostname may leave a truncated name without a terminator.
  identity->hostName[sizeof(identity->hostName) - 1] = '\0';
  if (identity->hostName[0] != '\0') {
    // The lookup asks for the canonical name and may block on the resolver. If it fails, fqdn
    // stays empty.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(identity->hostName, nullptr, &hints, &result) == 0) {
      // name may point into this list, so it is copied before owned frees it.
      std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(result, &::freeaddrinfo);
      const char* name = result != nullptr && result->ai_canonname != nullptr ? result->ai_canonname
                                                                              : identity->hostName;
      copy_text(identity->fqdn, sizeof(identity->fqdn), name);
    }
  }
  std::snprintf(identity->userId, sizeof(identity->userId), "%u",
                static_cast<unsigned>(::getuid()));
}

ssize_t platform_send_status_text(const UiCommandSender& sender, int code, const char* text) {
  if (sender.sendUiCmd == nullptr) return kNoUiConnected;
  return sender.sendUiCmd(IPC__COMMAND__ID__Status, code, text);
}

void platform_send_user_notification(const UiCommandSender& sender, std::string_view title,
                                     std::string_view body) {
  std::string cut_title =
      truncate_utf8_with_ellipsis(title.data(), title.size(), kUserNotificationTitleMax);
  std::string cut_body =
      truncate_utf8_with_ellipsis(body.data(), body.size(), kUserNotificationBodyMax);
  // Tested after cutting; one non-empty part is enough to send.
  if (cut_title.empty() && cut_body.empty()) {
    NOTIFY_LOG(LOG_LEVEL_WARNING, "Ignoring an empty user notification");
    return;
  }
  IPCUserNotification notification = IPC__USER_NOTIFICATION__INIT;
  // The message only points at the cut strings, so they must live until packing is done. An empty
  // part keeps its initial value and is left out.
  if (!cut_title.empty()) notification.title = cut_title.data();
  if (!cut_body.empty()) notification.body = cut_body.data();
  size_t size = ipc__user_notification__get_packed_size(&notification);
  if (size == 0) {
    NOTIFY_LOG(LOG_LEVEL_WARNING, "Failed to size user notification payload");
    return;
  }
  std::vector<uint8_t> payload(size);
  if (ipc__user_notification__pack(&notification, payload.data()) != size) {
    NOTIFY_LOG(LOG_LEVEL_ERROR, "Failed to serialize user notification payload");
    return;
  }
  ssize_t result = sender.sendUiProtobufCmd == nullptr
                       ? kNoUiConnected
                       : sender.sendUiProtobufCmd(IPC__COMMAND__ID__user_notification, 0,
                                                  payload.data(), payload.size());
  // -107 is an expected state and logs at debug level; 0 or another negative result is a warning;
  // a positive length logs nothing.
  if (result == kNoUiConnected) {
    NOTIFY_LOG(LOG_LEVEL_DEBUG, "User notification dropped because no UI is connected");
  } else if (result <= 0) {
    NOTIFY_LOG(LOG_LEVEL_WARNING, "Failed to send user notification to UI: error=%zd", result);
  }
}

DeviceInformationCallbacks* platform_ops_init(DeviceInformationCallbacks* ops,
                                              const DeviceInfoGetters& device,
                                              const UiCommandSender& sender) {
  if (ops == nullptr) return nullptr;
  {
    std::lock_guard lock(g_device_mutex);
    g_device = device;
  }
  ops->fillDeviceInformation = &platform_fill_device_information;
  ops->fillHostIdentity = &platform_fill_host_identity;
  // Cleared first, so a reused table keeps no callback from an earlier setup, and an empty field
  // tells the caller that the sender is missing.
  ops->sendStatusText = nullptr;
  ops->sendUserNotification = nullptr;
  if (sender.sendUiCmd != nullptr) {
    // The sender is captured by value, so the caller's object need not outlive the table.
    ops->sendStatusText = [sender](int code, const char* text) {
      return platform_send_status_text(sender, code, text);
    };
  }
  if (sender.sendUiProtobufCmd != nullptr) {
    ops->sendUserNotification = [sender](std::string_view title, std::string_view body) {
      platform_send_user_notification(sender, title, body);
    };
  }
  return ops;
}
