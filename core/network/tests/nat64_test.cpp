// NAT64 detection against a DNS64 resolver (unbound) and against answers no honest DNS64
// gives (the scripted responder), each the namespace's resolver through its resolv.conf.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "dns64_resolver.h"
#include "nat64-detection.h"
#include "network_test_util.h"
#include "scripted_dns_responder.h"
#include "test_support.h"

namespace {

using vesk::test::Dns64Resolver;
using vesk::test::Dns64ResolverOptions;
using vesk::test::DnsMessage;
using vesk::test::DnsQuery;
using vesk::test::DnsReply;
using vesk::test::Netns;
using vesk::test::ScriptedDnsResponder;

// DNS record type numbers as they appear in a question; the scripted responder uses them to choose
// which list of addresses to answer with.
constexpr uint16_t kA = 1;
constexpr uint16_t kAAAA = 28;

std::string text_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  return sockaddr_to_str(&address, text, sizeof(text));
}

// The defaults mark what was not written: -99 is none of the expected results, and a zeroed prefix
// has address family 0.
struct Detection {
  int32_t result = -99;
  sockaddr_storage prefix{};
};

const std::vector<std::pair<std::string, std::string>> kWellKnown = {
    {"ipv4only.arpa", "192.0.0.170"}, {"ipv4only.arpa", "192.0.0.171"}};

TEST(Nat64Dns64, SynthesisedAnswersGiveDualStackAndTheWellKnownPrefix) {
  VESK_NEED_ROOT();
  network_test::init_library();
  Netns netns("n64");
  Dns64Resolver resolver(netns, kWellKnown);
  ASSERT_TRUE(resolver.ok());
  Detection found;
  resolver.run_client([&] {
    found.result = detect_nat64_and_set_prefix(&found.prefix, false, nullptr, false);
    return 0;
  });
  // Dual stack, because the name has its real A records as well as the synthesised AAAA ones.
  EXPECT_EQ(found.result, NETWORK_NAT64_DUAL_STACK);
  EXPECT_EQ(found.prefix.ss_family, AF_INET6);
  EXPECT_EQ(text_of(found.prefix), "64:ff9b::");

  // Into a block, with a prefix of the network's own choosing.
  Netns other("n64p");
  Dns64ResolverOptions options;
  options.prefix = "2001:db8:64::/96";
  Dns64Resolver own_prefix(other, kWellKnown, options);
  ASSERT_TRUE(own_prefix.ok());
  nat64_args nat64{};
  own_prefix.run_client([&] { return test_and_set_nat64_prefix(&nat64); });
  EXPECT_EQ(nat64.state, NETWORK_NAT64_DUAL_STACK);
  EXPECT_EQ(text_of(nat64.prefix), "2001:db8:64::");
}

TEST(Nat64Dns64, PlainResolverGivesNoNat64AndLeavesThePrefix) {
  VESK_NEED_ROOT();
  network_test::init_library();
  Netns netns("n64a");
  Dns64ResolverOptions options;
  options.dns64 = false;
  Dns64Resolver resolver(netns, kWellKnown, options);
  ASSERT_TRUE(resolver.ok());
  nat64_args nat64{};
  // State and prefix are filled as if an earlier network had NAT64, to show that a new detection
  // replaces the state but does not touch the prefix.
  nat64.state = NETWORK_NAT64_DUAL_STACK;
  sockaddr_from_str(&nat64.prefix, "64:ff9b::", AF_INET6);
  resolver.run_client([&] { return test_and_set_nat64_prefix(&nat64); });
  EXPECT_EQ(nat64.state, NETWORK_NO_NAT64);
  EXPECT_EQ(text_of(nat64.prefix), "64:ff9b::");  // kept; the result says it does not apply
}

TEST(Nat64Dns64, DisabledDetectionAsksNothing) {
  VESK_NEED_ROOT();
  network_test::init_library();
  Netns netns("n64d");
  Dns64Resolver resolver(netns, kWellKnown);
  ASSERT_TRUE(resolver.ok());
  // Questions already logged at this point are left out of the comparison below.
  const size_t before = resolver.questions().size();
  nat64_args nat64{};
  // Preset to something else, so that NETWORK_NO_NAT64 afterwards shows the disabled path writes
  // the state and does not merely return.
  nat64.state = NETWORK_NAT64_IPV6_ONLY;
  nat64.detection_disabled = true;
  int32_t result = -99;
  resolver.run_client([&] {
    result = test_and_set_nat64_prefix(&nat64);
    return 0;
  });
  EXPECT_EQ(result, NETWORK_NO_NAT64);
  EXPECT_EQ(nat64.state, NETWORK_NO_NAT64);
  // A detection that runs asks its two questions; had the disabled one asked too, there would
  // be four.
  nat64_args enabled{};
  resolver.run_client([&] { return test_and_set_nat64_prefix(&enabled); });
  EXPECT_EQ(enabled.state, NETWORK_NAT64_DUAL_STACK);
  std::vector<std::string> asked = resolver.questions();
  std::vector<std::string> during(asked.begin() + static_cast<long>(before), asked.end());
  // Sorted because the A and AAAA questions may arrive in either order.
  std::sort(during.begin(), during.end());
  EXPECT_EQ(during, (std::vector<std::string>{"ipv4only.arpa. A", "ipv4only.arpa. AAAA"}));
}

