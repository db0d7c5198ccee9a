// The in-tunnel API every monitoring request goes to (the configuration fetch, the report and
// hardware-metrics uploads) and that the daemon's messages point at: the build setting
// VESK_TUNNEL_API_HOST, shared with the client daemon's tunnelless collector, "host" or
// "host:port". The port is split off before anything else sees the name: the name is what is
// resolved and what the Host field, SNI and certificate check carry, the port where the
// connection goes (443 without one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dem {

struct TunnelApiHost {
  std::string host;
  std::optional<std::uint16_t> port;  // absent: the exchange's 443

  bool operator==(const TunnelApiHost&) const = default;
};

// "name", "name:port", "[v6 address]" or "[v6 address]:port", port 1 to 65535 in digits;
// nothing for any other text (an empty name, a bad port, a colon in a bare name).
std::optional<TunnelApiHost> parseTunnelApiHost(std::string_view text);

// The setting's value, "host" or "host:port" as built.
std::string_view tunnelApiSetting();
// The setting, split (checked when the tree is configured).
const TunnelApiHost& tunnelApiHost();

}  // namespace vesk::dem
