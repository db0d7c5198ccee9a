// NAT64 detection (RFC 7050): resolve "ipv4only.arpa", which has IPv4 addresses only, and look
// for IPv6 answers that the network's DNS64 synthesised from them. A synthesised answer gives
// the /96 prefix under which IPv4 PoP addresses can be reached over IPv6.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "utils/base/vesk_addr.h"
#include "vesk-log.h"

// The "nat64detection" module; registered with the network module's hooks.
extern log_desc ld_nat64detection;

// The network states a detection finds.
enum nat64_network_state : int32_t {
  NETWORK_NAT64_DETECT_ERROR = -1,  // the name did not resolve; only with report_failure
  NETWORK_NO_NAT64 = 0,
  NETWORK_NAT64_IPV6_ONLY = 1,   // synthesised IPv6 answers, no IPv4 answer
  NETWORK_NAT64_DUAL_STACK = 2,  // synthesised IPv6 answers and IPv4 answers
};

// Resolves the well-known name; writes prefix (the answer with its last 32 bits cleared) only
// when an IPv6 answer embeds the name's well-known IPv4 address 192.0.0.170 or 192.0.0.171
// (the last such answer wins). Any other IPv6 answer is ignored, so a stray or forged record
// cannot redirect IPv4 traffic. The DNS hint and the OS-resolver flag are accepted for the
// interface's sake and do not change the lookup.
int32_t detect_nat64_and_set_prefix(sockaddr_storage* prefix, bool report_failure,
                                    const char* dns_hint, bool use_os_resolver);

// Detection into a block: none when the block disables it (result 0, the prefix left as it
// was), else the result and, when it is not 0, the prefix.
int32_t test_and_set_nat64_prefix(nat64_args* nat64);
