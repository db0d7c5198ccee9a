#include "TunnelApi.h"

#include <algorithm>
#include <cstdlib>

#ifndef VESK_DEM_TUNNEL_API_HOST
#error "VESK_DEM_TUNNEL_API_HOST names the in-tunnel API (dem/reporting/CMakeLists.txt)"
#endif

namespace vesk::dem {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<TunnelApiHost> parseTunnelApiHost(std::string_view text) {
  TunnelApiHost api;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    api.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    api.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (api.host.empty() || rest.find(':', 1) != std::string_view::npos) return std::nullopt;
  }
  if (!rest.empty()) {
    api.port = parsePort(rest.substr(1));
    if (!api.port) return std::nullopt;
  }
  return api;
}

std::string_view tunnelApiSetting() { return VESK_DEM_TUNNEL_API_HOST; }

const TunnelApiHost& tunnelApiHost() {
  static const TunnelApiHost api = [] {
    std::optional<TunnelApiHost> parsed = parseTunnelApiHost(tunnelApiSetting());
    // The configure run refuses a setting this cannot split; never reached in a built tree.
    if (!parsed) std::abort();
    return *parsed;
  }();
  return api;
}

}  // namespace vesk::dem
