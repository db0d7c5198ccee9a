// Socket-address, IPv4-range, NAT64, distance and round-trip helpers of the procedural core.
// Addresses are sockaddr_storage values holding AF_INET or AF_INET6; any other family counts
// as no address. Nothing here allocates or locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "vesk-log.h"

uint32_t sockaddr_get_ipv4(const sockaddr_storage* addr);
uint32_t sockaddr_get_ipv4_from_nat64(const sockaddr_storage* addr);
// Whether the address is a PoP service address as seen from inside a tunnel: a private IPv4
// address (network order) whose last octet is 1, 2 or 5. A client whose PoP has such an address
// sits behind another tunnel end (an edgebox).
bool is_inside_tunnel(uint32_t ipv4);
// is_inside_tunnel of an IPv4 socket address; false for any other family and for null.
bool is_sockaddr_inside_tunnel(const sockaddr_storage* address);
void sockaddr_set_ipv4(uint32_t ipv4, uint16_t port, sockaddr_storage* addr);
void sockaddr_set_port(uint16_t port, sockaddr_storage* addr);
uint16_t sockaddr_get_port(const sockaddr_storage* addr);
socklen_t sockaddr_len(const sockaddr_storage* addr);
bool sockaddr_equal(const sockaddr_storage* a, const sockaddr_storage* b);
bool sockaddr_is_set(const sockaddr_storage* addr);
bool sockaddr_is_native_ipv6(const sockaddr_storage* addr);
const char* sockaddr_to_str(const sockaddr_storage* addr, char* buf, size_t size);
// The text lives in a buffer of the calling thread, overwritten by its next call.
const char* sockaddr_to_str_static(const sockaddr_storage* addr);
const char* ipv4_to_str(uint32_t ipv4, char* buf, size_t size);
// 0, or ERR_TYPE (positive) for family 0, an unknown family or a text that does not parse.
int sockaddr_from_str(sockaddr_storage* addr, const char* text, int family);
void store_u32(uint32_t value, uint32_t* dest);

// Both addresses in network byte order.
struct ipv4_range {
  uint32_t first;
  uint32_t last;
};

// "a - b", "a/prefix" (prefix 0..32 in digits) or a single address; the text is not
// NUL-terminated.
bool parse_ipv4_range(const char* text, size_t len, ipv4_range* out);

// One IPv4 range of a split-tunnel list as the tunnelless configuration delivers it. Both
// texts are malloc'd copies that the entry owns.
struct split_tunnel_exclude_t {
  char* address;  // the network address as given, dotted (not masked)
  struct {
    uint32_t address;  // network order
    int32_t prefix;
  } subnet;
  char* netmask;          // dotted
  uint32_t netmask_bits;  // network order
  int32_t prefix;
};

// Frees both texts of the first count entries, then the array (malloc'd); a null array does
// nothing, a count of 0 or less frees only the array.
void free_addr_list(split_tunnel_exclude_t* list, int count);

double geo_distance_km(double lat1, double lon1, double lat2, double lon2);

struct rtt_stats {
  uint32_t count;
  uint32_t min;
  uint32_t avg;
  uint32_t max;
  uint32_t last;
};

void rtt_stats_add(rtt_stats* stats, uint32_t sample);

// The NAT64 situation of one library context, written by the NAT64 detection.
struct nat64_args {
  sockaddr_storage prefix;    // AF_INET6 whenever state is not 0; the last 32 bits are zero
  int32_t state;              // 0 none, 1 IPv6-only behind NAT64, 2 dual stack with NAT64
  int32_t dual_stack_policy;  // 1 never NAT64 on dual stack, 2 always, otherwise on request
  bool last_success_ipv6;
  // Settings of the detection itself.
  char detection_query[1025];
  bool detection_disabled;
  bool detection_use_system_resolver;
};

bool nat64_is_active(const nat64_args* nat64);
// True when the address carries the NAT64 prefix in its first 96 bits.
bool is_ipv6_from_ipv4(const nat64_args* nat64, const sockaddr_storage* addr);
bool test_nat64_and_convert_if_needed(const nat64_args* nat64, sockaddr_storage* addr, bool force,
                                      const log_desc* ld, const char* message);
bool nat64_allows_ipv4_fallback(const nat64_args* nat64);
void add_nat64_prefix_and_convert_ipv4_to_ipv6(const sockaddr_storage* nat64_address,
                                               sockaddr_storage* addr);
