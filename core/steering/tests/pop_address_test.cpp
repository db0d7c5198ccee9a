#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "VeskDns.h"
#include "dns_responder.h"
#include "dns_test_util.h"
#include "steering_test_util.h"
#include "vesk-errors.h"
#include "vesk-pop-address.h"

namespace {

using namespace dns_test;
using std::chrono::milliseconds;
using vesk::test::DnsResponder;
using vesk::test::DnsResponderOptions;
using vesk::test::LogCapture;
using vesk::test::Netns;
using vesk::test::TempDir;

std::string text_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  return sockaddr_to_str(&address, text, sizeof(text));
}

uint32_t ipv4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// A steering run whose cached segment has one location per DNS server address.
SteeringArgs args_with_servers(const TempDir& dir, const std::vector<std::string>& servers) {
  std::string locations;
  for (size_t i = 0; i < servers.size(); ++i) {
    locations += (i > 0 ? "," : "") + std::string(R"({"name": "l)") + std::to_string(i) +
                 R"(", "coordinates": {"lat": 1, "long": 2}, "country": "US", "targets": [[")" +
                 servers[i] + R"("]]})";
  }
  vesk::test::write_file(dir.file("segment.json"), R"({"locations": [)" + locations + "]}");
  return steering_test::args_in(dir);
}

TEST(PopAddress, LiteralsAreTakenAsTheyAreAndOtherTextIsRefused) {
  SteeringArgs args;
  sockaddr_storage out{};
  LogCapture log;
  ASSERT_EQ(resolve_pop_address(nullptr, args, "192.0.2.7", &out), ERR_OK);
  EXPECT_EQ(out.ss_family, AF_INET);
  EXPECT_EQ(text_of(out), "192.0.2.7");
  ASSERT_EQ(resolve_pop_address(nullptr, args, "2001:db8::1", &out), ERR_OK);
  EXPECT_EQ(out.ss_family, AF_INET6);
  EXPECT_EQ(text_of(out), "2001:db8::1");
  EXPECT_TRUE(log.contains("Got IP address: <2001:db8::1>"));

  EXPECT_EQ(resolve_pop_address(nullptr, args, "pop.example", &out), ERR_ADDR_RESOLVE);
  EXPECT_TRUE(log.contains("Got bad address, cannot resolve: <pop.example>"));
  EXPECT_FALSE(sockaddr_is_set(&out));
  EXPECT_EQ(resolve_pop_address(nullptr, args, nullptr, &out), ERR_ADDR_RESOLVE);
  args.formation = FORMATION_UNKNOWN;
  EXPECT_EQ(resolve_pop_address(nullptr, args, "#fra1", &out), ERR_ADDR_RESOLVE);
  EXPECT_TRUE(log.contains("Invalid formation, cannot resolve: <#fra1>"));
}

TEST(PopAddress, PopNamesBecomeQueryNamesOnlyWhenTheyAreDnsNames) {
  const std::string suffix = ".pops.test";
  struct Case {
    std::string input;
    std::string query;
  } cases[] = {
      {"#fra1", "fra1" + suffix},
      {"#!fra1", "fra1" + suffix},
      {"#/edge.fra1", "edge.fra1" + suffix},
      {"#?fra1", "?fra1" + suffix},  // not a formation character: part of the name
      {"fra1", ""},
      {"#", ""},
      {"#!", ""},
      {"#a..b", ""},
      {"#.a", ""},
      {"#a b", ""},
      {"#a\tb", ""},
      {"#" + std::string(63, 'x'), std::string(63, 'x') + suffix},
      {"#" + std::string(64, 'x'), ""},
      {"#" + std::string(250, 'x'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pop_name_query_name(c.input.c_str()), c.query) << c.input;
  }
  SteeringArgs args;
  sockaddr_storage out{};
  EXPECT_EQ(resolve_pop_name(nullptr, args, "#a..b", &out), ERR_ADDR_RESOLVE);
}

TEST(PopAddress, ServiceZonesFollowTheFormation) {
  const std::string production = pop_service_zone(FORMATION_PRODUCTION);
  EXPECT_EQ(pop_service_zone(formation_from_str("preprod")), production);
  EXPECT_EQ(pop_service_zone(FORMATION_UNKNOWN), production);
  for (const char* name :
       {"canary", "ci", "dev", "sta", "wvpn", "autodev", "stability", "office"}) {
    EXPECT_NE(pop_service_zone(formation_from_str(name)), production) << name;
  }
}

class PopNameLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vesk::test::is_root()) GTEST_SKIP() << "needs root (CI runs as root)";
    ASSERT_TRUE(ns_.ok());
    ASSERT_EQ(ns_.exec("ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.2/32 dev lo && "
                       "ip -6 addr add 64:ff9b::c000:202/128 dev lo nodad"),
              0);
  }
  int resolve(nat64_args* nat64, const char* input, sockaddr_storage* out) {
    int rc = -1;
    ns_.run([&] { rc = resolve_pop_address(nat64, args_, input, out); });
    return rc;
  }

  Netns ns_{"popname"};
  TempDir dir_;
  SteeringArgs args_ = args_with_servers(dir_, {"192.0.2.1", "192.0.2.2"});
};

