// Detected-network checks in a namespace of their own: HTTPS checks against the HTTPS stand-in
// (one server on 443, one on 8443), DNS checks against dnsmasq, pings that this platform does
// not offer; the report as protoc reads it and as the context sends it in-tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "dns_responder.h"
#include "https_server.h"
#include "managed-networks.h"
#include "network_test_util.h"
#include "platform-services.h"
#include "test_support.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-posture-state.h"

namespace {

using network_test::answer;
using vesk::test::HttpsServer;
using vesk::test::HttpsServerOptions;
using vesk::test::LogCapture;

// Records the in-tunnel reports the context sends.
class RecordingHandler final : public vesk::vesklib::ITunnelHttpRequestHandler {
 public:
  // Path and body are pushed under one lock, so the same index in both vectors belongs to one
  // request. The body is copied out through its pointer and size, and the returned id is the count
  // so far: 1 for the first request, 2 for the second.
  uint64_t sendRequestAsync(std::shared_ptr<vesk::vesklib::IHttpRequest> request) override {
    std::lock_guard<std::mutex> lock(mutex);
    paths.emplace_back(request->path());
    bodies.emplace_back(request->body(), request->body() + request->bodySize());
    return paths.size();
  }
  int init() override { return 0; }
  void destroy() override {}

  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> bodies;
};

// The handler hook is a captureless lambda and can only reach an object like this one. What it
// records stays until the process ends, so the exact count in the reporting test holds while no
// other test sends through it.
RecordingHandler& handler() {
  static RecordingHandler h;
  return h;
}

class ManagedNetworks : public ::testing::Test {
 protected:
  ManagedNetworks()
      : netns_("mnet"),
        addresses_ok_(netns_.ok() && netns_.exec("ip addr add 198.51.100.10/32 dev lo && "
                                                 "ip addr add 198.51.100.11/32 dev lo && "
                                                 "ip addr add 10.9.0.2/32 dev lo") == 0),
        dns_(netns_,
             {{"https.test", "198.51.100.10"},
              {"alt.test", "198.51.100.11"},
              {"corp.test", "10.0.0.1"}},
             ""),
        main_(options("198.51.100.10", 443, "https.test")),
        alt_(options("198.51.100.11", 8443, "alt.test")) {}

  // A skip here still leads to TearDown, which therefore has to cope with servers that never
  // started.
  void SetUp() override {
    VESK_NEED_ROOT();
    if (!addresses_ok_ || !dns_.ok() || !main_.start() || !alt_.start()) {
      GTEST_SKIP() << "network fixture unavailable";
    }
    network_test::init_library();
    log_level_store(&ld_trstnw.level, LOG_LEVEL_VERBOSE);
    vesk_curl_set_ca_file(main_.ca_file().c_str());
    main_.route("/ok", answer(200, "up"));
    // The DNS table has no elsewhere.test, so a check that followed this redirect would fail. That
    // check 9 matches shows the 302 itself is taken as the answer.
    main_.route("/moved", answer(302, "", {{"Location", "https://elsewhere.test/"}}));
    alt_.route("/ok", answer(204));
  }
  // The servers stop first because a check waiting on a slow page ends only then, and the count
  // could not reach zero in time otherwise. The CA file is reset after that wait, when no check is
  // left that might use it.
  void TearDown() override {
    main_.stop();
    alt_.stop();
    // Checks a legacy run left behind end once the servers are gone.
    EXPECT_TRUE(vesk::test::eventually([] { return managed_networks_running_checks() == 0; }));
    vesk_curl_set_ca_file(nullptr);
    log_level_store(&ld_trstnw.level, level_);
  }

  HttpsServerOptions options(const std::string& address, int port, const std::string& name) {
    HttpsServerOptions o;
    o.address = address;
    o.port = port;
    o.netns = netns_.name();
    o.names = {name};
    return o;
  }

  // Updates the manager and runs one detection inside the namespace.
  int detect(DetectedNetworksManager* manager, const managed_networks_query_args_t* args,
             void* context, bool* trusted, bool* has_report) {
    // The detection's result leaves through rc; the lambda's own 0 is only the client's status.
    // Starting at -1 makes a detection that never ran fail the callers' ERR_OK assertions.
    int rc = -1;
    dns_.run_client([&] {
      rc = managed_networks_detect(manager, args, context, trusted, has_report);
      return 0;
    });
    return rc;
  }

