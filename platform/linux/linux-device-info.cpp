#include "linux-device-info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "enums.pb.h"
#include "platform-log-modules.h"
#include "utils/base/vesk_addr.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-unique.h"

namespace {

constexpr char kOsRelease[] = "/etc/os-release";
constexpr char kRedhatRelease[] = "/etc/redhat-release";
constexpr char kFedoraRelease[] = "/etc/fedora-release";
constexpr size_t kMacTextLength = 17;

void copy_text(const char* text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  size_t length = strnlen(text, size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// The whole file, or an empty optional-like null when it cannot be read.
vesk::malloc_ptr<char> read_release(const char* path) {
  char* buffer = nullptr;
  size_t length = 0;
  if (read_whole_file(path, &buffer, &length) != 0) return nullptr;
  return vesk::malloc_ptr<char>(buffer);
}

// A field of uname, or the fallback text (with the warning) when uname fails.
template <typename Field>
void uname_text(Field field, const char* fallback, const char* warning, char* buffer, size_t size) {
  utsname name;
  if (uname(&name) != 0) {
    VLOG_W(&ld_linux, "%s", warning);
    copy_text(fallback, buffer, size);
    return;
  }
  copy_text(name.*field, buffer, size);
}

using ifaddrs_ptr = vesk::fn_unique_ptr<ifaddrs, freeifaddrs>;

int interface_list(ifaddrs_ptr* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -errno;
  out->reset(list);
  return 0;
}

// Finds the first entry of the interface's family; -2 without one.
int interface_ipv4(int interface, uint32_t* address) {
  ifaddrs_ptr list;
  int rc = interface_list(&list);
  if (rc != 0) return rc;
  for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (if_nametoindex(entry->ifa_name) != static_cast<unsigned>(interface)) continue;
    *address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    return 0;
  }
  return -2;
}

}  // namespace

void vesk_get_linux_device_type(char* buffer, size_t size) { copy_text("Linux", buffer, size); }

void vesk_get_linux_cpu_architecture(char* buffer, size_t size) {
  uname_text(&utsname::machine, "ERROR", "cannot get cpu architecture", buffer, size);
}

void vesk_get_linux_node_name(char* buffer, size_t size) {
  uname_text(&utsname::nodename, "UNKNOWN", "cannot get node name", buffer, size);
}

void vesk_get_linux_os_version(char* buffer, size_t size) {
  vesk::malloc_ptr<char> os_release = read_release(kOsRelease);
  vesk::malloc_ptr<char> redhat;
  vesk::malloc_ptr<char> fedora;
  if (!os_release || std::strstr(os_release.get(), "PRETTY_NAME=") == nullptr) {
    redhat = read_release(kRedhatRelease);
    if (!redhat) fedora = read_release(kFedoraRelease);
  }
  os_version_from_texts(os_release.get(), redhat.get(), fedora.get(), buffer, size);
}

void os_version_from_texts(const char* os_release, const char* redhat_release,
                           const char* fedora_release, char* buffer, size_t size) {
  std::string version;
  const char* pretty = os_release != nullptr ? std::strstr(os_release, "PRETTY_NAME=") : nullptr;
  if (pretty != nullptr) {
    pretty += std::strlen("PRETTY_NAME=");
    version.assign(pretty, std::strcspn(pretty, "\n"));
  } else if (redhat_release != nullptr) {
    version = redhat_release;
  } else if (fedora_release != nullptr) {
    version = fedora_release;
  }
  if (!version.empty() && version.front() == '"') version.erase(0, 1);
  if (!version.empty() && version.back() == '\n') version.pop_back();
  if (!version.empty() && version.back() == '"') version.pop_back();
  copy_text(version.empty() ? "UNKNOWN" : version.c_str(), buffer, size);
}

int vesk_get_linux_conn_type() { return proto::CONN_WIRED; }

int vesk_get_linux_device_category() { return proto::DEVICE_CATEGORY_DESKTOP; }

uint64_t vesk_get_linux_device_uptime() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(std::time(nullptr)) - static_cast<uint64_t>(info.uptime);
}

uint64_t vesk_get_linux_device_id() {
  uint64_t id = 0;
  ifaddrs_ptr list;
  if (interface_list(&list) == 0) {
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
      if ((entry->ifa_flags & IFF_LOOPBACK) != 0 || entry->ifa_addr == nullptr) continue;
      if (entry->ifa_addr->sa_family != AF_PACKET) continue;
      // Only the first link-layer interface counts, so the id does not change with the order
      // in which later interfaces come and go. Its 6-byte MAC is followed by two zero bytes.
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      unsigned char bytes[8] = {};
      std::memcpy(bytes, link->sll_addr, link->sll_halen < 6 ? link->sll_halen : 6);
      for (int i = 7; i >= 0; --i) id = (id << 8) | bytes[i];
      break;
    }
  }
  if (id == 0) {
    VLOG_D(&ld_linux, "could not read MAC address");
    id = kFallbackDeviceId;
  }
  VLOG_D(&ld_linux, "using device id = 0x%" PRIx64, id);
  return id;
}

