// Fetches of the tunnel API's "office_info" in the network fixture: the HTTPS stand-in plays the
// API under the test CA at a public and at a private address, names come from the
// namespace's resolver.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "network_test_util.h"
#include "register-messages.h"
#include "tunnelless-collector.h"
#include "vesk-errors.h"

namespace {

using namespace network_test;
using vesk::test::LogCapture;

// Its account is 99, as the first fetch test checks.
const std::string kSite = site_answer();

// Runs real fetches against the fixture's API server. Each test scripts the next answer through
// net_.office_info, picks a host name, fetches through a collector and then looks at the return
// code, the log and the requests that the server recorded.
class TunnellessFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_NETWORK(net_);
    // The host is set for the whole process, not for one collector, so TearDown has to put it back
    // or later tests would inherit it.
    tunnelless_set_api_host("api.test");
    net_.office_info.set(json_answer(kSite));
  }
  void TearDown() override { tunnelless_set_api_host(nullptr); }

  // Creates a collector with args, runs fn with it inside the network, releases it.
  void with_collector(tunnelless_args_t args,
                      const std::function<void(tunnelless_collector_instance*)>& fn) {
    tunnelless_collector_instance* collector = nullptr;
    ASSERT_EQ(tunnelless_create(&args, &collector), ERR_OK);
    // A failed ASSERT inside fn returns from that lambda only, so the release below still happens.
    // fn has to join any thread it starts, because the collector is gone after this call.
    net_.run([&] { fn(collector); });
    tunnelless_release(collector);
  }
  int fetch_once(tunnelless_args_t args) {
    // Stays -1 if the collector can't be created, so a fetch that never ran isn't taken for a
    // success.
    int rc = -1;
    with_collector(
        args, [&](tunnelless_collector_instance* c) { rc = tunnelless_fetch_configuration(c); });
    return rc;
  }

  NetworkFixture net_;
};

TEST_F(TunnellessFetch, PostCarriesTheReportIdsAsTheApiExpects) {
  with_collector({}, [&](tunnelless_collector_instance* c) {
    // The three ids cover a small value, a negative one and one beyond 16 bits; all must arrive in
    // the body as plain JSON numbers.
    tunnelless_set_ua_report_id(c, 5);
    tunnelless_set_dp_report_id(c, -2);
    tunnelless_set_cert_report_id(c, 70000);
    ASSERT_EQ(tunnelless_fetch_configuration(c), ERR_OK);
    tunnelless_config_t config{};
    ASSERT_EQ(tunnelless_get_configuration(c, &config), ERR_OK);
    EXPECT_EQ(config.account_id, 99u);
  });
  auto requests = net_.api().requests();
  // Fatal because the first request is indexed next; it also shows that a successful fetch isn't
  // repeated.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/office_info");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"report_keepalive":{"ua_report_id":5,"dp_report_id":-2,"cert_report_id":70000}})");
}

TEST_F(TunnellessFetch, GetCarriesTheDeviceAndTheReportIdsAsItsQuery) {
  tunnelless_args_t args{};
  args.use_get = true;
  with_collector(args, [&](tunnelless_collector_instance* c) {
    device_info device{};
    device.os_type = 3;
    // The space and the ampersand are there to test the escaping: they must arrive as %20 and %26.
    // A bare & would end the client_ver parameter early. Report ids that were never set are sent
    // as 0.
    snprintf(device.client_version_name, sizeof(device.client_version_name), "4.2 beta&1");
    tunnelless_set_device_info(c, &device);
    tunnelless_set_dp_report_id(c, 8);
    EXPECT_EQ(tunnelless_fetch_configuration(c), ERR_OK);
  });
  auto requests = net_.api().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/office_info?os_type=OS_LINUX&client_ver=4.2%20beta%261&ua_report_id=0"
            "&dp_report_id=8&cert_report_id=0");
}

TEST_F(TunnellessFetch, TheAnswerMustFitItsBuffer) {
  auto padded = [](size_t size) {
    std::string body = kSite;
    // Puts spaces before the closing brace, where JSON ignores them, so the body has exactly the
    // wanted length and the same content. size must not be below the length of kSite, since the
    // subtraction is unsigned.
    body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    return body;
  };
  tunnelless_args_t args{};
  args.single_attempt = true;
  // 8191 bytes are accepted and 8192 are refused, so this pair pins the limit to the byte.
  net_.office_info.set(json_answer(padded(8191)));
  EXPECT_EQ(fetch_once(args), ERR_OK);
  LogCapture log;
  net_.office_info.set(json_answer(padded(8192)));
  EXPECT_EQ(fetch_once(args), ERR_INTERNAL);
  EXPECT_TRUE(log.contains("Configuration response is unexpectedly large"));
}

