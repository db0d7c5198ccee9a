/*
 * Reads, writes, compares and prints IPv4 and IPv6 addresses held in sockaddr_storage, parses IPv4
 * ranges, and turns IPv4 addresses into IPv6 ones behind a NAT64 prefix. A distance calculation,
 * running sample statistics and a list release stand beside these. IPv4 values are passed as
 * uint32_t in network byte order and go to host order just where bits or sizes matter. The
 * ss_family field decides how the rest of a storage is read. For NAT64, the state and the
 * dual-stack policy together decide whether an address is converted.
 */
#include "utils/base/vesk_addr.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vesk-errors.h"

namespace {

constexpr size_t kAddrText = INET6_ADDRSTRLEN;  // 46 with the terminator
constexpr double kPi = 3.14159;

const sockaddr_in* as_in(const sockaddr_storage* addr) {
  return reinterpret_cast<const sockaddr_in*>(addr);
}
const sockaddr_in6* as_in6(const sockaddr_storage* addr) {
  return reinterpret_cast<const sockaddr_in6*>(addr);
}

// Cuts the text to fit and always ends it with a zero byte, unless size is 0, when buf is not
// touched at all.
void copy_cut(const char* text, char* buf, size_t size) {
  if (size == 0) return;
  size_t n = strnlen(text, size - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
}

void trim(const char*& begin, const char*& end) {
  while (begin < end && isspace(static_cast<unsigned char>(*begin))) begin++;
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) end--;
}

bool parse_ipv4(const char* begin, const char* end, uint32_t* out) {
  size_t n = static_cast<size_t>(end - begin);
  // inet_pton needs a terminated string and the range has none, so it is copied. Refusing 46
  // characters or more leaves room for the terminator.
  if (n >= kAddrText) return false;
  char piece[kAddrText];
  memcpy(piece, begin, n);
  piece[n] = '\0';
  in_addr addr{};
  if (inet_pton(AF_INET, piece, &addr) != 1) return false;
  *out = addr.s_addr;
  return true;
}

// A prefix length is one or two digits with a value of 0 to 32; nothing else is a prefix.
bool parse_prefix_length(const char* begin, const char* end, int* out) {
  size_t n = static_cast<size_t>(end - begin);
  // Two digits at most also keep value small enough that it cannot overflow. "08" is read as 8,
  // and "33" fails the check below.
  if (n == 0 || n > 2) return false;
  int value = 0;
  for (const char* p = begin; p < end; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    value = value * 10 + (*p - '0');
  }
  if (value > 32) return false;
  *out = value;
  return true;
}

}  // namespace

uint32_t sockaddr_get_ipv4(const sockaddr_storage* addr) {
  if (addr == nullptr || addr->ss_family != AF_INET) return 0;
  return as_in(addr)->sin_addr.s_addr;
}

bool is_inside_tunnel(uint32_t ipv4) {
  const uint32_t host = ntohl(ipv4);
  const uint32_t last = host & 0xFF;
  const bool is_private = (host >> 24) == 10 || (host >> 20) == (172u << 4 | 1) ||
                          (host >> 16) == (192u << 8 | 168) || (host >> 16) == (169u << 8 | 254);
  return is_private && (last == 1 || last == 2 || last == 5);
}

bool is_sockaddr_inside_tunnel(const sockaddr_storage* address) {
  if (address == nullptr || address->ss_family != AF_INET) return false;
  return is_inside_tunnel(sockaddr_get_ipv4(address));
}

uint32_t sockaddr_get_ipv4_from_nat64(const sockaddr_storage* addr) {
  if (addr == nullptr || addr->ss_family != AF_INET6) return 0;
  uint32_t ipv4;
  // Takes the last four bytes of whatever IPv6 address it gets, without looking at the prefix:
  // 64:ff9b::c000:201 gives 192.0.2.1. is_ipv6_from_ipv4 is the check for the prefix.
  memcpy(&ipv4, as_in6(addr)->sin6_addr.s6_addr + 12, sizeof(ipv4));
  return ipv4;
}

