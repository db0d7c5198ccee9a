#include "DiagEnvironmentLinux.h"

#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "EnvironmentParsers.h"
#include "diagnostics-build-config.h"
#include "platform/posix/vesk_os_socket.h"
#include "rt_utils.h"
#include "vesk-dns.h"

namespace vesk::diag {

namespace {

// Where an interface's servers are read from when the tools have none.
constexpr const char* kResolverFiles[] = {kResolvConfBackup, kResolvConf};

}  // namespace

void DiagnosticProbeUtilsLinux::socketOptionHook(int fd, const std::string& sourceAddress) const {
  const sockaddr_storage address = vesk::rt::sockaddrFromString(sourceAddress);
  char name[16] = {};
  if (socket_local_addr_interface_name(&address, name, sizeof(name)) != 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
               static_cast<socklen_t>(std::strlen(name) + 1));
}

DiagEnvironmentLinux::DiagEnvironmentLinux()
    : DiagEnvironmentPosix(std::make_unique<DiagnosticProbeUtilsLinux>()) {}

std::vector<CaptivePortalProbeUrl> DiagEnvironmentLinux::captivePortalProbeUrls() const {
  return {{config::kCaptivePortalProbeUrl1, config::kCaptivePortalProbeBody1},
          {config::kCaptivePortalProbeUrl204, ""}};
}

WifiStatus DiagEnvironmentLinux::wifiStatus() const {
  const CommandResult result =
      runCommand(shellCommand("nmcli -t -f active,ssid,signal dev wifi 2>/dev/null | "
                              "awk -F: '$1==\"yes\" {print $2\":\"$3; exit}'"),
                 1024);
  return parseWifiStatus(result.output);
}

PlatformInfo DiagEnvironmentLinux::platformInfo() const {
  PlatformInfo info = DiagEnvironmentPosix::platformInfo();
  info.os = "Linux";
  return info;
}

std::vector<std::string> DiagEnvironmentLinux::dnsServers(const std::string& interfaceName) const {
  if (!isCommandSafeInterfaceName(interfaceName)) return {};
  for (const std::string& line :
       {"resolvectl dns " + interfaceName + " 2>/dev/null",
        "nmcli -t -f IP4.DNS dev show " + interfaceName + " 2>/dev/null"}) {
    std::vector<std::string> servers =
        parseDnsServerList(runCommand(shellCommand(line), 2048).output);
    if (!servers.empty()) return servers;
  }
  for (const char* path : kResolverFiles) {
    const std::optional<std::string> text = readFile(path, 8192);
    if (!text) continue;
    std::vector<std::string> servers = parseDnsServerList(*text);
    if (!servers.empty()) return servers;
  }
  return {};
}

}  // namespace vesk::diag
