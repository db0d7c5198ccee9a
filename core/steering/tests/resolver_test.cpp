/*
 * Runs lookups through VeskDns and vesk_dns_getaddrinfo, mostly against DNS responders on
 * loopback, and compares the answers as text. The helpers turn both result forms, a counted array
 * and a linked list, into string vectors in which a failure is the single entry "error N", so one
 * comparison covers success and failure alike. The DNS library's set-up state is shared by the
 * tests: the first one tears it down and sets it up again, and the others call vesk_dns_init
 * themselves, so each can run alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeskDns.h"
#include "dns_responder.h"
#include "dns_test_util.h"
#include "test_support.h"
#include "vesk-errors.h"
#include "vesk-unique.h"

namespace {

using namespace dns_test;
using vesk::test::DnsResponder;
using vesk::test::DnsResponderOptions;
using vesk::test::LogCapture;
using vesk::test::Netns;

// The buffer starts as an empty string, so an address of neither family yields "" and not leftover
// stack bytes.
std::string text_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
              sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

// Value initialisation leaves the node's next pointer null, which makes this a complete server
// list of one entry.
ares_addr_node loopback_server() {
  ares_addr_node node{};
  node.family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &node.addr.addr4);
  return node;
}

// Addresses as text, or the error code as "error N".
std::vector<std::string> resolve(VeskDns& dns, ares_addr_node* servers, uint32_t local,
                                 const char* host, int family) {
  sockaddr_storage* raw = nullptr;
  int count = 0;
  int rc = dns.runQuery(servers, local, host, family, &raw, &count);
  // On failure the function returns before taking ownership, so nothing is read from or freed
  // through raw.
  if (rc != 0) return {"error " + std::to_string(rc)};
  // The array belongs to the caller and comes from malloc. The owner is set up before the strings
  // are built, so the array is released on every way out, while raw stays usable for reading until
  // then.
  vesk::malloc_ptr<sockaddr_storage> addresses(raw);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(text_of(raw[i]));
  return out;
}

// Keeps the list's own order, so a test can check which family comes first as well as which
// addresses are present.
std::vector<std::string> getaddrinfo_texts(const char* host) {
  addrinfo* list = nullptr;
  int rc = vesk_dns_getaddrinfo(host, &list);
  if (rc != 0) return {"error " + std::to_string(rc)};
  std::vector<std::string> out;
  for (addrinfo* node = list; node != nullptr; node = node->ai_next) {
    EXPECT_EQ(node->ai_socktype, SOCK_DGRAM);
    EXPECT_EQ(node->ai_family, reinterpret_cast<sockaddr_storage*>(node->ai_addr)->ss_family);
    out.push_back(text_of(*reinterpret_cast<sockaddr_storage*>(node->ai_addr)));
  }
  vesk_dns_freeaddrinfo(list);
  return out;
}

TEST(VeskDns, ChannelsNeedTheLibrarySetUp) {
  // Tearing the library down first makes the test independent of whether an earlier one had
  // already set it up.
  vesk_dns_cleanup();
  LogCapture log;
  {
    // The object is built while the library is down and lives in its own scope, so it is destroyed
    // before the set-up below. The query has to report the failure, since a constructor has no
    // return code.
    VeskDns dns(false, 1000, 1);
    EXPECT_EQ(resolve(dns, nullptr, 0, "pop.test", AF_INET),
              std::vector<std::string>{"error " + std::to_string(ERR_INTERNAL)});
    EXPECT_TRUE(log.contains("ares init or channel init was not complete."));
  }
  vesk_dns_init();
  EXPECT_TRUE(log.contains("ares_library_init succeeded"));
  vesk_dns_init();
  EXPECT_TRUE(log.contains("ares library was already initialize"));
}

TEST(VeskDns, NamesResolveThroughGivenServersAndTheSystemConfiguration) {
  VESK_NEED_ROOT();
  vesk_dns_init();
  Netns ns("ares");
  ASSERT_TRUE(ns.ok());
  DnsResponderOptions options;
  options.search = "corp.test";
  // One host record with two addresses gives the same name both an IPv4 and an IPv6 answer, which
  // the ordering check on dual.test needs.
  options.extra_options = {"--host-record=dual.test,10.1.2.4,fd00::4"};
  DnsResponder dnsmasq(
      ns, {{"v4.test", "10.1.2.3"}, {"v6only.test", "fd00::53"}, {"host.corp.test", "10.1.2.5"}},
      options);
  ASSERT_TRUE(dnsmasq.ok());
  using Texts = std::vector<std::string>;
  const std::string resolve_error = "error " + std::to_string(ERR_ADDR_RESOLVE);
  dnsmasq.run_client([&] {
    ares_addr_node server = loopback_server();
    VeskDns dns(false, 2000, 1);
    EXPECT_EQ(resolve(dns, &server, 0, "v4.test", AF_INET), Texts{"10.1.2.3"});
    EXPECT_EQ(resolve(dns, nullptr, 0, "v6only.test", AF_INET6), Texts{"fd00::53"});
    // The name exists but has no IPv4 address. That counts as a resolve error, not as success with
    // an empty list.
    EXPECT_EQ(resolve(dns, nullptr, 0, "v6only.test", AF_INET), Texts{resolve_error});
    // A literal address comes back as itself, although the responder was given no entry for it.
    EXPECT_EQ(resolve(dns, nullptr, 0, "10.3.3.3", AF_INET), Texts{"10.3.3.3"});
    // The search list applies only when asked for.
    EXPECT_EQ(resolve(dns, nullptr, 0, "host", AF_INET), Texts{resolve_error});
    VeskDns searching(true, 2000, 1);
    // With the search list on, "host" is completed with corp.test and finds the entry for
    // host.corp.test.
    EXPECT_EQ(resolve(searching, nullptr, 0, "host", AF_INET), Texts{"10.1.2.5"});

    EXPECT_EQ(getaddrinfo_texts("dual.test"), (Texts{"10.1.2.4", "fd00::4"}));
    EXPECT_EQ(getaddrinfo_texts("v6only.test"), Texts{"fd00::53"});
    EXPECT_EQ(getaddrinfo_texts("missing.test"), Texts{resolve_error});
    return 0;
  });
}

// A server that takes queries and never answers: one try of 2000 ms, then the failure.
TEST(VeskDns, SilentServerTimesOutAfterItsTries) {
  VESK_NEED_ROOT();
  vesk_dns_init();
  Netns ns("ares");
  ASSERT_TRUE(ns.ok());
  ScriptedDnsResponder silent_server("127.0.0.1", 53, silent(), &ns);
  ASSERT_TRUE(silent_server.ok());
  LogCapture log;
  std::vector<std::string> result;
  long took = 0;
  ns.run([&] {
    ares_addr_node server = loopback_server();
    VeskDns dns(false, 2000, 1);
    Clock::time_point start = Clock::now();
    result = resolve(dns, &server, 0, "pop.test", AF_INET);
    took = elapsed_ms(start);
  });
  EXPECT_EQ(result, std::vector<std::string>{"error " + std::to_string(ERR_ADDR_RESOLVE)});
  // The lower bound leaves 100 ms of slack under the 2000 ms try. The upper bound stays below the
  // 4000 ms that two tries would take, so an extra retry fails the test.
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3500);
  EXPECT_TRUE(log.contains("DNS query timed out after all retries"));
  EXPECT_EQ(silent_server.query_count(), 1u);
}

TEST(VeskDns, QueriesLeaveFromTheGivenLocalAddress) {
  VESK_NEED_ROOT();
  vesk_dns_init();
  Netns ns("ares");
  ASSERT_TRUE(ns.ok());
  ScriptedDnsResponder server_side("127.0.0.1", 53,
                                   answering([](DnsMessage m) { return m.a("10.7.7.7"); }), &ns);
  ASSERT_TRUE(server_side.ok());
  std::vector<std::string> result;
  ns.run([&] {
    ares_addr_node server = loopback_server();
    VeskDns dns(false, 2000, 1);
    in_addr local{};
    inet_pton(AF_INET, "127.0.0.2", &local);
    result = resolve(dns, &server, local.s_addr, "pop.test", AF_INET);
  });
  EXPECT_EQ(result, std::vector<std::string>{"10.7.7.7"});
  // This must stop the test on a mismatch, because the next line indexes the first query.
  ASSERT_EQ(server_side.query_count(), 1u);
  EXPECT_EQ(server_side.queries()[0].source_address, "127.0.0.2");
}

}  // namespace