void sockaddr_set_ipv4(uint32_t ipv4, uint16_t port, sockaddr_storage* addr) {
  auto* in = reinterpret_cast<sockaddr_in*>(addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = ipv4;
  // The port is stored as given and so must be in network byte order, whereas sockaddr_get_port
  // returns host order.
  in->sin_port = port;
}

// Both families keep the port at the same position.
void sockaddr_set_port(uint16_t port, sockaddr_storage* addr) {
  reinterpret_cast<sockaddr_in*>(addr)->sin_port = port;
}

uint16_t sockaddr_get_port(const sockaddr_storage* addr) { return ntohs(as_in(addr)->sin_port); }

socklen_t sockaddr_len(const sockaddr_storage* addr) {
  // Every family other than IPv6 gets the IPv4 length, an unset one too.
  return addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Compares family and address but not the port. Two storages of another family are never equal,
// even when both are zeroed.
bool sockaddr_equal(const sockaddr_storage* a, const sockaddr_storage* b) {
  if (a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET) return as_in(a)->sin_addr.s_addr == as_in(b)->sin_addr.s_addr;
  if (a->ss_family == AF_INET6) {
    return memcmp(&as_in6(a)->sin6_addr, &as_in6(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

bool sockaddr_is_set(const sockaddr_storage* addr) {
  if (addr->ss_family == AF_INET) return as_in(addr)->sin_addr.s_addr != 0;
  if (addr->ss_family == AF_INET6) return !IN6_IS_ADDR_UNSPECIFIED(&as_in6(addr)->sin6_addr);
  return false;
}

bool sockaddr_is_native_ipv6(const sockaddr_storage* addr) {
  if (addr->ss_family != AF_INET6) return false;
  const in6_addr* a = &as_in6(addr)->sin6_addr;
  // Leaves out :: and IPv4-mapped addresses such as ::ffff:192.0.2.1. An address behind a NAT64
  // prefix still counts as native here.
  return !IN6_IS_ADDR_UNSPECIFIED(a) && !IN6_IS_ADDR_V4MAPPED(a);
}

const char* sockaddr_to_str(const sockaddr_storage* addr, char* buf, size_t size) {
  // The text for null is a constant and buf stays unwritten, so callers must use the returned
  // pointer and not buf.
  if (addr == nullptr) return "(NULL)";
  char text[kAddrText] = "";
  if (addr->ss_family == AF_INET) {
    inet_ntop(AF_INET, &as_in(addr)->sin_addr, text, sizeof(text));
  } else if (addr->ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &as_in6(addr)->sin6_addr, text, sizeof(text));
  }
  copy_cut(text, buf, size);
  return buf;
}

const char* sockaddr_to_str_static(const sockaddr_storage* addr) {
  // One buffer per thread: the next call on the same thread overwrites the text, so two results
  // cannot be used in one log line.
  thread_local char text[kAddrText];
  return sockaddr_to_str(addr, text, sizeof(text));
}

const char* ipv4_to_str(uint32_t ipv4, char* buf, size_t size) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr addr{};
  addr.s_addr = ipv4;
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  copy_cut(text, buf, size);
  return buf;
}

int sockaddr_from_str(sockaddr_storage* addr, const char* text, int family) {
  memset(addr, 0, sizeof(*addr));
  if (family == 0) return ERR_TYPE;
  // The family is set before the text is parsed and stays set after a failure, so callers have to
  // check the result. The port is 0 either way.
  addr->ss_family = static_cast<sa_family_t>(family);
  int rc = 0;
  if (family == AF_INET) {
    rc = inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(addr)->sin_addr);
  } else if (family == AF_INET6) {
    rc = inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(addr)->sin6_addr);
  }
  return rc == 1 ? 0 : ERR_TYPE;
}

void store_u32(uint32_t value, uint32_t* dest) { *dest = value; }

// Takes "a-b", "a/n" or a single address, and looks for the dash first. Blanks are trimmed at the
// outer ends and around a dash, but not around a slash. The bounds are inclusive and in network
// byte order. On false, out may already hold a first value and must not be used.
bool parse_ipv4_range(const char* text, size_t len, ipv4_range* out) {
  if (text == nullptr || out == nullptr) return false;
  const char* begin = text;
  const char* end = text + len;
  if (const char* dash = static_cast<const char*>(memchr(begin, '-', len)); dash != nullptr) {
    const char *a = begin, *a_end = dash, *b = dash + 1, *b_end = end;
    trim(a, a_end);
    trim(b, b_end);
    if (!parse_ipv4(a, a_end, &out->first) || !parse_ipv4(b, b_end, &out->last)) return false;
    // Compared in host order, because in network order a little-endian machine would give the last
    // octet the most weight.
    return ntohl(out->last) >= ntohl(out->first);
  }
  trim(begin, end);
  const char* slash =
      static_cast<const char*>(memchr(begin, '/', static_cast<size_t>(end - begin)));
  if (slash == nullptr) {
    if (!parse_ipv4(begin, end, &out->first)) return false;
    out->last = out->first;
    return true;
  }
  uint32_t addr;
  int prefix;
  if (!parse_ipv4(begin, slash, &addr) || !parse_prefix_length(slash + 1, end, &prefix)) {
    return false;
  }
  uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  uint32_t host = ntohl(addr);
  out->first = htonl(host & mask);
  out->last = htonl(host | ~mask);
  return true;
}

double geo_distance_km(double lat1, double lon1, double lat2, double lon2) {
  double rlat1 = lat1 * kPi / 180, rlat2 = lat2 * kPi / 180;
  double dlon = (lon1 - lon2) * kPi / 180;
  double cosine = sin(rlat1) * sin(rlat2) + cos(rlat1) * cos(rlat2) * cos(dlon);
  // Rounding can carry the cosine of two equal points just past 1, where acos gives NaN.
  cosine = std::fmin(1.0, std::fmax(-1.0, cosine));
  double degrees = acos(cosine) * 180 / kPi;
  // The factors make about 111.19 km for each degree of arc between the points.
  return degrees * 60 * 1.1515 * 1.609344;
}

void rtt_stats_add(rtt_stats* stats, uint32_t sample) {
  // A sample of 0 counts as no measurement. Let through, it would hold min at 0 for good.
  if (stats == nullptr || sample == 0) return;
  uint32_t n = stats->count;
  stats->last = sample;
  stats->count++;
  if (n == 0) {
    stats->min = stats->avg = stats->max = sample;
    return;
  }
  // 64-bit so that the weighted sum of a long session does not wrap.
  uint64_t sum = static_cast<uint64_t>(sample) + static_cast<uint64_t>(n) * stats->avg;
  // The average is rebuilt from the previous one, with the fraction cut at each step: samples 10,
  // 15 and 11 give 10, then 25 / 2 = 12, then 35 / 3 = 11.
  stats->avg = static_cast<uint32_t>(sum / (static_cast<uint64_t>(n) + 1));
  if (sample > stats->max) stats->max = sample;
  if (sample < stats->min) stats->min = sample;
}

bool nat64_is_active(const nat64_args* nat64) {
  if (nat64->state == 1) return true;
  // In state 2 NAT64 is active under every policy but 1, while state 1 does not look at the
  // policy.
  if (nat64->state == 2) return nat64->dual_stack_policy != 1;
  return false;
}

bool is_ipv6_from_ipv4(const nat64_args* nat64, const sockaddr_storage* addr) {
  if (!nat64_is_active(nat64)) return false;
  const sockaddr_storage* nat64_address = &nat64->prefix;
  // Asserted only once NAT64 is known to be active, so an inactive one may have its prefix unset.
  VESK_ASSERT(nat64_address->ss_family == AF_INET6);
  if (addr->ss_family != AF_INET6) return false;
  // The prefix is the first 12 bytes (96 bits), and the last 4 bytes hold the IPv4 address.
  return memcmp(as_in6(addr)->sin6_addr.s6_addr, as_in6(nat64_address)->sin6_addr.s6_addr, 12) == 0;
}

void add_nat64_prefix_and_convert_ipv4_to_ipv6(const sockaddr_storage* nat64_address,
                                               sockaddr_storage* addr) {
  VESK_ASSERT(nat64_address->ss_family == AF_INET6);
  // Rewrites addr in place. The port is left alone and stays valid, as it has the same position in
  // both families.
  uint32_t ipv4 = as_in(addr)->sin_addr.s_addr;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
  in6->sin6_family = AF_INET6;
  memcpy(in6->sin6_addr.s6_addr, as_in6(nat64_address)->sin6_addr.s6_addr, 12);
  memcpy(in6->sin6_addr.s6_addr + 12, &ipv4, sizeof(ipv4));
}

bool test_nat64_and_convert_if_needed(const nat64_args* nat64, sockaddr_storage* addr, bool force,
                                      const log_desc* ld, const char* message) {
  // This differs from nat64_is_active: in state 2 only policy 2 or force leads to a conversion, so
  // with policy 0 and no force NAT64 is active and the address still stays IPv4.
  bool applies =
      nat64->state == 1 || (nat64->state == 2 && (force || nat64->dual_stack_policy == 2));
  if (!applies) return false;
  VESK_ASSERT(nat64->prefix.ss_family == AF_INET6);
  bool converted = false;
  if (addr->ss_family == AF_INET) {
    add_nat64_prefix_and_convert_ipv4_to_ipv6(&nat64->prefix, addr);
    converted = true;
  }
  if (ld != nullptr) {
    char text[kAddrText];
    vesk_log(ld, LOG_LEVEL_INFO, "test_nat64_and_convert_if_needed", __LINE__,
             "%s : converted IPv6 is %s", message != nullptr ? message : "",
             sockaddr_to_str(addr, text, sizeof(text)));
  }
  // True only if addr was rewritten. An address that is already IPv6 is left as it is and gives
  // false.
  return converted;
}

// State 1 rules IPv4 out, state 2 does so only under policy 2, and any other state allows it.
bool nat64_allows_ipv4_fallback(const nat64_args* nat64) {
  if (nat64->state == 2) return nat64->dual_stack_policy != 2;
  if (nat64->state == 1) return false;
  return true;
}

// The array and both strings of each entry must come from malloc. A null string is fine for free,
// but count must not exceed the entries filled in. The caller's own pointer is left dangling.
void free_addr_list(split_tunnel_exclude_t* list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) {
    free(list[i].address);
    free(list[i].netmask);
  }
  free(list);
}
