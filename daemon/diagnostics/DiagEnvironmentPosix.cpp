#include "DiagEnvironmentPosix.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "CommandProcess.h"
#include "EnvironmentParsers.h"

namespace vesk::diag {

namespace {

std::string ipv4Text(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
  if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

// The interface table, released on every path.
struct InterfaceTable {
  ifaddrs* entries = nullptr;
  InterfaceTable() {
    if (::getifaddrs(&entries) != 0) entries = nullptr;
  }
  ~InterfaceTable() {
    if (entries != nullptr) ::freeifaddrs(entries);
  }
  InterfaceTable(const InterfaceTable&) = delete;
  InterfaceTable& operator=(const InterfaceTable&) = delete;
};

}  // namespace

int64_t pingWaitSeconds(int64_t timeoutMs) {
  if (timeoutMs <= 0) return 1;
  return std::max<int64_t>(1, timeoutMs / 1000 + (timeoutMs % 1000 != 0 ? 1 : 0));
}

DiagEnvironmentPosix::DiagEnvironmentPosix(std::unique_ptr<IDiagnosticProbeUtils> probeUtils)
    : DiagEnvironmentBase(std::move(probeUtils)) {}

Command DiagEnvironmentPosix::shellCommand(const std::string& line) {
  return {"/bin/sh", "-c", line};
}

std::string DiagEnvironmentPosix::hostsFilePath() const { return "/etc/hosts"; }

DefaultRoute DiagEnvironmentPosix::defaultRoute() const {
  const CommandResult result = runCommand(
      shellCommand("ip route show default 2>/dev/null || route -n get default 2>/dev/null"), 4096);
  DefaultRoute route = parseDefaultRoute(result.output);
  if (route.interfaceName)
    route.interfaceAddress = interfaceIpv4Address(*route.interfaceName, false);
  return route;
}

std::string DiagEnvironmentPosix::routes() const {
  return runCommand(shellCommand("ip route 2>/dev/null || netstat -rn 2>/dev/null"), 8192).output;
}

std::vector<NetworkInterfaceInfo> DiagEnvironmentPosix::interfaces() const {
  std::vector<NetworkInterfaceInfo> list;
  const InterfaceTable table;
  for (const ifaddrs* entry = table.entries; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto record = std::find_if(list.begin(), list.end(), [&](const NetworkInterfaceInfo& info) {
      return info.name == entry->ifa_name;
    });
    if (record == list.end()) {
      list.push_back({entry->ifa_name, entry->ifa_name, "", false});
      record = list.end() - 1;
    }
    if ((entry->ifa_flags & IFF_UP) != 0) record->up = true;
    if (record->ipv4Address.empty() && entry->ifa_addr != nullptr &&
        entry->ifa_addr->sa_family == AF_INET) {
      record->ipv4Address = ipv4Text(entry->ifa_addr);
    }
  }
  return list;
}

std::optional<std::string> DiagEnvironmentPosix::interfaceIpv4Address(const std::string& name,
                                                                      bool active) {
  const InterfaceTable table;
  for (const ifaddrs* entry = table.entries; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || name != entry->ifa_name || entry->ifa_addr == nullptr ||
        entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const unsigned running = IFF_UP | IFF_RUNNING;
    if (active && (entry->ifa_flags & running) != running) continue;
    return ipv4Text(entry->ifa_addr);
  }
  return std::nullopt;
}

std::optional<NetworkInterfaceInfo> DiagEnvironmentPosix::veskAdapter() const {
  for (const NetworkInterfaceInfo& entry : interfaces()) {
    if (isVeskAdapterName(entry.name)) return entry;
  }
  return std::nullopt;
}

std::optional<PhysicalAdapter> DiagEnvironmentPosix::physicalAdapter() const {
  const CommandResult result = runCommand(shellCommand("ip route show default 2>/dev/null"), 4096);
  const std::vector<DefaultRouteCandidate> candidates = parseDefaultRouteCandidates(result.output);
  if (candidates.empty()) {
    const DefaultRoute route = defaultRoute();
    if (!route.interfaceName || isVeskAdapterName(*route.interfaceName)) return std::nullopt;
    const std::optional<std::string> address = interfaceIpv4Address(*route.interfaceName, true);
    if (!address) return std::nullopt;
    return PhysicalAdapter{*address, dnsServers(*route.interfaceName)};
  }
  for (const DefaultRouteCandidate& candidate : candidates) {
    if (isVeskAdapterName(candidate.interfaceName)) continue;
    const std::optional<std::string> address = interfaceIpv4Address(candidate.interfaceName, true);
    if (address) return PhysicalAdapter{*address, dnsServers(candidate.interfaceName)};
  }
  return std::nullopt;
}

bool DiagEnvironmentPosix::processRunning(const std::string& name) const {
  return runCommand({"pgrep", "-x", name}, 1024).exitCode == 0;
}

PlatformInfo DiagEnvironmentPosix::platformInfo() const {
  PlatformInfo info;
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) info.hostname = host;
  info.osVersion = trimmed(runCommand(shellCommand("uname -r 2>/dev/null"), 256).output);
  return info;
}

Command DiagEnvironmentPosix::pingCommand(const std::string& host, int32_t count,
                                          int64_t timeoutMs) const {
  // "--" keeps a host that begins with '-' from being read as an option.
  return {"ping", "-c", std::to_string(count), "-W", std::to_string(pingWaitSeconds(timeoutMs)),
          "--",   host};
}

CommandHandle DiagEnvironmentPosix::openCommand(const Command& command,
                                                std::chrono::milliseconds limit) const {
  return startCommandProcess(command, limit);
}

int32_t DiagEnvironmentPosix::closeCommand(CommandHandle handle) const {
  return finishCommandProcess(std::move(handle));
}

std::vector<std::string> DiagEnvironmentPosix::dnsServers(const std::string&) const { return {}; }

}  // namespace vesk::diag
