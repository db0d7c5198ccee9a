// The environment as POSIX systems answer alike: commands as child processes, the interface
// table through getifaddrs, routes through ip (route and netstat as fallbacks), ping and
// pgrep. The captive-portal probes, Wi-Fi and the platform's name are left to the platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DiagEnvironmentBase.h"

namespace vesk::diag {

class DiagEnvironmentPosix : public DiagEnvironmentBase {
 public:
  explicit DiagEnvironmentPosix(std::unique_ptr<IDiagnosticProbeUtils> probeUtils);

  std::string hostsFilePath() const override;
  DefaultRoute defaultRoute() const override;
  std::string routes() const override;
  std::vector<NetworkInterfaceInfo> interfaces() const override;
  std::optional<NetworkInterfaceInfo> veskAdapter() const override;
  // The default route of lowest metric whose interface is no tunnel and has an IPv4 address
  // while up and running, with that interface's DNS servers.
  std::optional<PhysicalAdapter> physicalAdapter() const override;
  bool processRunning(const std::string& name) const override;
  // os empty, the host name, and the kernel release.
  PlatformInfo platformInfo() const override;
  // ping -c count -W <whole seconds, at least 1> -- host.
  Command pingCommand(const std::string& host, int32_t count, int64_t timeoutMs) const override;
  CommandHandle openCommand(const Command& command, std::chrono::milliseconds limit) const override;
  int32_t closeCommand(CommandHandle handle) const override;

  // The DNS servers of an interface; none here.
  virtual std::vector<std::string> dnsServers(const std::string& interfaceName) const;

 protected:
  // A fixed command line for the system shell, as written.
  static Command shellCommand(const std::string& line);
  // The interface's first IPv4 address, of an entry that is up and running when active is set.
  static std::optional<std::string> interfaceIpv4Address(const std::string& name, bool active);
};

// The wait, in whole seconds, of a ping with a time-out of timeoutMs: rounded up, at least 1.
int64_t pingWaitSeconds(int64_t timeoutMs);

}  // namespace vesk::diag
