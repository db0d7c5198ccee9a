// Captive-portal detection in the network fixture: the two probe pages and a captive-portal
// API played by the HTTP(S) stand-in, a portal's answers scripted per test, names through the
// namespace's resolver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "captive-portal.h"
#include "network-preflight.h"
#include "network-ret-val.h"
#include "network_test_util.h"
#include "vesk-curl.h"

namespace {

using namespace network_test;
using vesk::test::LogCapture;

constexpr const char* kPortal = "http://portal.example/login?session=secret";

class CaptivePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_NETWORK(net_);
    reset_stop_captive_portal_request();
    cb_ = portal_callbacks();
    create_context_args args{};
    args.captive_portal_max_wait_minutes = 2;
    ctx_ = make_context(args, &cb_);
    ASSERT_NE(ctx_, nullptr);
    ctx_->network.connection_cache = cache_;
  }

  // One detection on a thread inside the network; what it noted in that thread's preflight
  // report is kept in avoided_.
  int detect(bool no_wait = false) {
    int outcome = -1;
    net_.run([&] {
      network_preflight_report() =
          PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_REPORT__INIT;
      outcome = captive_portal_detect_and_handle(ctx_.get(), no_wait);
      const auto& report = network_preflight_report();
      avoided_ = report.has_captive_portal_test &&
                 report.captive_portal_test ==
                     PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_ERROR__TEST_AVOIDED;
    });
    return outcome;
  }

  NetworkFixture net_;
  callbacks cb_{};
  ContextPtr ctx_;
  std::shared_ptr<RecordingCache> cache_ = std::make_shared<RecordingCache>();
  bool avoided_ = false;
};

TEST_F(CaptivePortal, TheExpectedAnswerMeansConnectivityAndNothingElseIsAsked) {
  cache_->flags["maybe_in_captive_portal"] = true;
  EXPECT_EQ(detect(), NETWORK__RET_VAL__HAS_CONNECTIVITY);
  EXPECT_EQ(net_.probe1().requests().size(), 1u);
  EXPECT_TRUE(net_.probe2().requests().empty());
  EXPECT_TRUE(cache_->flags["maybe_in_captive_portal"]);  // left as it was
  EXPECT_TRUE(notices().detected.empty());
  EXPECT_TRUE(notices().finished.empty());
}

TEST_F(CaptivePortal, OnePageRedirectedAloneIsOverruledByTheOther) {
  net_.first.set(redirect(kPortal));
  EXPECT_EQ(detect(), NETWORK__RET_VAL__HAS_CONNECTIVITY);
  EXPECT_EQ(net_.probe2().requests().size(), 1u);
  EXPECT_TRUE(cache_->flags.empty());
  EXPECT_TRUE(notices().detected.empty());
}

// Answers a portal gives, each held for the whole detection with no wait.
TEST_F(CaptivePortal, PortalAnswersOfBothPagesFindAPortal) {
  const vesk::test::HttpResponse portals[] = {redirect(kPortal), answer(511), answer(403),
                                              answer(200, "<html>sign in</html>"),
                                              answer(503, "overloaded")};
  for (const auto& portal : portals) {
    net_.first.set(portal);
    net_.second.set(portal);
    EXPECT_EQ(detect(true), NETWORK__RET_VAL__NO_CONNECTIVITY) << portal.status;
    EXPECT_TRUE(avoided_) << portal.status;
    EXPECT_TRUE(cache_->flags["maybe_in_captive_portal"]) << portal.status;
    EXPECT_EQ(cache_->texts["captive_portal_url"], NetworkFixture::second_url());
  }
  EXPECT_TRUE(notices().detected.empty());  // no wait, no notice
}