TEST_F(TunnellessFetch, StatusAndMediaTypeAreChecked) {
  tunnelless_args_t args{};
  args.single_attempt = true;
  net_.office_info.set(answer(200, kSite, {{"Content-Type", "text/html"}}));
  // The body is a valid configuration, but its media type is wrong; that gets an error code of its
  // own, while the bad status below gives ERR_INTERNAL.
  EXPECT_EQ(fetch_once(args), ERR_TYPE);
  net_.office_info.set(json_answer(kSite, 500));
  EXPECT_EQ(fetch_once(args), ERR_INTERNAL);
}

// Sleep mode keeps the last configuration through network failures, but never through an
// answer that says there is none.
TEST_F(TunnellessFetch, SleepModeKeepsTheConfigurationOnlyThroughFailures) {
  tunnelless_args_t args{};
  args.single_attempt = true;
  with_collector(args, [&](tunnelless_collector_instance* c) {
    ASSERT_EQ(tunnelless_fetch_configuration(c), ERR_OK);
    tunnelless_set_in_sleep_mode(c, true);
    // A name that can't be fetched from, which makes a transfer failure as opposed to an answer.
    // The fetch still returns its error in sleep mode; only the stored configuration is spared.
    tunnelless_set_api_host("dead.test");
    LogCapture log;
    EXPECT_EQ(tunnelless_fetch_configuration(c), ERR_INTERNAL);
    EXPECT_TRUE(log.contains("Ignoring tunnelless_fetch_configuration error, is in Sleep Mode"));
    EXPECT_TRUE(tunnelless_get_is_in_allowed_edgebox_tunnel(c));
    tunnelless_set_api_host("api.test");
    // A 404 is an answer from the API, so the configuration is dropped although sleep mode is
    // still on.
    net_.office_info.set(json_answer("{}", 404));
    EXPECT_EQ(tunnelless_fetch_configuration(c), ERR_INTERNAL);
    tunnelless_config_t config{};
    EXPECT_EQ(tunnelless_get_configuration(c, &config), ERR_NO_MORE_DATA);
  });
  // Outside sleep mode a failure drops it.
  net_.office_info.set(json_answer(kSite));
  // Takes a new collector, as sleep mode was switched on in the previous one and never off.
  with_collector(args, [&](tunnelless_collector_instance* c) {
    ASSERT_EQ(tunnelless_fetch_configuration(c), ERR_OK);
    tunnelless_set_api_host("dead.test");
    EXPECT_EQ(tunnelless_fetch_configuration(c), ERR_INTERNAL);
    EXPECT_FALSE(tunnelless_get_is_in_allowed_edgebox_tunnel(c));
  });
}

TEST_F(TunnellessFetch, FailedTransfersAreRetriedOnceBySecondByDefault) {
  tunnelless_set_api_host("dead.test");
  LogCapture log;
  // The steady clock can't be set back, so the lower bound of one second holds. That second is the
  // pause before trying again, which the default arguments include because single_attempt is off.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_once({}), ERR_INTERNAL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(log.contains("curl_easy_perform() retry: 2 failed"));
  EXPECT_TRUE(log.contains("office_info curl timing (retry 2"));
  EXPECT_FALSE(log.contains("retry: 3 failed"));
}

// The lock is free while the transfer runs: getters and a change of arguments go on meanwhile,
// and the transfer keeps the arguments it started with.
TEST_F(TunnellessFetch, TheInstanceStaysUsableWhileAFetchIsUnderWay) {
  auto slow = json_answer(kSite);
  // Long enough for the update and the getter to run while the answer is still pending.
  slow.delay_ms = 1500;
  net_.office_info.set(slow);
  tunnelless_set_api_host("api-private.test");
  tunnelless_args_t args{};
  args.adapter_ip = "10.20.0.10";
  args.single_attempt = true;
  with_collector(args, [&](tunnelless_collector_instance* c) {
    std::thread fetcher([&] { EXPECT_EQ(tunnelless_fetch_configuration(c), ERR_OK); });
    // Waiting for the connection makes sure that the transfer has begun with its own arguments
    // before they are changed.
    ASSERT_TRUE(vesk::test::eventually([&] { return net_.api_private().connections() > 0; }));
    auto start = std::chrono::steady_clock::now();
    tunnelless_args_t other{};
    other.adapter_ip = "198.51.100.1";
    EXPECT_EQ(tunnelless_update(c, &other), ERR_OK);
    // No answer has arrived yet, so the tunnel isn't known to be allowed.
    EXPECT_FALSE(tunnelless_get_is_in_allowed_edgebox_tunnel(c));
    // The answer takes 1500 ms, so finishing within 1000 ms shows that neither call waited for the
    // transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    fetcher.join();
    EXPECT_TRUE(tunnelless_get_is_in_allowed_edgebox_tunnel(c));
  });
  ASSERT_EQ(net_.api_private().requests().size(), 1u);
  EXPECT_EQ(net_.api_private().requests()[0].peer.rfind("10.20.0.10", 0), 0u);
}

