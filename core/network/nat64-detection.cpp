#include "nat64-detection.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "VeskDns.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

log_desc ld_nat64detection = LOG_DESC_INIT("nat64detection", LOG_LEVEL_DEBUG);

namespace {

constexpr char kWellKnownName[] = "ipv4only.arpa";

using AddrInfoList = vesk::fn_unique_ptr<addrinfo, vesk_dns_freeaddrinfo>;

const in6_addr& v6_of(const sockaddr_storage& address) {
  return reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
}

// RFC 7050: a synthesised answer carries 192.0.0.170 or 192.0.0.171 in its low 32 bits (the
// only prefix form recognised here is /96).
bool embeds_well_known_ipv4(const sockaddr_storage& address) {
  const uint8_t* bytes = v6_of(address).s6_addr;
  return bytes[12] == 192 && bytes[13] == 0 && bytes[14] == 0 &&
         (bytes[15] == 170 || bytes[15] == 171);
}

int32_t state_result(int32_t state, const char* name) {
  VLOG_D(&ld_nat64detection, "Network state is %s", name);
  return state;
}

}  // namespace

int32_t detect_nat64_and_set_prefix(sockaddr_storage* prefix, bool report_failure, const char*,
                                    bool) {
  addrinfo* raw = nullptr;
  int rc = vesk_dns_getaddrinfo(kWellKnownName, &raw);
  AddrInfoList list(raw);
  if (rc != 0) {
    VLOG_E(&ld_nat64detection, "cannot resolve addr: %s got error: %d (%s)", kWellKnownName, rc,
           error_to_str(rc));
    if (report_failure) {
      VLOG_D(&ld_nat64detection,
             "Network state is NETWORK_NAT64_DETECT_ERROR - failed to detect the state");
      return NETWORK_NAT64_DETECT_ERROR;
    }
    return state_result(NETWORK_NO_NAT64, "NETWORK_NO_NAT64");
  }

  bool has_ipv6 = false;
  bool has_ipv4 = false;
  for (const addrinfo* node = list.get(); node != nullptr; node = node->ai_next) {
    sockaddr_storage address{};
    if (node->ai_addr != nullptr && node->ai_addrlen <= sizeof(address)) {
      std::memcpy(&address, node->ai_addr, node->ai_addrlen);
    }
    char text[INET6_ADDRSTRLEN] = "";
    sockaddr_to_str(&address, text, sizeof(text));
    if (address.ss_family == AF_INET6) {
      if (!sockaddr_is_native_ipv6(&address) || !embeds_well_known_ipv4(address)) {
        VLOG_I(&ld_nat64detection, "resolve addr: %s:%s received invalid NAT64 address",
               kWellKnownName, text);
        continue;
      }
      VLOG_I(&ld_nat64detection, "resolve addr: %s:%s received IPv6 address - NAT64 detected !",
             kWellKnownName, text);
      if (prefix != nullptr) {
        *prefix = address;
        std::memset(&reinterpret_cast<sockaddr_in6*>(prefix)->sin6_addr.s6_addr[12], 0, 4);
        char prefix_text[INET6_ADDRSTRLEN] = "";
        VLOG_I(&ld_nat64detection, "set DNS64 prefix: %s",
               sockaddr_to_str(prefix, prefix_text, sizeof(prefix_text)));
      }
      has_ipv6 = true;
    } else if (address.ss_family == AF_INET) {
      VLOG_I(&ld_nat64detection, "resolved IPv4 %s:%s", kWellKnownName, text);
      has_ipv4 = true;
    } else {
      VLOG_E(&ld_nat64detection, "error - resolve addr: %s - unexpected AF %d", kWellKnownName,
             static_cast<int>(address.ss_family));
    }
  }
  if (has_ipv6 && has_ipv4)
    return state_result(NETWORK_NAT64_DUAL_STACK, "NETWORK_NAT64_DUAL_STACK");
  if (has_ipv6) return state_result(NETWORK_NAT64_IPV6_ONLY, "NETWORK_NAT64_IPV6_ONLY");
  return state_result(NETWORK_NO_NAT64, "NETWORK_NO_NAT64");
}

int32_t test_and_set_nat64_prefix(nat64_args* nat64) {
  if (nat64 == nullptr) return NETWORK_NO_NAT64;
  if (nat64->detection_disabled) {
    nat64->state = NETWORK_NO_NAT64;
    return NETWORK_NO_NAT64;
  }
  sockaddr_storage prefix{};
  int32_t result = detect_nat64_and_set_prefix(&prefix, false, nat64->detection_query,
                                               nat64->detection_use_system_resolver);
  nat64->state = result;
  if (result != NETWORK_NO_NAT64) {
    nat64->prefix = prefix;
    char text[INET6_ADDRSTRLEN] = "";
    VLOG_I(&ld_network, "NAT64 Detected. Prefix is: %s",
           sockaddr_to_str(&nat64->prefix, text, sizeof(text)));
  }
  return result;
}