  // A text that leaves the configuration as it was fails here, so each call in a test needs a
  // different one. A failed ASSERT returns from this helper only; the calling test goes on.
  static void configure(DetectedNetworksManager* manager, const std::string& text) {
    bool changed = false;
    ASSERT_EQ(managed_networks_update_configuration(manager, text.c_str(), &changed), ERR_OK);
    ASSERT_TRUE(changed);
  }

  vesk::test::Netns netns_;
  bool addresses_ok_;
  vesk::test::DnsResponder dns_;
  HttpsServer main_;
  HttpsServer alt_;
  // Read while the fixture is constructed, before SetUp raises the level, so TearDown can put the
  // earlier level back.
  int32_t level_ = log_level_load(&ld_trstnw.level);
};

// The checks go in as raw JSON, already separated by commas; an empty string gives an empty array.
// new_form(13, true, "") yields
// {"revision":13,"use_for_always_on":true,"detected_network_check":[]}.
std::string new_form(uint64_t revision, bool always_on, const std::string& checks) {
  return R"({"revision":)" + std::to_string(revision) + R"(,"use_for_always_on":)" +
         (always_on ? "true" : "false") + R"(,"detected_network_check":[)" + checks + "]}";
}

const std::string kChecks = R"({"id":1,"https_url":"https.test/ok"},)"
                            R"({"id":2,"https_url":"https://https.test/missing"},)"
                            R"({"id":3,"https_url":"https://alt.test:8443/ok"},)"
                            R"({"id":4,"dns":{"host_name":"corp.test","expected_ip":167772161}},)"
                            R"({"id":5,"dns":{"host_name":"corp.test","expected_ip":167772162}},)"
                            R"({"id":6,"ping":{"by_ip":167772161}},)"
                            R"({"id":7,"https_url":"http://https.test/ok"},)"
                            R"({"id":8,"dns":{"host_name":"corp.test","expected_ip":0}},)"
                            R"({"id":9,"https_url":"https.test/moved"},)"
                            R"({"id":10,"dns":{"host_name":"nowhere.test","expected_ip":1}})";

TEST_F(ManagedNetworks, ChecksRunTogetherAndTheirIdsMakeTheReport) {
  // Owns the manager from the reset below onwards, so a failed ASSERT that leaves the test early
  // still frees it through the matching C function.
  std::unique_ptr<DetectedNetworksManager, decltype(&managed_networks_free)> manager(
      nullptr, managed_networks_free);
  DetectedNetworksManager* raw = nullptr;
  ASSERT_EQ(managed_networks_create(&raw), ERR_OK);
  manager.reset(raw);
  configure(raw, new_form(9, true, kChecks));

  LogCapture log;
  managed_networks_query_args_t args{0, "127.0.0.1"};
  bool trusted = false;
  bool has_report = false;
  ASSERT_EQ(detect(raw, &args, nullptr, &trusted, &has_report), ERR_OK);
  EXPECT_TRUE(trusted);
  EXPECT_TRUE(has_report);
  // The 8443 server is reached on its own port; the redirect counts as reachable.
  std::vector<uint64_t> ids = {1, 3, 4, 9};
  const std::string json = raw->getResultsJson();
  for (uint64_t id : ids) EXPECT_NE(json.find(std::to_string(id)), std::string::npos) << json;
  // rfind with position 0 is a starts-with test. Only the beginning and the end of the text are
  // pinned, which leaves the order of the ids open.
  EXPECT_EQ(json.rfind(R"({"detectedNetworkIds":[)", 0), 0u) << json;
  EXPECT_NE(json.find(R"(],"revision":9})"), std::string::npos) << json;
  EXPECT_TRUE(log.contains("check ID 2, result is false (config changed)"));
  EXPECT_TRUE(log.contains("Invalid protocol - only https is supported."));
  EXPECT_EQ(alt_.requests().size(), 1u);
  EXPECT_EQ(alt_.requests()[0].method, "HEAD");

  std::vector<uint8_t> packed = raw->getResultPb();
  const std::string decoded = vesk::test::protoc_decode("proto.dtls_cmd_v2.DetectedNetworksReport",
                                                        "dtls_commands_v2.proto",
                                                        std::string(packed.begin(), packed.end()));
  EXPECT_NE(decoded.find("revision: 9"), std::string::npos) << decoded;
  for (uint64_t id : ids) {
    EXPECT_NE(decoded.find("detectedNetworkIds: " + std::to_string(id)), std::string::npos)
        << decoded;
  }
  size_t size = 0;
  std::vector<uint8_t> buffer(packed.size());
  // One byte too few gives ERR_MEMBUF but still writes the needed size, so a caller can allocate
  // from it and call again. A buffer of exactly that size is enough.
  EXPECT_EQ(managed_networks_get_result_pb(raw, buffer.data(), packed.size() - 1, &size),
            ERR_MEMBUF);
  EXPECT_EQ(size, packed.size());
  EXPECT_EQ(managed_networks_get_result_pb(raw, buffer.data(), buffer.size(), &size), ERR_OK);
  EXPECT_EQ(buffer, packed);

  // The same revision again: only changed results are logged. The 404 page now answers.
  main_.route("/missing", answer(200));
  // Cleared so that lines of the first run cannot satisfy or break the expectations on the second.
  log.clear();
  ASSERT_EQ(detect(raw, &args, nullptr, &trusted, &has_report), ERR_OK);
  EXPECT_TRUE(log.contains("check ID 2, result changed to true"));
  // Check 1 was true and stays true, so it logs nothing. The comma in the pattern keeps a line
  // about check 10 from matching.
  EXPECT_FALSE(log.contains("check ID 1, result"));
  EXPECT_FALSE(log.contains("(config changed)"));
}

TEST_F(ManagedNetworks, SourceAddressAttemptsAndNoAlwaysOn) {
  DetectedNetworksManager manager;
  managed_networks_options_t options;
  managed_networks_options_init(&options);
  // Three attempts apply to a check that fails: /ok answers at once with one request, /missing has
  // no route and is asked three times, which makes the four requests counted below.
  options.https_attempts = 3;
  manager.setOptions(options);
  configure(&manager, new_form(4, false,
                               R"({"id":21,"https_url":"https.test/ok"},)"
                               R"({"id":22,"https_url":"https.test/missing"})"));
  LogCapture log;
  in_addr source{};
  inet_pton(AF_INET, "10.9.0.2", &source);
  managed_networks_query_args_t args{source.s_addr, nullptr};
  // Starts as the opposite of what is expected, so the check below proves that the detection
  // writes it.
  bool trusted = true;
  bool has_report = false;
  ASSERT_EQ(detect(&manager, &args, nullptr, &trusted, &has_report), ERR_OK);
  EXPECT_FALSE(trusted);  // matches are reported, but do not make the device trusted
  EXPECT_TRUE(has_report);
  EXPECT_EQ(manager.getResultsJson(), R"({"detectedNetworkIds":[21],"revision":4})");
  auto requests = main_.requests();
  ASSERT_EQ(requests.size(), 4u);  // one for the page that answers, three for the one that fails
  for (const auto& r : requests) EXPECT_EQ(r.peer, "10.9.0.2");
  EXPECT_TRUE(log.contains("retrying after error, URL https://https.test/missing (attempt 3/3)"));
  EXPECT_TRUE(log.contains("using source ip 10.9.0.2"));
}

TEST_F(ManagedNetworks, LegacyRunEndsAtTheFirstMatchAndOutlivesItsOwners) {
  main_.route("/slow", [](const vesk::test::HttpRequest&) {
    vesk::test::HttpResponse r = answer(200);
    // Far beyond the 6 seconds the detection may take, so it can only return in time by way of the
    // DNS match.
    r.delay_ms = 20000;  // ended by the server's stop
    return r;
  });
  auto* manager = new DetectedNetworksManager;
  // The older form has plain lists with neither ids nor a revision. A match can therefore make the
  // device trusted, but leaves an empty id list, revision 0 and no report.
  configure(manager, R"({"https_url":["https.test/slow"],)"
                     R"("dns":[{"host_name":"corp.test","expected_ip":167772161}]})");
  auto ctx = network_test::make_context();
  ASSERT_NE(ctx->platform_services, nullptr);
  bool trusted = false;
  bool has_report = true;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(detect(manager, nullptr, ctx.get(), &trusted, &has_report), ERR_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(trusted);
  EXPECT_FALSE(has_report);
  EXPECT_EQ(manager->getResultsJson(), R"({"detectedNetworkIds":[],"revision":0})");
  // Detection may return on the DNS match before the HTTPS request has reached the server, hence
  // the wait.
  ASSERT_TRUE(vesk::test::eventually([&] { return main_.requests().size() == 1; }));
  // The HTTPS check still runs: neither the manager nor the context may take what it uses.
  EXPECT_EQ(managed_networks_running_checks(), 1);
  // Manager and context both go while the slow check is in flight; TearDown then stops the servers
  // and waits for that check to finish without them.
  managed_networks_free(manager);
  ctx.reset();
}

TEST_F(ManagedNetworks, ReportsWithoutRevisionOrChecksSendNothing) {
  DetectedNetworksManager manager;
  auto ctx = network_test::make_context();
  vesk_posture_requests requests{};
  requests.tunnel_http_handler =
      [](const VeskContext*) -> vesk::vesklib::ITunnelHttpRequestHandler* { return &handler(); };
  vesk_set_posture_requests(&requests);
  vesk_set_managed_networks_detector(ctx.get(), &manager);
  LogCapture log;

  // Revision 0 separates the results from the report: check 31 matches, makes the device trusted
  // and shows in the JSON, yet has_report is false and a send finds no data.
  configure(
      &manager,
      new_form(0, true, R"({"id":31,"dns":{"host_name":"corp.test","expected_ip":167772161}})"));
  bool trusted = false;
  bool has_report = true;
  ASSERT_EQ(detect(&manager, nullptr, nullptr, &trusted, &has_report), ERR_OK);
  EXPECT_TRUE(trusted);
  EXPECT_FALSE(has_report);
  EXPECT_EQ(manager.getResultsJson(), R"({"detectedNetworkIds":[31],"revision":0})");
  detected_networks_send_results(ctx.get());
  EXPECT_TRUE(log.contains("DetectedNetworksManager::tdtSendResults: no data to send"));

  configure(
      &manager,
      new_form(12, true, R"({"id":32,"dns":{"host_name":"corp.test","expected_ip":167772161}})"));
  ASSERT_EQ(detect(&manager, nullptr, nullptr, &trusted, &has_report), ERR_OK);
  ASSERT_TRUE(has_report);
  // A configuration without checks leaves the results alone.
  configure(&manager, new_form(13, true, ""));
  // has_report is still true from the run before, so the false below is written by this one. Trust
  // drops because nothing matched, while the stored report keeps revision 12 and not 13.
  ASSERT_EQ(detect(&manager, nullptr, nullptr, &trusted, &has_report), ERR_OK);
  EXPECT_FALSE(trusted);
  EXPECT_FALSE(has_report);
  EXPECT_EQ(manager.getResultsJson(), R"({"detectedNetworkIds":[32],"revision":12})");

  // Every request sends the stored report again.
  detected_networks_send_results(ctx.get());
  detected_networks_send_results(ctx.get());
  {
    std::lock_guard<std::mutex> lock(handler().mutex);
    // Exactly two also proves that the earlier send, with revision 0, never reached the handler.
    // It is an ASSERT because the lines below index both entries.
    ASSERT_EQ(handler().paths.size(), 2u);
    EXPECT_EQ(handler().paths[0], "/api_v1/detected_networks_report.pb");
    EXPECT_EQ(handler().bodies[0], manager.getResultPb());
    EXPECT_EQ(handler().bodies[1], manager.getResultPb());
  }
  // Both setters were given addresses of this test's locals, so they are cleared before those go
  // out of scope and before another test runs.
  vesk_set_managed_networks_detector(ctx.get(), nullptr);
  vesk_set_posture_requests(nullptr);
}

TEST(PlatformServices, PingsAreNotOffered) {
  GeneralPlatformServicesAPI platform;
  bool reachable = true;
  // The loopback address would answer a ping, so the error comes from the platform not offering
  // pings, not from the target. This is also why check 6 in kChecks cannot match.
  EXPECT_EQ(platform.pingAddress(0, htonl(0x7F000001), 1, &reachable), ERR_NO_CONNECTIVITY);
  EXPECT_TRUE(reachable);  // untouched
  EXPECT_EQ(platform.pingHost(0, nullptr, nullptr, "localhost"), ERR_NO_CONNECTIVITY);
}

}  // namespace