TEST_F(CaptivePortal, WaitsAtThePortalUntilTheUserSignsIn) {
  net_.first.set(redirect(kPortal));
  net_.second.set(redirect(kPortal));
  FastWait wait;
  wait.on_wait = [&](int n) {
    if (n == 2) net_.second.set(answer(503, "portal busy"));  // still the portal
    if (n == 3) net_.second.set(answer(200, "<HTML>Success</HTML>"));
    return 0;
  };
  LogCapture log;
  EXPECT_EQ(detect(), NETWORK__RET_VAL__SUCCESS);
  EXPECT_EQ(wait.waits.load(), 3);
  EXPECT_EQ(wait.seconds.load(), 15);
  std::lock_guard<std::mutex> lock(notices().lock);
  ASSERT_EQ(notices().detected.size(), 4u);  // the first notice, then one per re-test
  EXPECT_EQ(notices().detected[0], std::make_pair(std::string(kPortal), 1));
  EXPECT_EQ(notices().detected[1].second, 0);
  // A server error while waiting keeps the portal; the notice then names the first page.
  EXPECT_EQ(notices().detected[3], std::make_pair(NetworkFixture::first_url(), 0));
  EXPECT_EQ(notices().finished, std::vector<int>{0});
  EXPECT_TRUE(log.contains("Was in captive portal and managed to log in"));
  // The portal's session token stays out of the log.
  EXPECT_TRUE(log.contains("Redirect URL = <http://portal.example/login>"));
  EXPECT_FALSE(log.contains("session=secret"));
}

TEST_F(CaptivePortal, AnUnreachablePageWhileWaitingIsStillThePortal) {
  net_.first.set(redirect(kPortal));
  net_.second.set(redirect(kPortal));
  FastWait wait;
  wait.on_wait = [&](int n) {
    // The portal drops everything for a while: the second page is now behind a dead route.
    if (n == 1) captive_portal_set_probe_urls(nullptr, "http://dead.test/");
    if (n == 3) captive_portal_set_probe_urls(nullptr, NetworkFixture::second_url().c_str());
    if (n == 3) net_.second.set(answer(200, "Success"));
    return 0;
  };
  EXPECT_EQ(detect(), NETWORK__RET_VAL__SUCCESS);
  EXPECT_EQ(wait.waits.load(), 3);
}

TEST_F(CaptivePortal, APortalThatStaysEndsTheWaitWhenItRunsOut) {
  net_.first.set(answer(511));
  net_.second.set(answer(511));
  create_context_args args{};
  args.captive_portal_max_wait_minutes = 1;
  ContextPtr one_minute = make_context(args, &cb_);
  FastWait wait;
  int outcome = -1;
  net_.run([&] { outcome = captive_portal_detect_and_handle(one_minute.get(), false); });
  EXPECT_EQ(outcome, NETWORK__RET_VAL__CAPTIVE_PORTAL);
  EXPECT_EQ(wait.waits.load(), 12);
  EXPECT_EQ(net_.probe2().requests().size(), 13u);  // the detection's, then 12 re-tests
  EXPECT_EQ(notices().finished, std::vector<int>{-39});
}

TEST_F(CaptivePortal, NoNameMeansADnsErrorUnlessTakenAsAPortal) {
  captive_portal_set_probe_urls("http://nowhere.test/connecttest.txt", nullptr);
  cache_->flags["maybe_in_captive_portal"] = true;
  cache_->texts["captive_portal_url"] = "http://old/";
  EXPECT_EQ(detect(), NETWORK__RET_VAL__ERR_DNS);
  EXPECT_TRUE(cache_->flags.empty());
  EXPECT_TRUE(cache_->texts.empty());
  EXPECT_TRUE(net_.probe2().requests().empty());

  ctx_->settings.dns_error_as_cp_enable = 1;
  net_.second.set(redirect(kPortal));
  EXPECT_EQ(detect(true), NETWORK__RET_VAL__NO_CONNECTIVITY);  // the second page decided
  EXPECT_EQ(cache_->texts["captive_portal_url"], NetworkFixture::second_url());
}

