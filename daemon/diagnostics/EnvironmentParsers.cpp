/*
 * Finds values in printed text by searching for literal markers or separators, cutting at the next
 * delimiter and trimming what is left. Text that does not match yields default fields or an empty
 * list, not an error, so callers have to test for empty values. The functions keep no state
 * between calls. The two name tests at the end work on interface names and not on tool output.
 */
#include "EnvironmentParsers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <locale>

#include "rt_utils.h"

namespace vesk::diag {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The text from position up to the first of the stop characters (or the end).
std::string_view upTo(std::string_view text, size_t position, std::string_view stops) {
  // position must not exceed the text's size, or substr throws; the callers pass the end of a
  // marker they have just found. Without a stop character find_first_of gives npos, and the whole
  // rest is returned.
  const std::string_view rest = text.substr(position);
  return rest.substr(0, rest.find_first_of(stops));
}

// strtol of the text after the first "metric " of a line; 0 without one.
long metricOf(std::string_view line) {
  const size_t at = line.find("metric ");
  if (at == std::string_view::npos) return 0;
  // strtol needs a terminated string, which a view into a larger text is not, hence the copy.
  // "metric 100 onlink" gives 100.
  const std::string number(line.substr(at + 7));
  return std::strtol(number.c_str(), nullptr, 10);
}

}  // namespace

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists at this point, so last is valid and not before first: "  eth0\n"
  // has first 2 and last 5, which keeps 4 characters.
  const size_t last = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(first, last - first + 1));
}

DefaultRoute parseDefaultRoute(std::string_view text) {
  DefaultRoute route;
  if (text.size() <= 3) return route;
  // A value ends at the next blank or line end: the text may hold more than one route.
  if (const size_t via = text.find("via "); via != std::string_view::npos) {
    const size_t start = via + 4;
    const size_t end = text.find_first_of(" \n", start);
    // The gateway is taken only when a blank or line end follows it; the interface below may also
    // run to the end of the text.
    if (start < text.size() && end != std::string_view::npos) {
      route.gateway = trimmed(text.substr(start, end - start));
    }
  }
  // In "default dev eth0 proto dhcp" the marker is at 8, so the value starts at 12 and ends before
  // the blank at 16: "eth0".
  if (const size_t dev = text.find("dev "); dev != std::string_view::npos) {
    if (dev + 4 < text.size()) route.interfaceName = trimmed(upTo(text, dev + 4, " \n"));
  }
  // The BSD-style fallback's lines.
  if (text.size() > 8) {
    // Runs after the "via " search and so overwrites its result. The value ends only at the line
    // end, and trimming removes the blanks around it.
    if (const size_t at = text.find("gateway: "); at != std::string_view::npos) {
      route.gateway = trimmed(upTo(text, at + 9, "\n"));
    }
  }
  if (text.size() > 10) {
    if (const size_t at = text.find("interface: "); at != std::string_view::npos) {
      route.interfaceName = trimmed(upTo(text, at + 11, "\n"));
    }
  }
  return route;
}

std::vector<DefaultRouteCandidate> parseDefaultRouteCandidates(std::string_view text) {
  std::vector<DefaultRouteCandidate> candidates;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack a line feed; emptying the text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t dev = line.find("dev ");
    if (line.size() <= 3 || dev == std::string_view::npos ||
        line.find("default") == std::string_view::npos) {
      continue;
    }
    candidates.push_back({trimmed(upTo(line, dev + 4, " ")), metricOf(line)});
  }
  // A route without a metric counts as 0 and comes first: 600, none, 100 is ordered none, 100,
  // 600. Stability keeps the printed order among equal metrics.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DefaultRouteCandidate& a, const DefaultRouteCandidate& b) {
                     return a.metric < b.metric;
                   });
  return candidates;
}

WifiStatus parseWifiStatus(std::string_view text) {
  WifiStatus status;
  const std::string line = trimmed(text);
  if (line.empty()) return status;
  status.connected = true;
  // Splits at the last colon because the network name may contain colons itself: "cafe:guest:70"
  // gives "cafe:guest" and 70. A line without a colon is all name and leaves the signal at its
  // default.
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos) {
    status.ssid = line;
    return status;
  }
  status.ssid = line.substr(0, colon);
  // As std::stoi: leading blanks and a sign, trailing characters ignored; 0 when out of range.
  const std::string number = line.substr(colon + 1);
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long value = std::strtol(number.c_str(), &end, 10);
  if (end != number.c_str() && errno == 0 && value >= INT32_MIN && value <= INT32_MAX) {
    status.signal = static_cast<int32_t>(value);
  }
  return status;
}

std::vector<std::string> parseDnsServerList(std::string_view text) {
  std::vector<std::string> servers;
  for (const std::string& token : vesk::rt::split(std::string(text), " \t\r\n:,()[]")) {
    const sockaddr_storage address = vesk::rt::sockaddrFromString(token);
    if (address.ss_family != AF_INET) continue;
    const in_addr ipv4 = reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    // Host order puts the first octet in the top byte on every machine, so the shifts below
    // compare prefixes: 169.254 is 0xA9 and 0xFE, hence 0xA9FE.
    const uint32_t host_order = ntohl(ipv4.s_addr);
    if (host_order == 0 || (host_order >> 24) == 127 || (host_order >> 16) == 0xA9FE) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &ipv4, dotted, sizeof(dotted)) == nullptr) continue;
    // Compares the text inet_ntop printed, not the token, so that one address has one spelling
    // when duplicates are dropped.
    if (std::find(servers.begin(), servers.end(), dotted) == servers.end()) {
      servers.emplace_back(dotted);
    }
  }
  return servers;
}

bool isVeskAdapterName(std::string_view name) {
  if (name.empty()) return false;
  const std::locale locale;
  std::string lower(name);
  for (char& c : lower) c = std::tolower(c, locale);
  // Matches anywhere in the lowered name, so "Utun3" counts as a tunnel adapter.
  for (std::string_view pattern : {"vesk", "wintun", "utun", "tun"}) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

// The limit of 15 is Linux's longest interface name, 16 bytes with the terminator. Explicit ASCII
// ranges keep the answer independent of the locale; blanks, quotes, semicolons and dollar signs,
// which a shell would interpret, are refused.
bool isCommandSafeInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

}  // namespace vesk::diag
