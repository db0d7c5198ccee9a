/*
 * Sends HTTPS requests and captive-portal probes to a local test server, inside network
 * namespaces, and checks how names are resolved and where the traffic leaves from. Lambdas run in
 * a namespace gather the results, which are judged afterwards by the returned codes and by the
 * requests the server recorded. The order of set-up matters: the network comes first, then the
 * server, then trust in its test CA, then the first request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "curl_test_util.h"
#include "dns_responder.h"
#include "https_server.h"
#include "test_support.h"
#include "vesk-curl.h"

namespace {

using curl_test::answer;
using vesk::test::DnsResponder;
using vesk::test::HttpsServer;
using vesk::test::HttpsServerOptions;
using vesk::test::Netns;

// Returns the wrapper's code, 0 being success. The body lands in a local buffer and is dropped, so
// delivery is judged from the server's record.
int get(const std::string& url, const vesk_curl_req_settings* settings = nullptr) {
  char out[64] = "";
  return vesk_curl_send_req_ex(1, url.c_str(), nullptr, 0, out, sizeof(out), nullptr, settings);
}

// The namespace's resolver configuration completes "host" to "host.corp.test"; the requests
// must not.
TEST(CurlResolve, NamesAreLookedUpExactlyAsWritten) {
  VESK_NEED_ROOT();
  Netns ns("dns");
  ASSERT_TRUE(ns.ok());
  DnsResponder dns(ns, {{"host.corp.test", "127.0.0.1"}}, "corp.test");
  ASSERT_TRUE(dns.ok());
  // The fixture is effective: the system resolver applies the search list.
  ASSERT_EQ(ns.exec("getent hosts host >/dev/null"), 0);

  HttpsServerOptions options;
  options.names = {"host.corp.test", "host"};
  options.netns = ns.name();
  HttpsServer server(options);
  ASSERT_TRUE(server.start());
  server.route("/", answer(200, "exact"));

  int failures = dns.run_client([&] {
    curl_test::init_with_test_ca(server);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        bool full = i % 2 == 0;
        int rc = get(server.url("/", full ? "host.corp.test" : "host"));
        if (rc != (full ? CURLE_OK : CURLE_COULDNT_RESOLVE_HOST)) wrong++;
      });
    }
    for (auto& t : threads) t.join();
    // A captive-portal probe of an unresolvable host reports "no DNS".
    char redirect[64] = "";
    int64_t status = -1;
    if (vesk_curl_is_in_captive_portal(server.url("/", "host").c_str(), nullptr, redirect,
                                       sizeof(redirect), &status, nullptr,
                                       nullptr) != CONNECTIVITY__PARTIAL_NO_DNS ||
        status != 0) {
      wrong++;
    }
    // Eight thread results and the probe share this count, which is read after the joins; 0 means
    // that all nine checks held.
    return wrong.load();
  });
  EXPECT_EQ(failures, 0);
  // Only the requests for the full name reached the server.
  EXPECT_EQ(server.requests().size(), 4u);
}

// Two namespaces joined by a veth pair; the client side also has an interface that is down.
class CurlBind : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_ROOT();
    ASSERT_TRUE(client_.ok() && server_ns_.ok());
    ASSERT_EQ(client_.exec(
                  "ip link add vc0 type veth peer name vs0 netns " + server_ns_.name() +
                  " && ip addr add 10.77.0.2/24 dev vc0 && ip addr add 10.77.0.3/24 dev "
                  "vc0 && ip link set vc0 up && ip link add dm0 type veth peer name dm1 && ip addr "
                  "add 10.78.0.1/24 dev dm0"),
              0);
    ASSERT_EQ(server_ns_.exec("ip addr add 10.77.0.1/24 dev vs0 && ip link set vs0 up"), 0);
    HttpsServerOptions options;
    options.names = {"10.77.0.1", "portal.lab.test"};
    options.address = "10.77.0.1";
    options.netns = server_ns_.name();
    server_ = std::make_unique<HttpsServer>(options);
    ASSERT_TRUE(server_->start());
    server_->route("/", answer(204));
    curl_test::init_with_test_ca(*server_);
  }

  // Members are destroyed in reverse order, so the server goes before the two namespaces, one of
  // which it runs in.
  Netns client_{"bc"};
  Netns server_ns_{"bs"};
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(CurlBind, RequestLeavesFromTheBoundAddressOrInterface) {
  std::string url = server_->url("/");
  int by_address = -1, by_interface = -1, by_other = -1, probe_ok = -1, probe_other = -1;
  client_.run([&] {
    vesk_curl_req_settings settings{};
    char address[] = "10.77.0.3";
    settings.interface = address;
    by_address = get(url, &settings);
    char interface[] = "if!vc0";
    settings.interface = interface;
    by_interface = get(url, &settings);
    char other[] = "if!dm0";
    settings.interface = other;
    by_other = get(url, &settings);
    char redirect[64] = "";
    int64_t status = 0;
    probe_ok = vesk_curl_is_in_captive_portal(url.c_str(), "", redirect, sizeof(redirect), &status,
                                              nullptr, "vc0");
    probe_other = vesk_curl_is_in_captive_portal(url.c_str(), "", redirect, sizeof(redirect),
                                                 &status, nullptr, "dm0");
  });
  EXPECT_EQ(by_address, 0);
  EXPECT_EQ(by_interface, 0);
  EXPECT_NE(by_other, 0);
  EXPECT_EQ(probe_ok, CONNECTIVITY__SUCCESS);
  EXPECT_EQ(probe_other, CONNECTIVITY__NO_NETWORK);
  auto requests = server_->requests();
  // The two attempts through dm0 leave no record. What remains, in call order, is the request
  // bound to the address, the one bound to vc0 and the probe through vc0.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].peer, "10.77.0.3");
  EXPECT_EQ(requests[1].peer, "10.77.0.2");
  EXPECT_EQ(requests[2].peer, "10.77.0.2");
}

// Names are looked up through the bound interface too: with the name server across the veth,
// a probe bound to an interface that is down fails at the lookup, not at the connect.
TEST_F(CurlBind, NameLookupsUseTheBinding) {
  vesk::test::DnsResponderOptions options;
  options.listen_address = "10.77.0.1";
  options.client = &client_;
  DnsResponder dns(server_ns_, {{"portal.lab.test", "10.77.0.1"}}, options);
  ASSERT_TRUE(dns.ok());
  std::string url = server_->url("/", "portal.lab.test");
  int wrong = dns.run_client([&] {
    // Each step sets its own bit, so the result tells which ones failed: 5 would mean the first
    // probe and the address-bound request.
    int failures = 0;
    char redirect[64] = "";
    int64_t status = 0;
    if (vesk_curl_is_in_captive_portal(url.c_str(), "", redirect, sizeof(redirect), &status,
                                       nullptr, "vc0") != CONNECTIVITY__SUCCESS) {
      failures |= 1;
    }
    // With a literal address in the URL, this interface gives NO_NETWORK in the test above; here a
    // name has to be resolved first, hence the DNS result.
    if (vesk_curl_is_in_captive_portal(url.c_str(), "", redirect, sizeof(redirect), &status,
                                       nullptr, "dm0") != CONNECTIVITY__PARTIAL_NO_DNS) {
      failures |= 2;
    }
    vesk_curl_req_settings settings{};
    char address[] = "10.77.0.3";
    settings.interface = address;
    if (get(url, &settings) != 0) failures |= 4;
    return failures;
  });
  EXPECT_EQ(wrong, 0);
  auto requests = server_->requests();
  // The probe through dm0 stops before the server, so index 1 is the address-bound request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].peer, "10.77.0.3");
}

}  // namespace
