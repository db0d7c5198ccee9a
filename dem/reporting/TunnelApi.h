// The in-tunnel API every monitoring request goes to (the configuration fetch, the report and
// hardware-metrics uploads) and that the daemon's messages point at: the build setting
// VESK_TUNNEL_API_HOST, shared with the client daemon's tunnelless collector, "host" or
// "host:port". The port is split off before anything else sees the name: the name is what is
// resolved and what the Host field, SNI and certificate check carry, the port where the
// connection goes (443 without one).
#pragma once

#include <cstddef>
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

// The setting's two parts, as views of its text.
struct TunnelApiHostParts {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// "name", "name:port", "[v6 address]" or "[v6 address]:port", port 1 to 65535 in at most five
// digits; nothing for any other text (an empty name, a bad port, a colon in a bare name). A
// constant expression, so that the build refuses a setting this refuses (TunnelApi.cpp), as
// the configure check does (TunnelApiHost.cmake).
constexpr std::optional<TunnelApiHostParts> splitTunnelApiHost(std::string_view text) {
  TunnelApiHostParts parts;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    parts.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    parts.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (parts.host.empty() || rest.find(':', 1) != std::string_view::npos) return std::nullopt;
  }
  if (rest.empty()) return parts;
  const std::string_view digits = rest.substr(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  parts.port = static_cast<std::uint16_t>(value);
  return parts;
}

// The same, owning its text.
std::optional<TunnelApiHost> parseTunnelApiHost(std::string_view text);

// The setting's value, "host" or "host:port" as built.
std::string_view tunnelApiSetting();
// The setting, split (checked when the tree is configured and built, so never refused here).
const TunnelApiHost& tunnelApiHost();

}  // namespace vesk::dem
