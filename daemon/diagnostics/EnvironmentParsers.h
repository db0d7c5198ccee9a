// Readers of what the system's tools and files print, for the POSIX and Linux environments:
// routes, the network manager's Wi-Fi line, resolver lists, and the names and numbers the
// environment checks before it runs anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IDiagEnvironment.h"

namespace vesk::diag {

// The gateway and interface of "ip route show default" (the first "via " and "dev " of the text,
// whatever the metrics), or of the BSD-style "route -n get default" ("gateway: ", "interface: ",
// which win). interfaceAddress stays unset.
DefaultRoute parseDefaultRoute(std::string_view text);

// One default route of "ip route show default": its interface and metric (0 without one).
struct DefaultRouteCandidate {
  std::string interfaceName;
  long metric = 0;
};
// Every line with "dev " and "default", ordered by ascending metric (stable).
std::vector<DefaultRouteCandidate> parseDefaultRouteCandidates(std::string_view text);

// The "<ssid>:<signal>" the Wi-Fi pipeline prints, trimmed; not connected when empty.
WifiStatus parseWifiStatus(std::string_view text);

// The IPv4 server addresses in a resolver command's output or a resolver file: tokens split at
// blanks, line ends and ":,()[]", IPv6, 0.0.0.0, 127.0.0.0/8 and 169.254.0.0/16 dropped, in
// order of first appearance.
std::vector<std::string> parseDnsServerList(std::string_view text);

// True for names that look like a tunnel adapter: "vesk", "wintun", "utun" or "tun" anywhere,
// letter case ignored.
bool isVeskAdapterName(std::string_view name);

// True for an interface name that may go into a command line: 1 to 15 letters, digits and
// "-._:".
bool isCommandSafeInterfaceName(std::string_view name);

// White space (blank, tab, line feed, vertical tab, form feed, carriage return) off both ends.
std::string trimmed(std::string_view text);

}  // namespace vesk::diag
