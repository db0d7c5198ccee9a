// The environment of a Linux run: the POSIX answers plus the captive-portal probes, Wi-Fi from
// the network manager, the platform's name, and an interface's DNS servers from
// systemd-resolved, the network manager or the resolver files. Its probe utilities bind a
// request with a source address to the interface that holds it.
#pragma once

#include <string>
#include <vector>

#include "DiagEnvironmentPosix.h"
#include "DiagnosticProbeUtils.h"

namespace vesk::diag {

class DiagnosticProbeUtilsLinux : public DiagnosticProbeUtils {
 public:
  // SO_BINDTODEVICE to the interface holding sourceAddress, so that the request leaves through
  // it even while the tunnel's routes are in place; any failure leaves the socket unbound.
  void socketOptionHook(int fd, const std::string& sourceAddress) const override;
};

class DiagEnvironmentLinux : public DiagEnvironmentPosix {
 public:
  DiagEnvironmentLinux();

  std::vector<CaptivePortalProbeUrl> captivePortalProbeUrls() const override;
  WifiStatus wifiStatus() const override;
  PlatformInfo platformInfo() const override;
  // The first source that names an IPv4 server: resolvectl, nmcli, the backup of the resolver
  // file that the daemon keeps while it manages the file, the file. A name that could change the
  // command line runs nothing.
  std::vector<std::string> dnsServers(const std::string& interfaceName) const override;
};

}  // namespace vesk::diag
