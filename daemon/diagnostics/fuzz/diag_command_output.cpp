// The readers of what the environment's commands and files print, on any text: the default
// route (iproute2 and BSD forms), the route candidates with their metrics, the network manager's
// Wi-Fi line and resolver server lists. The first byte picks the reader.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "EnvironmentParsers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = vesk::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const vesk::diag::DefaultRoute route = vesk::diag::parseDefaultRoute(text);
      if (route.interfaceAddress) std::abort();
      if (route.gateway && route.gateway->size() > text.size()) std::abort();
      break;
    }
    case 1: {
      const auto candidates = vesk::diag::parseDefaultRouteCandidates(text);
      for (size_t i = 1; i < candidates.size(); ++i) {
        if (candidates[i - 1].metric > candidates[i].metric) std::abort();
      }
      break;
    }
    case 2: {
      const vesk::diag::WifiStatus wifi = vesk::diag::parseWifiStatus(text);
      if (!wifi.connected && (!wifi.ssid.empty() || wifi.signal != 0)) std::abort();
      break;
    }
    default: {
      for (const std::string& server : vesk::diag::parseDnsServerList(text)) {
        in_addr address{};
        if (inet_pton(AF_INET, server.c_str(), &address) != 1) std::abort();
        const uint32_t host = ntohl(address.s_addr);
        if (host == 0 || (host >> 24) == 127 || (host >> 16) == 0xA9FE) std::abort();
      }
      break;
    }
  }
  return 0;
}