bool os_release_value(const char* text, const char* key, char* destination) {
  if (text == nullptr || key == nullptr || destination == nullptr) return false;
  std::string needle = std::string(key) + "=";
  const char* at = nullptr;
  if (std::strncmp(text, needle.c_str(), needle.size()) == 0) {
    at = text;
  } else {
    std::string line_start = "\n" + needle;
    const char* found = std::strstr(text, line_start.c_str());
    if (found != nullptr) at = found + 1;
  }
  if (at == nullptr) return false;
  at += needle.size();
  if (*at == '"') ++at;
  size_t length = std::strcspn(at, "\n");
  if (length > 0 && at[length - 1] == '"') --length;
  if (length > kOsInfoFieldSize - 1) length = kOsInfoFieldSize - 1;
  std::memcpy(destination, at, length);
  destination[length] = '\0';
  return true;
}

void os_info_from_os_release(const char* os_release, char (*block)[kOsInfoFieldSize]) {
  os_release_value(os_release, "PRETTY_NAME", block[OS_INFO_FULL_VERSION]);
  os_release_value(os_release, "NAME", block[OS_INFO_NAME]);
  char version[kOsInfoFieldSize] = "";
  if (!os_release_value(os_release, "VERSION_ID", version)) return;
  // At most three dot-separated parts of digits; the first empty or non-numeric part ends it.
  const int parts[] = {OS_INFO_MAJOR, OS_INFO_MINOR, OS_INFO_PATCH};
  const char* at = version;
  for (int field : parts) {
    size_t length = std::strcspn(at, ".");
    if (length == 0 || std::strspn(at, "0123456789") < length) return;
    std::memcpy(block[field], at, length);
    block[field][length] = '\0';
    if (at[length] != '.') return;
    at += length + 1;
  }
}

void vesk_fill_linux_os_info(char (*block)[kOsInfoFieldSize]) {
  if (block == nullptr) return;
  std::memset(block, 0, DEVICE_INFO_OS_INFO_COUNT * kOsInfoFieldSize);
  vesk::malloc_ptr<char> os_release = read_release(kOsRelease);
  if (os_release) os_info_from_os_release(os_release.get(), block);
  utsname name;
  if (uname(&name) == 0) copy_text(name.machine, block[OS_INFO_OS_ARCHITECTURE], kOsInfoFieldSize);
  char host[256] = "";
  if (gethostname(host, sizeof(host) - 1) != 0) {
    VLOG_W(&ld_linux, "cannot get hostname for os_info");
  } else {
    copy_text(host, block[OS_INFO_HOST_NAME], kOsInfoFieldSize);
  }
}

int vesk_get_interface_mac_address(int interface, char* buffer, size_t size) {
  if (interface < 1 || buffer == nullptr) return -22;
  if (size < kMacTextLength + 1) return -28;
  ifaddrs_ptr list;
  int rc = interface_list(&list);
  if (rc != 0) return rc;
  for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_ifindex != interface) continue;
    if (link->sll_halen != 6) return -97;
    const unsigned char* mac = link->sll_addr;
    int n = std::snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                          mac[3], mac[4], mac[5]);
    return n == static_cast<int>(kMacTextLength) ? 0 : -5;
  }
  return -2;
}

uint32_t vesk_get_interface_ipv4(int interface) {
  uint32_t address = 0;
  return interface_ipv4(interface, &address) == 0 ? address : 0;
}

int vesk_get_interface_ipv4_address(int interface, sockaddr_storage* address) {
  if (address == nullptr || interface < 1) return -22;
  uint32_t found = 0;
  int rc = interface_ipv4(interface, &found);
  if (rc != 0) return rc;
  sockaddr_set_ipv4(found, 0, address);
  return 0;
}

DeviceInfoGetters vesk_linux_device_info_getters() {
  DeviceInfoGetters getters{};
  getters.deviceId = vesk_get_linux_device_id;
  getters.connType = vesk_get_linux_conn_type;
  getters.deviceCategory = vesk_get_linux_device_category;
  getters.deviceUptime = vesk_get_linux_device_uptime;
  getters.deviceType = vesk_get_linux_device_type;
  getters.cpuArchitecture = vesk_get_linux_cpu_architecture;
  getters.osVersion = vesk_get_linux_os_version;
  getters.nodeName = vesk_get_linux_node_name;
  getters.fillOsInfo = vesk_fill_linux_os_info;
  return getters;
}
