/*
 * Checks the built-in API setting at compile time and hands it out either as text or split into
 * host and port.
 */
#include "TunnelApi.h"

#ifndef VESK_DEM_TUNNEL_API_HOST
#error "VESK_DEM_TUNNEL_API_HOST names the in-tunnel API (dem/reporting/CMakeLists.txt)"
#endif

namespace vesk::dem {

static_assert(splitTunnelApiHost(VESK_DEM_TUNNEL_API_HOST).has_value(),
              "VESK_TUNNEL_API_HOST must be host or host:port, the port 1 to 65535");

std::optional<TunnelApiHost> parseTunnelApiHost(std::string_view text) {
  const std::optional<TunnelApiHostParts> parts = splitTunnelApiHost(text);
  if (!parts) return std::nullopt;
  // The parts are views into text, so the host is copied to let the result outlive the caller's
  // buffer.
  return TunnelApiHost{std::string(parts->host), parts->port};
}

std::string_view tunnelApiSetting() { return VESK_DEM_TUNNEL_API_HOST; }

const TunnelApiHost& tunnelApiHost() {
  // The build refused any setting the splitter refuses (above).
  static const TunnelApiHost api = [] {
    // Split during compilation; the static then builds the owning copy once, on first use.
    constexpr std::optional<TunnelApiHostParts> parts =
        splitTunnelApiHost(VESK_DEM_TUNNEL_API_HOST);
    return TunnelApiHost{std::string(parts->host), parts->port};
  }();
  return api;
}

}  // namespace vesk::dem