TEST_F(CaptivePortal, AnUnreachablePageIsNoConnectivityAndAServerErrorAPortal) {
  char buffer[CAPTIVE_PORTAL_URL_SIZE];
  int unreachable = -1;
  net_.run([&] {
    unreachable =
        captive_portal_run_single_test(ctx_.get(), "http://dead.test/", "Success", buffer, false);
  });
  EXPECT_EQ(unreachable, NETWORK__RET_VAL__NO_CONNECTIVITY);
  // Every server error, the first and the last of the range included.
  for (int status : {500, 502, 599}) {
    int server_error = -1;
    net_.first.set(answer(status));
    net_.run([&] {
      server_error = captive_portal_run_single_test(ctx_.get(), NetworkFixture::first_url().c_str(),
                                                    "Microsoft Connect Test", buffer, false);
    });
    EXPECT_EQ(server_error, NETWORK__RET_VAL__CAPTIVE_PORTAL) << status;
    EXPECT_STREQ(buffer, NetworkFixture::first_url().c_str()) << status;  // no URL of its own
  }
}

TEST_F(CaptivePortal, TheStopRequestEndsProbesAndWaitsAtOnce) {
  // Before a test: no probe at all.
  stop_captive_portal_request();
  EXPECT_EQ(detect(), NETWORK__RET_VAL__USER_INTERRUPTED);
  EXPECT_TRUE(net_.probe1().requests().empty());
  reset_stop_captive_portal_request();

  // During a probe that the page answers only after 8 seconds.
  auto slow = answer(200, "Microsoft Connect Test");
  slow.delay_ms = 8000;
  net_.first.set(slow);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_captive_portal_request();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(), NETWORK__RET_VAL__USER_INTERRUPTED);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  reset_stop_captive_portal_request();

  // While waiting at a portal.
  net_.first.set(redirect(kPortal));
  net_.second.set(redirect(kPortal));
  FastWait wait;
  wait.on_wait = [](int n) {
    if (n == 2) stop_captive_portal_request();
    return 0;
  };
  EXPECT_EQ(detect(), NETWORK__RET_VAL__USER_INTERRUPTED);
  EXPECT_EQ(wait.waits.load(), 2);
  EXPECT_EQ(notices().finished.back(), -11);
  reset_stop_captive_portal_request();

  // A wait the library ends early (a stop or a resume message) ends the detection too.
  wait.on_wait = [](int) { return 1; };
  EXPECT_EQ(detect(), NETWORK__RET_VAL__USER_INTERRUPTED);
}

TEST_F(CaptivePortal, TheResetLeavesAClearRequestAlone) {
  LogCapture log;
  reset_stop_captive_portal_request();
  EXPECT_TRUE(log.contains("stop_captive_portal is already false, return"));
  stop_captive_portal_request();
  ctx_->tunnel.suspended = true;
  vesk_reset_stop_captive_portal_request(ctx_.get());  // suspended: the request stays
  EXPECT_TRUE(captive_portal_stop_request().isStopRequested());
  ctx_->tunnel.suspended = false;
  vesk_reset_stop_captive_portal_request(ctx_.get());
  EXPECT_FALSE(captive_portal_stop_request().isStopRequested());
}

// The network's captive-portal API (RFC 8908), asked once the probes got through.
class CaptivePortalApi : public CaptivePortal {
 protected:
  void SetUp() override {
    CaptivePortal::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ctx_->network.capport_provider = [this](const ICancellation&) {
      ++provider_calls_;
      return url_;
    };
  }
  void api(const std::string& document, const std::string& type = "application/captive+json") {
    net_.capport_api.set(answer(200, document, {{"Content-Type", type}}));
  }

  std::string url_ = "https://capport.test/api";
  std::atomic<int> provider_calls_{0};
};