TEST_F(PopNameLookup, LastAnsweringServerInListOrderWins) {
  // The second server answers first; list order decides, not arrival.
  ScriptedDnsResponder first(
      "192.0.2.1", 443,
      answering([](DnsMessage m) { return m.txt("status=ok").a("10.1.1.1"); }, milliseconds(150)),
      &ns_);
  ScriptedDnsResponder second("192.0.2.2", 443,
                              answering([](DnsMessage m) { return m.a("10.2.2.2").a("10.2.2.3"); }),
                              &ns_);
  ASSERT_TRUE(first.ok() && second.ok());
  sockaddr_storage out{};
  LogCapture log;
  ASSERT_EQ(resolve(nullptr, "#!fra1", &out), ERR_OK);
  EXPECT_EQ(text_of(out), "10.2.2.2");
  EXPECT_EQ(sockaddr_get_port(&out), 0);
  ASSERT_EQ(first.query_count(), 1u);
  EXPECT_EQ(first.queries()[0].name, "fra1.pops.test");
  EXPECT_EQ(first.queries()[0].type, DNS_TYPE_TXT);
  EXPECT_TRUE(log.contains("Resolving the following domain: <fra1.pops.test>"));
  EXPECT_TRUE(log.contains("got non address answer: 10.2.2.3"));
}

TEST_F(PopNameLookup, NoAnswerIsAnUnresolvedName) {
  ScriptedDnsResponder first("192.0.2.1", 443, answering([](DnsMessage m) { return m; }), &ns_);
  ScriptedDnsResponder second("192.0.2.2", 443,
                              answering([](DnsMessage m) { return m.aaaa("fd00::9"); }), &ns_);
  ASSERT_TRUE(first.ok() && second.ok());
  nat64_args nat64{};  // no NAT64: one pass only
  sockaddr_storage out{};
  LogCapture log;
  EXPECT_EQ(resolve(&nat64, "#fra1", &out), ERR_ADDR_RESOLVE);
  EXPECT_TRUE(log.contains("No answer from pop: 192.0.2.1"));
  EXPECT_TRUE(log.contains("got IPv6 address answer: fd00::9"));
  EXPECT_TRUE(log.contains("Resolving pop name <#fra1> failed with error=ERR_ADDR_RESOLVE"));
  EXPECT_EQ(first.query_count() + second.query_count(), 2u);
}

TEST_F(PopNameLookup, BehindNat64TheSecondPassGoesToConvertedServers) {
  // Nothing listens on the IPv4 servers; the second one answers at its NAT64 address.
  ScriptedDnsResponder converted("64:ff9b::c000:202", 443,
                                 answering([](DnsMessage m) { return m.a("10.3.3.3"); }), &ns_);
  ASSERT_TRUE(converted.ok());
  nat64_args nat64{};
  nat64.state = 2;  // dual stack: IPv4 first
  ASSERT_EQ(sockaddr_from_str(&nat64.prefix, "64:ff9b::", AF_INET6), 0);
  sockaddr_storage out{};
  LogCapture log;
  ASSERT_EQ(resolve(&nat64, "#fra1", &out), ERR_OK);
  EXPECT_EQ(text_of(out), "10.3.3.3");
  EXPECT_EQ(converted.query_count(), 1u);
  EXPECT_TRUE(nat64.last_success_ipv6);
  EXPECT_TRUE(log.contains(
      "resolve_pop_name succeeded with IPv6 address. Setting IPv6 conversion for dual stack"));
  EXPECT_TRUE(
      log.contains("resolve pop name, convert DNS IP : converted IPv6 is 64:ff9b::c000:202"));
}

TEST(PopAddressCheck, NameOfThePopAddressIsResolvedAndCompared) {
  VESK_NEED_ROOT();
  vesk_dns_init();
  Netns ns("popcheck");
  ASSERT_TRUE(ns.ok());
  const std::string zone = pop_service_zone(FORMATION_PRODUCTION);
  const std::string dev_zone = pop_service_zone(formation_from_str("dev"));
  DnsResponderOptions options;
  // Two records of one name: the check expects exactly one address.
  options.extra_options = {"--host-record=10-1-2-9." + zone + ",10.1.2.9",
                           "--host-record=10-1-2-9." + zone + ",10.1.2.10"};
  DnsResponder dnsmasq(ns, {{"10-1-2-3." + zone, "10.1.2.4"}, {"10-1-2-5." + dev_zone, "10.1.2.5"}},
                       options);
  ASSERT_TRUE(dnsmasq.ok());
  LogCapture log;
  dnsmasq.run_client([&] {
    sockaddr_storage pop{};
    sockaddr_set_ipv4(ipv4("10.1.2.3"), htons(443), &pop);
    dummy_dns_query_for_pop_ip_with_ipv4(&pop, 0, FORMATION_PRODUCTION);
    sockaddr_set_ipv4(ipv4("10.1.2.5"), htons(443), &pop);
    dummy_dns_query_for_pop_ip_with_ipv4(&pop, 0, formation_from_str("dev"));
    // The address given, not the socket address, names the host.
    dummy_dns_query_for_pop_ip_with_ipv4(&pop, ipv4("10.1.2.9"), FORMATION_PRODUCTION);
    dummy_dns_query_for_pop_ip_with_ipv4(&pop, ipv4("10.1.2.7"), FORMATION_PRODUCTION);
    return 0;
  });
  EXPECT_TRUE(log.contains("Wrong DNS query result (got: 10.1.2.4 expected: 10.1.2.3)"));
  EXPECT_TRUE(log.contains("DNS query result for 10-1-2-5." + dev_zone + " is 10.1.2.5"));
  EXPECT_FALSE(log.contains("expected: 10.1.2.5"));
  EXPECT_TRUE(log.contains("DNS request for 10-1-2-9." + zone +
                           " discovered 2 addresses, expect to discover 1 IP"));
  EXPECT_TRUE(
      log.contains("vesk_dns_run_query failed (with error 8) for host name: 10-1-2-7." + zone));
}

}  // namespace