// The namespace's resolver is a script: answers no DNS64 resolver that follows RFC 7050 gives.
class Nat64Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_ROOT();
    network_test::init_library();
    ASSERT_TRUE(netns_.ok());
    // The directory where ip netns looks for a namespace's own versions of files in /etc. The path
    // is stored before the directory is created, so TearDown can remove it even if a later step
    // fails.
    etc_ = "/etc/netns/" + netns_.name();
    std::filesystem::create_directories(etc_);
    vesk::test::write_file(etc_ + "/resolv.conf",
                           "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }
  void TearDown() override {
    // The path is empty when SetUp skipped early, and then there is nothing to remove.
    if (!etc_.empty()) std::filesystem::remove_all(etc_);
  }

  // Each call starts a responder of its own on port 53 and ends it on return, so the table test
  // can call this once per case. The lists hold the A and AAAA answers, and rcode applies to every
  // reply: 3 is "no such name".
  Detection detect(const std::vector<std::string>& a, const std::vector<std::string>& aaaa,
                   bool report_failure = false, int rcode = 0) {
    ScriptedDnsResponder dns(
        "127.0.0.1", 53,
        [&](const DnsQuery& query) {
          DnsMessage reply = DnsMessage::answer_to(query);
          if (rcode != 0) reply.rcode(rcode);
          // The conditional makes a temporary vector that the range-for keeps alive for the loop.
          // A question of the other type loops over an empty one and gets a reply without records.
          for (const std::string& v4 : query.type == kA ? a : std::vector<std::string>{}) {
            reply.a(v4);
          }
          for (const std::string& v6 : query.type == kAAAA ? aaaa : std::vector<std::string>{}) {
            reply.aaaa(v6);
          }
          return std::vector<DnsReply>{{reply.bytes(), std::chrono::milliseconds(0)}};
        },
        &netns_);
    EXPECT_TRUE(dns.ok());
    Detection found;
    vesk::test::run_with_resolv_conf(netns_, etc_ + "/resolv.conf", [&] {
      found.result = detect_nat64_and_set_prefix(&found.prefix, report_failure, nullptr, false);
      return 0;
    });
    return found;
  }

  Netns netns_{"n64s"};
  std::string etc_;
};

TEST_F(Nat64Scripted, OnlyAnswersEmbeddingTheWellKnownAddressCount) {
  const struct {
    const char* what;
    std::vector<std::string> a;
    std::vector<std::string> aaaa;
    int32_t result;
    const char* prefix;  // "" when none is written
  } cases[] = {
      {"IPv6 only", {}, {"64:ff9b::c000:aa"}, NETWORK_NAT64_IPV6_ONLY, "64:ff9b::"},
      {"the second well-known address",
       {"192.0.0.171"},
       {"2001:db8:1::c000:ab"},
       NETWORK_NAT64_DUAL_STACK,
       "2001:db8:1::"},
      {"IPv4-mapped", {"192.0.0.170"}, {"::ffff:192.0.0.170"}, NETWORK_NO_NAT64, ""},
      // A record that embeds anything else is no synthesis: it would send every PoP there.
      {"not the well-known address", {"192.0.0.170"}, {"2001:db8::1"}, NETWORK_NO_NAT64, ""},
      {"A only", {"192.0.0.170", "192.0.0.171"}, {}, NETWORK_NO_NAT64, ""},
  };
  for (const auto& c : cases) {
    Detection found = detect(c.a, c.aaaa);
    EXPECT_EQ(found.result, c.result) << c.what;
    // Family 0 means the detection wrote no prefix, which the table spells as an empty string.
    EXPECT_EQ(found.prefix.ss_family == 0 ? std::string() : text_of(found.prefix), c.prefix)
        << c.what;
  }
}

TEST_F(Nat64Scripted, AFailedLookupIsAnErrorOnlyWhenAsked) {
  vesk::test::LogCapture log;
  // Both calls get the same "no such name" replies; only report_failure differs, and it alone
  // turns NETWORK_NO_NAT64 into the error.
  EXPECT_EQ(detect({}, {}, true, 3).result, NETWORK_NAT64_DETECT_ERROR);
  EXPECT_TRUE(log.contains("Network state is NETWORK_NAT64_DETECT_ERROR"));
  EXPECT_EQ(detect({}, {}, false, 3).result, NETWORK_NO_NAT64);
  EXPECT_TRUE(log.contains("cannot resolve addr: ipv4only.arpa"));
}

}  // namespace