TEST_F(CaptivePortalApi, TheApiDecidesAfterTheProbes) {
  const struct {
    std::string document;
    std::string type;
    int outcome;
  } cases[] = {
      {R"({"captive":false})", "application/captive+json", NETWORK__RET_VAL__HAS_CONNECTIVITY},
      {R"({"captive":true,"user-portal-url":"https://portal.example/"})",
       "application/captive+json", NETWORK__RET_VAL__NO_CONNECTIVITY},
      // No https portal, or not the API's media type: no answer, so no portal.
      {R"({"captive":true,"user-portal-url":"http://portal.example/"})", "application/captive+json",
       NETWORK__RET_VAL__HAS_CONNECTIVITY},
      {R"({"captive":true,"user-portal-url":"https://portal.example/"})", "application/json",
       NETWORK__RET_VAL__HAS_CONNECTIVITY},
  };
  for (const auto& c : cases) {
    api(c.document, c.type);
    EXPECT_EQ(detect(true), c.outcome) << c.document << " " << c.type;
  }
  EXPECT_EQ(net_.capport().requests().size(), 4u);
  EXPECT_EQ(net_.capport().requests()[0].header("Accept"), "application/captive+json");
}

TEST_F(CaptivePortalApi, APortalTheApiNamesIsWaitedForThroughTheApi) {
  api(R"({"captive":true,"user-portal-url":"https://portal.example/welcome"})");
  FastWait wait;
  wait.on_wait = [&](int n) {
    if (n == 2) api(R"({"captive":false})");
    return 0;
  };
  EXPECT_EQ(detect(), NETWORK__RET_VAL__SUCCESS);
  EXPECT_EQ(wait.waits.load(), 2);
  EXPECT_EQ(provider_calls_.load(), 1);            // the URL is asked once per detection
  EXPECT_EQ(net_.probe1().requests().size(), 1u);  // re-tests go to the API only
  std::lock_guard<std::mutex> lock(notices().lock);
  ASSERT_FALSE(notices().detected.empty());
  EXPECT_EQ(notices().detected[0],
            std::make_pair(std::string("https://portal.example/welcome"), 1));
  EXPECT_EQ(notices().finished, std::vector<int>{0});
}

TEST_F(CaptivePortalApi, TheUnrestrictedNameAndAFailingProviderSendNothing) {
  url_ = CAPPORT_UNRESTRICTED_URN;
  EXPECT_EQ(detect(), NETWORK__RET_VAL__HAS_CONNECTIVITY);
  ctx_->network.capport_provider = [](const ICancellation&) -> std::string {
    throw std::runtime_error("no DHCP option");
  };
  LogCapture log;
  EXPECT_EQ(detect(), NETWORK__RET_VAL__HAS_CONNECTIVITY);
  EXPECT_TRUE(log.contains("CAPPORT check failed: no DHCP option"));
  EXPECT_TRUE(net_.capport().requests().empty());
}

TEST_F(CaptivePortal, TheReachabilityProbeTellsWhatItFound) {
  const struct {
    vesk::test::HttpResponse first;
    vesk::test::HttpResponse second;
    const char* first_url;
    const char* interface;
    int status;
    size_t second_requests;
  } cases[] = {
      {answer(200, "Microsoft Connect Test"), answer(200, "Success"), nullptr, "lo",
       CONNECTIVITY__SUCCESS, 0},
      {redirect(kPortal), answer(200, "Success"), nullptr, nullptr, CONNECTIVITY__SUCCESS, 1},
      // An unreachable first page says less than a portal at the second.
      {answer(200), redirect(kPortal), "http://dead.test/connecttest.txt", nullptr,
       CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL, 1},
      {redirect(kPortal), answer(500), nullptr, nullptr, CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL,
       1},
  };
  size_t second_before = 0;
  for (const auto& c : cases) {
    net_.first.set(c.first);
    net_.second.set(c.second);
    captive_portal_set_probe_urls(c.first_url ? c.first_url : NetworkFixture::first_url().c_str(),
                                  nullptr);
    int status = -1;
    net_.run([&] { status = run_captive_portal_probe(c.interface, nullptr); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(net_.probe2().requests().size() - second_before, c.second_requests);
    second_before = net_.probe2().requests().size();
  }
}

}  // namespace
