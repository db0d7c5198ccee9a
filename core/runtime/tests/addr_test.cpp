/*
 * Checks the C address helpers with literal texts and hand-worked results: range parsing, socket
 * address handling, NAT64 synthesis, distances, round-trip statistics and the release of address
 * lists. Small helpers turn text into a sockaddr_storage and back, so most tests are tables of
 * texts run through one loop, and a failure names its row. No fixture or state is shared; each
 * test builds its own values on the stack. The list test alone hands heap memory to the code under
 * test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "test_support.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"

namespace {

sockaddr_storage addr_of(const char* text, uint16_t port = 0) {
  sockaddr_storage addr;
  int family = strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
  EXPECT_EQ(sockaddr_from_str(&addr, text, family), 0) << text;
  sockaddr_set_port(htons(port), &addr);
  return addr;
}

// The buffer takes the longest IPv6 text with its terminator. The result is copied into the
// returned string before the buffer goes away.
std::string text_of(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN];
  return sockaddr_to_str(&addr, buf, sizeof(buf));
}

// Takes the value as sockaddr_get_ipv4 and parse_ipv4_range give it, with no byte order change by
// the caller.
std::string ip(uint32_t v) {
  char buf[INET_ADDRSTRLEN];
  return ipv4_to_str(v, buf, sizeof(buf));
}

// The prefix must be IPv6 text, because an active state with a prefix of another family stops the
// process, as the death test below shows. Members not set here stay zero.
nat64_args nat64_with(const char* prefix, int32_t state, int32_t policy) {
  nat64_args nat64{};
  nat64.prefix = addr_of(prefix);
  nat64.state = state;
  nat64.dual_stack_policy = policy;
  return nat64;
}

// The first and last texts are compared only when ok is true, so refused rows leave them empty.
struct RangeCase {
  const char* text;
  bool ok;
  const char* first;
  const char* last;
};

TEST(AddrRange, TextForms) {
  // Far longer than the 15 characters of the longest dotted IPv4 text, so it must be refused by
  // length or by content without overrunning a buffer.
  const std::string long_side(46, '1');
  const RangeCase cases[] = {
      {"  10.0.0.1 - 10.0.0.9  ", true, "10.0.0.1", "10.0.0.9"},
      {"10.0.0.9-10.0.0.1", false, "", ""},
      {"10.0.0.5-10.0.0.5", true, "10.0.0.5", "10.0.0.5"},
      {"-10.0.0.1", false, "", ""},
      {"10.0.0.0/8", true, "10.0.0.0", "10.255.255.255"},
      {" 192.168.7.9/24 ", true, "192.168.7.0", "192.168.7.255"},
      {"10.1.2.3/0", true, "0.0.0.0", "255.255.255.255"},
      {"10.1.2.3/32", true, "10.1.2.3", "10.1.2.3"},
      {"192.168.1.1", true, "192.168.1.1", "192.168.1.1"},
      // Malformed prefixes are refused rather than read as "every address".
      {"10.1.2.3/33", false, "", ""},
      {"10.1.2.3/40", false, "", ""},
      {"10.1.2.3/65", false, "", ""},
      {"10.1.2.3/x", false, "", ""},
      {"10.1.2.3/", false, "", ""},
      {"10.1.2.3/-8", false, "", ""},
      {"10.1.2.3/+8", false, "", ""},
      {"10.1.2.3/8x", false, "", ""},
      {"10.1.2.3 /8", false, "", ""},
      {"10.1.2.300", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    ipv4_range range{};
    EXPECT_EQ(parse_ipv4_range(c.text, strlen(c.text), &range), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip(range.first), c.first) << c.text;
      EXPECT_EQ(ip(range.last), c.last) << c.text;
    }
  }
  ipv4_range range{};
  EXPECT_FALSE(parse_ipv4_range(long_side.c_str(), long_side.size(), &range));
  // The same overlong text as the left side of a dash, so that the range form is tested as well as
  // the single address.
  std::string dashed = long_side + "-10.0.0.1";
  EXPECT_FALSE(parse_ipv4_range(dashed.c_str(), dashed.size(), &range));
  // Only the given length is read: the text goes on past it.
  const char* longer = "10.0.0.1/8 and more";
  ASSERT_TRUE(parse_ipv4_range(longer, 8, &range));
  EXPECT_EQ(ip(range.first), "10.0.0.1");
}

TEST(AddrSockaddr, Helpers) {
  sockaddr_storage v4 = addr_of("192.0.2.1", 443);
  EXPECT_EQ(sockaddr_get_port(&v4), 443);
  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, not of the larger sockaddr_storage
  // that holds them.
  EXPECT_EQ(sockaddr_len(&v4), 16u);
  EXPECT_EQ(ip(sockaddr_get_ipv4(&v4)), "192.0.2.1");
  EXPECT_EQ(sockaddr_get_ipv4(nullptr), 0u);
  sockaddr_storage v6 = addr_of("2001:db8::1", 53);
  EXPECT_EQ(sockaddr_len(&v6), 28u);
  EXPECT_EQ(sockaddr_get_port(&v6), 53);
  EXPECT_EQ(sockaddr_get_ipv4(&v6), 0u);
  EXPECT_TRUE(sockaddr_is_native_ipv6(&v6));

  sockaddr_storage other_port = addr_of("192.0.2.1", 80);
  // Equality looks at family and address and leaves the port out: 443 and 80 make no difference
  // here.
  EXPECT_TRUE(sockaddr_equal(&v4, &other_port));
  EXPECT_FALSE(sockaddr_equal(&v4, &v6));
  sockaddr_storage none_a{}, none_b{};
  // Two addresses without a family are not equal, although their bytes are the same. Callers
  // cannot use the comparison to find out that both are unset.
  EXPECT_FALSE(sockaddr_equal(&none_a, &none_b));

  sockaddr_storage any6 = addr_of("::");
  EXPECT_FALSE(sockaddr_is_set(&any6));
  EXPECT_FALSE(sockaddr_is_native_ipv6(&any6));
  // An IPv4-mapped address counts as set but not as native IPv6, so the two tests are not
  // interchangeable for IPv6 addresses.
  sockaddr_storage mapped = addr_of("::ffff:1.2.3.4");
  EXPECT_TRUE(sockaddr_is_set(&mapped));
  EXPECT_FALSE(sockaddr_is_native_ipv6(&mapped));
  EXPECT_FALSE(sockaddr_is_set(&none_a));

  sockaddr_storage parsed;
  // The fill pattern makes the comparison with zero meaningful: a failed parse must clear the
  // whole storage, not just leave it as it was.
  memset(&parsed, 0xab, sizeof(parsed));
  EXPECT_EQ(sockaddr_from_str(&parsed, "1.2.3.4", 0), ERR_TYPE);
  sockaddr_storage zero{};
  EXPECT_EQ(memcmp(&parsed, &zero, sizeof(zero)), 0);
  EXPECT_EQ(sockaddr_from_str(&parsed, "1.2.3", AF_INET), ERR_TYPE);
  EXPECT_EQ(sockaddr_from_str(&parsed, "1.2.3.4", AF_UNIX), ERR_TYPE);

  char small[8];
  // A short buffer cuts the text and still ends it: seven characters and the terminator fill the
  // eight bytes.
  EXPECT_STREQ(sockaddr_to_str(&v6, small, sizeof(small)), "2001:db");
  EXPECT_STREQ(sockaddr_to_str(nullptr, small, sizeof(small)), "(NULL)");
  EXPECT_STREQ(sockaddr_to_str(&none_a, small, sizeof(small)), "");
  EXPECT_STREQ(sockaddr_to_str_static(&v4), "192.0.2.1");
  EXPECT_STREQ(sockaddr_to_str_static(nullptr), "(NULL)");
  char four[4];
  EXPECT_STREQ(ipv4_to_str(sockaddr_get_ipv4(&v4), four, sizeof(four)), "192");

  sockaddr_storage set{};
  // Address and port are both passed in network byte order, unlike the port that sockaddr_get_port
  // returns.
  sockaddr_set_ipv4(htonl(0x0a000001), htons(7), &set);
  EXPECT_EQ(text_of(set), "10.0.0.1");
  EXPECT_EQ(sockaddr_get_port(&set), 7);
  uint32_t stored = 0;
  store_u32(0xdeadbeef, &stored);
  EXPECT_EQ(stored, 0xdeadbeefu);
}

TEST(AddrSockaddr, InsideTunnelMeansAPrivateServiceAddress) {
  struct Case {
    const char* address;
    bool inside;
  } cases[] = {
      {"10.254.254.1", true}, {"10.0.0.2", true},    {"10.0.0.5", true},      {"10.0.0.3", false},
      {"172.16.9.1", true},   {"172.31.0.2", true},  {"172.32.0.1", false},   {"192.168.1.5", true},
      {"192.169.1.5", false}, {"169.254.1.1", true}, {"198.51.100.1", false}, {"11.0.0.1", false},
  };
  for (const Case& c : cases) {
    const sockaddr_storage address = addr_of(c.address);
    // The bare address and the sockaddr form must agree on each row.
    EXPECT_EQ(is_inside_tunnel(sockaddr_get_ipv4(&address)), c.inside) << c.address;
    EXPECT_EQ(is_sockaddr_inside_tunnel(&address), c.inside) << c.address;
  }
  // An IPv6 address is outside even when it is a unique local one.
  const sockaddr_storage v6 = addr_of("fd00::1");
  EXPECT_FALSE(is_sockaddr_inside_tunnel(&v6));
  EXPECT_FALSE(is_sockaddr_inside_tunnel(nullptr));
}

// RFC 6052, 2.4: the well-known prefix and a /96 network-specific prefix.
TEST(AddrNat64, Rfc6052Synthesis) {
  struct Case {
    const char* prefix;
    const char* ipv4;
    const char* ipv6;
  } cases[] = {
      {"64:ff9b::", "192.0.2.33", "64:ff9b::c000:221"},
      {"64:ff9b::", "192.0.2.1", "64:ff9b::c000:201"},
      {"2001:db8:122:344::", "192.0.2.33", "2001:db8:122:344::c000:221"},
  };
  for (const auto& c : cases) {
    nat64_args nat64 = nat64_with(c.prefix, 1, 0);
    sockaddr_storage addr = addr_of(c.ipv4, 4433);
    EXPECT_TRUE(test_nat64_and_convert_if_needed(&nat64, &addr, false, nullptr, "t"));
    EXPECT_EQ(addr.ss_family, AF_INET6);
    EXPECT_EQ(text_of(addr), c.ipv6);
    // The port has to survive the change of family, because the conversion rewrites the address in
    // place.
    EXPECT_EQ(sockaddr_get_port(&addr), 4433);
    EXPECT_EQ(ip(sockaddr_get_ipv4_from_nat64(&addr)), c.ipv4);
    EXPECT_TRUE(is_ipv6_from_ipv4(&nat64, &addr));
  }
}

// State 0 never converts, even when forced, and state 1 converts without force. In state 2 policy
// 2 or force converts, policy 1 makes NAT64 inactive, and policy 2 alone takes the IPv4 fallback
// away. Force changes the conversion result only, never the other two answers.
TEST(AddrNat64, StatePolicyForceMatrix) {
  struct Case {
    int32_t state, policy;
    bool force, converted, active, fallback;
  } cases[] = {
      {0, 0, false, false, false, true}, {0, 2, true, false, false, true},
      {1, 0, false, true, true, false},  {1, 1, false, true, true, false},
      {2, 0, false, false, true, true},  {2, 0, true, true, true, true},
      {2, 1, false, false, false, true}, {2, 1, true, true, false, true},
      {2, 2, false, true, true, false},  {2, 2, true, true, true, false},
  };
  for (const auto& c : cases) {
    nat64_args nat64 = nat64_with("64:ff9b::", c.state, c.policy);
    sockaddr_storage addr = addr_of("198.51.100.7", 443);
    SCOPED_TRACE(testing::Message()
                 << "state " << c.state << " policy " << c.policy << " force " << c.force);
    EXPECT_EQ(test_nat64_and_convert_if_needed(&nat64, &addr, c.force, nullptr, "t"), c.converted);
    EXPECT_EQ(addr.ss_family, c.converted ? AF_INET6 : AF_INET);
    EXPECT_EQ(nat64_is_active(&nat64), c.active);
    EXPECT_EQ(nat64_allows_ipv4_fallback(&nat64), c.fallback);
  }
}

// The low 32 bits are not examined, so the bare prefix matches as well. 64:ff9b:1::c000:201
// differs in the third group and fails, although it ends in the same IPv4 bits.
TEST(AddrNat64, ConvertedTestComparesOnlyThePrefix) {
  nat64_args nat64 = nat64_with("64:ff9b::", 1, 0);
  const struct {
    const char* addr;
    bool from_ipv4;
  } cases[] = {
      {"64:ff9b::c000:201", true},    {"64:ff9b::", true},        {"2001:db8::c000:201", false},
      {"64:ff9b:1::c000:201", false}, {"2606:4700::1111", false}, {"192.0.2.1", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage addr = addr_of(c.addr);
    EXPECT_EQ(is_ipv6_from_ipv4(&nat64, &addr), c.from_ipv4) << c.addr;
  }
  // With state 0 even a matching address is not taken for a converted one.
  nat64.state = 0;
  sockaddr_storage synthesized = addr_of("64:ff9b::c000:201");
  EXPECT_FALSE(is_ipv6_from_ipv4(&nat64, &synthesized));
}

// The caller's label leads the message. The address is converted in place, so the second call
// starts from the IPv6 result of the first.
TEST(AddrNat64, ConversionLogLine) {
  static log_desc ld = LOG_DESC_INIT("nat64test", LOG_LEVEL_VERBOSE);
  vesk::test::LogCapture log;
  nat64_args nat64 = nat64_with("64:ff9b::", 1, 0);
  sockaddr_storage addr = addr_of("192.0.2.1");
  EXPECT_TRUE(test_nat64_and_convert_if_needed(&nat64, &addr, false, &ld, "pop address"));
  EXPECT_TRUE(log.contains("test_nat64_and_convert_if_needed"));
  EXPECT_TRUE(log.contains("pop address : converted IPv6 is 64:ff9b::c000:201"));
  // Already IPv6: logged the same way, not converted.
  EXPECT_FALSE(test_nat64_and_convert_if_needed(&nat64, &addr, false, &ld, "again"));
  EXPECT_TRUE(log.contains("again : converted IPv6 is 64:ff9b::c000:201"));
}

// The zeroed prefix has family 0, which the assertion must catch before the prefix is compared.
// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the suffix matters.
TEST(AddrNat64DeathTest, ActiveStateWithoutIpv6PrefixStops) {
  nat64_args nat64{};
  nat64.state = 1;
  sockaddr_storage addr = addr_of("2001:db8::1");
  EXPECT_DEATH(is_ipv6_from_ipv4(&nat64, &addr), "nat64_address->ss_family == AF_INET6");
}

// An independent great-circle formula that stays accurate for small distances, where an arc cosine
// loses digits.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  const double r = M_PI / 180;
  double a = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
             std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
  // The same mile chain as the code, so only the formula differs.
  double central_deg = 2 * std::asin(std::sqrt(a)) / r;
  // One degree gives 60 * 1.1515 * 1.609344 = 111.19 km, which fits the 111.2 expected for one
  // degree along the equator.
  return central_deg * 60 * 1.1515 * 1.609344;
}

TEST(AddrDistance, AgreesWithHaversine) {
  EXPECT_NEAR(geo_distance_km(0, 0, 0, 1), 111.2, 0.1);
  const double points[][4] = {
      {52.52, 13.405, 48.8566, 2.3522},  // Berlin - Paris
      {40.7128, -74.006, 51.5074, -0.1278},
      {-33.8688, 151.2093, 35.6762, 139.6503},
      {10, 10, 10.001, 10.001},
  };
  for (const auto& p : points) {
    double expected = haversine_km(p[0], p[1], p[2], p[3]);
    // The relative part covers long routes. For the last pair, some 0.16 km apart, it is almost
    // nothing, and the fixed 0.01 km sets the limit.
    EXPECT_NEAR(geo_distance_km(p[0], p[1], p[2], p[3]), expected, expected * 1e-4 + 0.01);
  }
  // For equal points, rounding can push the argument of an arc cosine just above 1, which yields
  // NaN. Several latitudes are tried because the rounding depends on the value.
  for (double lat : {0.0, 47.3769, -89.9, 12.345678}) {
    double d = geo_distance_km(lat, 8.5417, lat, 8.5417);
    EXPECT_FALSE(std::isnan(d)) << lat;
    EXPECT_NEAR(d, 0.0, 0.01);
  }
}

TEST(AddrRtt, RunningRecord) {
  // A sample of 0 is not counted: 10, 20 and 30 give 60 / 3 = 20, whereas counting the 0 would
  // give a minimum of 0 and an average of 15. A null record is ignored.
  rtt_stats stats{};
  rtt_stats_add(&stats, 10);
  rtt_stats_add(&stats, 0);
  rtt_stats_add(&stats, 20);
  rtt_stats_add(&stats, 30);
  rtt_stats_add(nullptr, 5);
  EXPECT_EQ(stats.count, 3u);
  EXPECT_EQ(stats.min, 10u);
  EXPECT_EQ(stats.avg, 20u);
  EXPECT_EQ(stats.max, 30u);
  EXPECT_EQ(stats.last, 30u);
  // A long session: the weighted sum passes 2^32 and must not wrap the average.
  rtt_stats big{};
  // The sum is 10000000 * 1000 = 10^10, against about 4.29 * 10^9 for 2^32.
  big.count = 10000000;
  big.min = big.avg = big.max = big.last = 1000;
  rtt_stats_add(&big, 1000);
  EXPECT_EQ(big.avg, 1000u);
}

// The release of split-tunnel lists; the sanitizer runs catch a text left behind or freed twice.
TEST(AddrSplitList, ReleasesTheTextsOfCountedEntriesAndTheArray) {
  // The array and its texts come from the C heap because free_addr_list takes ownership of both.
  // Zeroing leaves the unused entry with null pointers.
  auto* list = static_cast<split_tunnel_exclude_t*>(calloc(3, sizeof(split_tunnel_exclude_t)));
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 2; ++i) {
    list[i].address = strdup("10.0.0.0");
    list[i].netmask = strdup("255.0.0.0");
  }
  free_addr_list(list, 2);  // the third entry owns nothing
  free_addr_list(nullptr, 5);
  // A negative count visits no entry, yet the array itself still has to be released.
  free_addr_list(static_cast<split_tunnel_exclude_t*>(calloc(1, sizeof(split_tunnel_exclude_t))),
                 -1);
}

}  // namespace