// An abort ends the transfer under way without the retry, and every later fetch at once.
TEST_F(TunnellessFetch, AnAbortEndsTheFetchUnderWayAndEveryLaterOne) {
  auto silent = json_answer(kSite);
  // Far longer than the test is willing to wait, so only the abort can end this fetch in time.
  silent.delay_ms = 60000;
  net_.office_info.set(silent);
  with_collector({}, [&](tunnelless_collector_instance* c) {
    int rc = -1;
    std::thread fetcher([&] { rc = tunnelless_fetch_configuration(c); });
    // The request must have reached the server, otherwise the abort could come before the transfer
    // and the test would miss the case it is about.
    ASSERT_TRUE(vesk::test::eventually([&] { return net_.api().requests().size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    tunnelless_abort(c);
    fetcher.join();
    EXPECT_EQ(rc, ERR_USER_INTERRUPTED);
    EXPECT_EQ(tunnelless_fetch_configuration(c), ERR_USER_INTERRUPTED);
    // Covers both the aborted fetch and the one after it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  });
  // Still the single request from before the abort: no retry was sent, and the later fetch never
  // got as far as the server.
  EXPECT_EQ(net_.api().requests().size(), 1u);
}

TEST_F(TunnellessFetch, PrivateAddressModes) {
  LogCapture log;
  tunnelless_args_t abort_mode{};
  // single_attempt stays off on purpose. If the refusal were treated like a failed transfer, a
  // second attempt would show up in the log.
  abort_mode.abort_if_not_private = true;
  // A public address: refused before any connection, and not tried again.
  EXPECT_EQ(fetch_once(abort_mode), ERR_EXCEPTION);
  EXPECT_EQ(net_.api().connections(), 0);
  EXPECT_TRUE(log.contains("resolved IP address (198.51.100.10) not private, aborting query"));
  EXPECT_FALSE(log.contains("retry: 1 "));  // the second attempt's line

  tunnelless_set_api_host("api-private.test");
  EXPECT_EQ(fetch_once(abort_mode), ERR_OK);

  tunnelless_args_t detect{};
  // Detection only reports the kind of address: both hosts are fetched with success, and the flag
  // tells them apart.
  detect.detect_private_ip = true;
  for (const char* host : {"api-private.test", "api.test"}) {
    tunnelless_set_api_host(host);
    with_collector(detect, [&](tunnelless_collector_instance* c) {
      ASSERT_EQ(tunnelless_fetch_configuration(c), ERR_OK);
      tunnelless_config_t config{};
      ASSERT_EQ(tunnelless_get_configuration(c, &config), ERR_OK);
      EXPECT_EQ(config.api_address_private, std::string(host) == "api-private.test") << host;
    });
  }
}

TEST_F(TunnellessFetch, TheAdaptersAddressesAndServers) {
  // An address already known for the host is used as it is: the address check is for looked-up
  // addresses only.
  tunnelless_args_t pinned{};
  // The same public address is refused by abort_if_not_private when it comes from a lookup, as the
  // test above shows; given in advance, it passes.
  pinned.resolved_ip = "198.51.100.10";
  pinned.abort_if_not_private = true;
  pinned.single_attempt = true;
  EXPECT_EQ(fetch_once(pinned), ERR_OK);

  // The adapter's own DNS servers, asked from its address, which the transfer leaves from too.
  tunnelless_set_api_host("api-private.test");
  tunnelless_args_t adapter{};
  adapter.adapter_ip = "10.20.0.10";
  adapter.adapter_dns = "127.0.0.1";
  adapter.single_attempt = true;
  EXPECT_EQ(fetch_once(adapter), ERR_OK);
  ASSERT_FALSE(net_.api_private().requests().empty());
  // Takes the last request and checks the start of its peer address, which shows that the transfer
  // itself, and not just the DNS query, left from the adapter.
  EXPECT_EQ(net_.api_private().requests().back().peer.rfind("10.20.0.10", 0), 0u);
  adapter.adapter_dns = "127.0.0.2";  // nobody answers there
  // The name does resolve through the namespace's resolver, so this failure shows that there is no
  // fallback when the adapter's own server stays silent.
  EXPECT_EQ(fetch_once(adapter), ERR_INTERNAL);
}

}  // namespace
