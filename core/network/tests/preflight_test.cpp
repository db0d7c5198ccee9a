// The preflight checks through the library's entry, in the network fixture (and in DNS64
// networks for the NAT64 scenarios): results, the tunnel record, phases, connect times, the
// connection cache's use and the one telemetry event.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExtraDataUtils.h"
#include "TimeMeasure.h"
#include "connection-cache-link.h"
#include "dns64_resolver.h"
#include "network-preflight.h"
#include "network_test_util.h"
#include "scripted_dns_responder.h"
#include "tunnelless-collector.h"
#include "vesk-errors.h"
#include "vesk-tunnel-create.h"

namespace {

using namespace network_test;
using vesk::test::LogCapture;

// What reached telemetry.
struct SentReport {
  // The report is copied member by member, so pointers inside it would refer to memory that
  // mgr_event frees right after. Tests should read plain values from it, such as flags, enums and
  // numbers.
  int event;
  Proto__ClientNotifications__ClientPreflightChecksReport report;
};
std::mutex g_sent_lock;
std::vector<SentReport> g_sent;
// Chooses the collector: true sends the event to mgr_event, false to legacy_event.
bool g_mgr_enabled = true;

bool mgr_is_enabled() { return g_mgr_enabled; }
// Stands in for a collector that takes the record over. It copies the report, frees the whole
// record and returns true; without the free the record would leak, since the caller has given it
// up.
bool mgr_event(int event, void*, void* extra, bool take_ownership) {
  EXPECT_TRUE(take_ownership);
  auto* data = static_cast<vesk::vesklib::pbs::ExtraData*>(extra);
  {
    std::lock_guard<std::mutex> lock(g_sent_lock);
    EXPECT_NE(data->preflight_checks_report, nullptr);
    // EXPECT_NE does not end the function, so the null test is repeated before the pointer is
    // followed.
    if (data->preflight_checks_report != nullptr) {
      g_sent.push_back({event, *data->preflight_checks_report});
    }
  }
  vesk::vesklib::pbs::telemetryFreeExtraData(&ld_network, data);
  return true;
}
// The legacy collector refuses: the record stays with the preflight, which releases it.
bool legacy_event(int, void*, void*) { return false; }

// Phases as the failure chain sees them.
std::mutex g_phase_lock;
// One flat list for both callbacks. The names and "end" marks stand in call order, so a phase left
// open or closed twice shows up in a plain comparison.
std::vector<std::string> g_phases;
bool g_throw_on_end = false;
void on_phase(void*, const char* name, const char*) {
  std::lock_guard<std::mutex> lock(g_phase_lock);
  g_phases.push_back(std::string("begin ") + name);
}
// The end is recorded before the throw, and the inner block releases the lock first. A test that
// makes closing fail therefore still sees the complete list.
void on_phase_end(void*, int, int) {
  {
    std::lock_guard<std::mutex> lock(g_phase_lock);
    g_phases.push_back("end");
  }
  if (g_throw_on_end) throw std::runtime_error("chain is full");
}

// The connect-time ids a measurement holds.
class IdWriter : public vesk::rt::TimeMeasure::IWriter {
 public:
  using IWriterNestingContext = vesk::rt::TimeMeasure::IWriterNestingContext;
  virtual ~IdWriter() = default;
  // Holds no state. Nested levels get a Level of their own so that the measurement can go on into
  // nested events and report their ids too.
  struct Level : IWriterNestingContext {
    int32_t getLevel() const override { return 0; }
    std::unique_ptr<IWriterNestingContext> createNested(int32_t) const override {
      return std::make_unique<Level>();
    }
  };
  // A set drops repeats, so an id timed in two passes of one test counts once, and the order of
  // events plays no part.
  std::set<int32_t> ids;
  void writeEmpty(IWriterNestingContext&) override {}
  void writeEvent(IWriterNestingContext&, int32_t id, const char*,
                  std::optional<vesk::rt::TimeMeasure::Duration>,
                  vesk::rt::TimeMeasure::Reference) override {
    ids.insert(id);
  }
  void endNested(IWriterNestingContext&, std::unique_ptr<IWriterNestingContext>) override {}
  void writeTotal(IWriterNestingContext&, std::optional<vesk::rt::TimeMeasure::Duration>,
                  std::optional<vesk::rt::TimeMeasure::Duration>) override {}
  std::unique_ptr<IWriterNestingContext> createRootContext() override {
    return std::make_unique<Level>();
  }
};

// The context, arguments, record and measurement live for a whole test. A second run() starts from
// what the first one left, and a test must reset what it does not want carried over.
class Preflight : public ::testing::Test {
 protected:
  // The hooks, the flags and the recorded lists are globals, so they are set afresh for each test.
  // The lists are emptied before the context is made, so they hold this test's events.
  void SetUp() override {
    init_library();
    vesk_telemetry_hooks hooks{};
    hooks.mgr_is_enabled = mgr_is_enabled;
    hooks.mgr_on_client_event_with_extra_data = mgr_event;
    hooks.on_client_event_with_extra_data = legacy_event;
    vesk_set_telemetry_hooks(&hooks);
    g_mgr_enabled = true;
    g_throw_on_end = false;
    g_sent.clear();
    g_phases.clear();
    // A stop request left over from an earlier test would end this test's portal wait at once.
    reset_stop_captive_portal_request();
    tunnelless_set_api_host("api.test");

    cb_ = portal_callbacks();
    cb_.on_steering_phase = on_phase;
    cb_.on_steering_progress = on_phase_end;
    ctx_ = make_context({}, &cb_);
    ASSERT_NE(ctx_, nullptr);
    measure_ = time_measure_create_context();
    context_set_time_measure(&ctx_->time_measure, measure_);
    args_ = connect_args();
    info_.worker_id = -1;
  }
  // The context goes first because it was given a pointer to the measurement, which the test owns
  // and destroys itself.
  void TearDown() override {
    ctx_.reset();
    time_measure_destroy_context(measure_);
    vesk_set_telemetry_hooks(nullptr);
    tunnelless_set_api_host(nullptr);
  }

  // The preflight through the library's entry, inside the network.
  int run() {
    int rc = -1;
    net_.run([&] { rc = vesk_network_preflight_checks(ctx_.get(), &args_, &info_); });
    return rc;
  }
  // Replays the measurement into a writer that keeps nothing but the ids. It covers all passes so
  // far, not just the last.
  std::set<int32_t> timed_ids() {
    IdWriter writer;
    measure_->write(writer);
    return writer.ids;
  }
  // Leaves out enable_office_mode, and the account's own office is still recognised from it: a
  // missing field does not switch office mode off.
  static std::string office_answer(uint32_t account) {
    return R"({"is_internal":true,"is_vpn":false,"enable_ua_agent":false,"gw_ip":"10.9.8.7",)"
           R"("acc":)" +
           std::to_string(account) + R"(,"account_name":"Office","pop_group":"production"})";
  }
  // Both probes are redirected, so a pass that asks one or the other finds the portal.
  void in_a_portal() {
    net_.first.set(redirect("http://portal.example/"));
    net_.second.set(redirect("http://portal.example/"));
  }

  NetworkFixture net_;
  callbacks cb_{};
  ContextPtr ctx_;
  vesk::rt::TimeMeasure* measure_ = nullptr;
  connect_arg args_{};
  tunnel_info info_{};
};

// This is a macro because ASSERT_NE returns from the function it stands in; inside a helper it
// would end the helper and let the test go on. The do/while makes it one statement.
#define NEED_NETWORK()        \
  do {                        \
    VESK_NEED_NETWORK(net_);  \
    ASSERT_NE(ctx_, nullptr); \
  } while (0)

// The portal check comes before the office check. A check that is skipped inside its phase still
// gives a begin and an end.
const std::vector<std::string> kBothPhases = {"begin CaptivePortalCheck", "end",
                                              "begin OfficeModeCheck", "end"};

TEST_F(Preflight, AGoodNetworkOutsideAnyOffice) {
  NEED_NETWORK();
  LogCapture log;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_EQ(g_phases, kBothPhases);
  // Id 4 is the one the cellular test takes as the sign of NAT64 detection, where neither of the
  // two checks runs.
  EXPECT_EQ(timed_ids(), (std::set<int32_t>{4, 6, 7}));
  EXPECT_FALSE(info_.in_office_mode);
  EXPECT_FALSE(info_.office_detection_failed);
  EXPECT_EQ(info_.formation, 0);  // production: nothing named another
  EXPECT_EQ(net_.api().requests().size(), 1u);
  // A pass that finds neither a portal nor an edgebox has nothing to report.
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(log.contains("Network preflight checks returned NETWORK__RET_VAL__SUCCESS"));
}

TEST_F(Preflight, InTheOfficeOfTheAccount) {
  NEED_NETWORK();
  net_.office_info.set(json_answer(office_answer(42)));
  args_.account_id = 42;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_TRUE(info_.in_office_mode);
  EXPECT_TRUE(ctx_->network.behind_edgebox);
  // Exactly one event per pass: the findings go into a single report.
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].event, PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__PREFLIGHT_CHECKS);
  EXPECT_EQ(g_sent[0].report.edgebox_account_id, 42u);
  EXPECT_TRUE(g_sent[0].report.in_office_mode);
}

TEST_F(Preflight, BehindAnEdgeboxOfAnotherAccountIsReportedButNotOfficeMode) {
  NEED_NETWORK();
  net_.office_info.set(json_answer(office_answer(43)));
  args_.account_id = 42;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_FALSE(info_.in_office_mode);
  ASSERT_EQ(g_sent.size(), 1u);
  const auto& report = g_sent[0].report;
  EXPECT_TRUE(report.has_office_mode_test);
  EXPECT_EQ(report.office_mode_test,
            PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_ERROR__TEST_SUCCESS);
  EXPECT_EQ(report.edgebox_account_id, 43u);
  // The has_ flag tells an explicit "not in office mode" from a field that was left unset, as the
  // portal test's field is below.
  EXPECT_TRUE(report.has_in_office_mode);
  EXPECT_FALSE(report.in_office_mode);
  EXPECT_FALSE(report.has_captive_portal_test);
}

TEST_F(Preflight, APortalThatStaysIsReportedAndTheAttemptGoesOn) {
  NEED_NETWORK();
  in_a_portal();
  // Replaces the real waits while it is in scope, so the two minutes pass at once and can be
  // counted: 24 times 5 seconds is 120.
  FastWait wait;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_EQ(wait.waits.load(), 24);             // two minutes of re-tests 5 seconds apart
  EXPECT_EQ(net_.api().requests().size(), 1u);  // office mode still ran
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].report.captive_portal_test,
            PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_ERROR__TEST_FAILURE);
  EXPECT_EQ(notices().finished, std::vector<int>{-39});
}

TEST_F(Preflight, APortalWithDetectionOffIsNoConnectivity) {
  NEED_NETWORK();
  in_a_portal();
  args_.captive_portal_detection = false;
  LogCapture log;
  EXPECT_EQ(run(), ERR_OK);  // by default the client tries anyway
  EXPECT_TRUE(log.contains("try to connect anyway"));
  EXPECT_EQ(net_.api().requests().size(), 1u);
  EXPECT_TRUE(g_sent.empty());

  // With this setting at 0 the missing connectivity becomes an error and ends the pass after the
  // first phase, before office detection.
  ctx_->settings.skip_cp_connectivity_error_enable = 0;
  g_phases.clear();
  EXPECT_EQ(run(), ERR_NO_CONNECTIVITY);
  // Requests add up over both passes, so the count of one is the first pass's request.
  EXPECT_EQ(net_.api().requests().size(), 1u);  // office mode did not run
  EXPECT_EQ(g_phases, (std::vector<std::string>{"begin CaptivePortalCheck", "end"}));
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(notices().detected.empty());
}

TEST_F(Preflight, TheStopRequestWhileWaitingEndsThePreflight) {
  NEED_NETWORK();
  in_a_portal();
  FastWait wait;
  // The stop arrives from inside a wait, when the portal has already been found and the re-tests
  // are under way.
  wait.on_wait = [](int) {
    stop_captive_portal_request();
    return 0;
  };
  EXPECT_EQ(run(), ERR_USER_INTERRUPTED);
  EXPECT_TRUE(net_.api().requests().empty());
  // The request outlasts the fixture, and the tests further down that don't use this fixture have
  // no SetUp to clear it.
  reset_stop_captive_portal_request();
}

TEST_F(Preflight, SkippedOfficeDetectionNeverLeavesAnEarlierOfficeResult) {
  NEED_NETWORK();
  // A pass in the office, then the user names a PoP on another network.
  info_.in_office_mode = true;
  info_.api_ip_private = true;
  info_.tunnelless_office_mode = true;
  // A server that starts with # names a PoP, and naming one turns office detection off for the
  // pass.
  snprintf(args_.server, sizeof(args_.server), "#pop-1");
  LogCapture log;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_TRUE(log.contains("Network office mode detection is disabled, ignoring"));
  EXPECT_FALSE(info_.in_office_mode);
  EXPECT_FALSE(info_.api_ip_private);
  EXPECT_FALSE(info_.tunnelless_office_mode);
  EXPECT_TRUE(net_.api().requests().empty());

  // The same on a cellular network, where neither check runs.
  info_.in_office_mode = true;
  // The PoP name is removed so that the cellular flag is the one reason left for skipping.
  args_.server[0] = '\0';
  args_.on_cellular = true;
  g_phases.clear();
  // The pass above did run the portal check, so the comparison is with its count and not with
  // zero.
  const size_t probes = net_.probe1().requests().size();
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_FALSE(info_.in_office_mode);
  EXPECT_TRUE(g_phases.empty());
  EXPECT_EQ(net_.probe1().requests().size(), probes);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(timed_ids().count(4));  // NAT64 detection still ran
}

TEST_F(Preflight, AFailedOfficeDetectionCountsAsOutsideTheOffice) {
  NEED_NETWORK();
  // A stale verdict is planted in the context, and the failed fetch has to clear it. The direct
  // detection entry differs: it leaves the caller's record as it was.
  ctx_->network.office_mode.in_office_mode = true;
  net_.office_info.set(json_answer("{}", 500));
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_TRUE(info_.office_detection_failed);
  EXPECT_FALSE(info_.in_office_mode);
  EXPECT_FALSE(ctx_->network.office_mode.in_office_mode);
}

TEST_F(Preflight, PhasesPairEvenWhenClosingAPhaseThrows) {
  NEED_NETWORK();
  // The exception from closing the first phase must neither end the preflight nor keep the second
  // phase from opening and closing.
  g_throw_on_end = true;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_EQ(g_phases, kBothPhases);
}

TEST_F(Preflight, AKnownNetworkDecidesFromTheCache) {
  NEED_NETWORK();
  auto cache = std::make_shared<RecordingCache>();
  // An empty result still fills the optional. The cache then says "known, not in an office", which
  // is not the same as having no entry.
  cache->office = office_mode_result{};  // cached: not in an office
  ctx_->network.connection_cache = cache;
  LogCapture log;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_TRUE(log.contains("Skip captive portal check."));
  EXPECT_TRUE(log.contains("Cache data is available - not in office network."));
  // Nothing goes out on the network: both checks are decided from the cache.
  EXPECT_TRUE(net_.probe1().requests().empty());
  EXPECT_TRUE(net_.api().requests().empty());
  EXPECT_EQ(cache->used, 2);
  EXPECT_EQ(cache->formation, 0);
  ASSERT_EQ(cache->entries.size(), 1u);
  EXPECT_EQ(cache->entries[0], std::make_tuple(1, 0, 0));

  // A network that held a portal: its probe alone is asked again, then the office checked.
  cache->entries.clear();
  cache->flags["maybe_in_captive_portal"] = true;
  // The cached address is that of the second probe, which is why the first one's request count
  // stays at zero.
  cache->texts["captive_portal_url"] = NetworkFixture::second_url();
  // A cached "maybe" is not taken as the answer; it makes the pass ask the API again.
  cache->flags["maybe_in_office_mode"] = true;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_TRUE(net_.probe1().requests().empty());
  EXPECT_EQ(net_.probe2().requests().size(), 1u);
  EXPECT_EQ(net_.api().requests().size(), 1u);
  ASSERT_EQ(cache->entries.size(), 1u);
  EXPECT_EQ(cache->entries[0], std::make_tuple(1, 4, 0));  // found connectivity
  EXPECT_EQ(cache->office_writes, std::vector<bool>{true});

  // After a failed tunnel creation the cache is not trusted.
  cache->failed = true;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_EQ(net_.probe1().requests().size(), 1u);
  // The count runs over the whole test: one request from the pass before and one from this full
  // detection.
  EXPECT_EQ(net_.api().requests().size(), 2u);
}

// Steering's connection cache behind the preflight: what one pass learnt on a network, a later
// pass on it uses, also after the file was written and read by another manager.
TEST_F(Preflight, TheConnectionCacheKeepsWhatAPassLearnt) {
  NEED_NETWORK();
  using vesk::vesklib::ConnectionCacheManager;
  vesk::test::TempDir dir;
  // Each manager works on the same folder, so what the second one knows about "lobby" it has read
  // from the file the first one wrote.
  auto manager_for = [&](const char* network) {
    auto manager = std::make_shared<ConnectionCacheManager>(
        dir.path(), true, vesk::vesklib::CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS, 42,
        ConnectionCacheManager::Services{});
    manager->load(network);
    return manager;
  };
  auto first = manager_for("lobby");
  ctx_->network.connection_cache = network_connection_cache(first);
  in_a_portal();
  net_.office_info.set(json_answer(office_answer(42)));
  args_.account_id = 42;
  // With detection off and the default settings the portal does not end the pass, nor does it
  // start the two-minute wait. The portal and the office are both learnt in one go.
  args_.captive_portal_detection = false;
  args_.force_cached_captive_portal_check = true;  // a network without an entry yet
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_TRUE(info_.in_office_mode);
  // The flag comes back as an optional, so the comparison also fails when nothing was stored.
  EXPECT_EQ(first->getFlag("maybe_in_captive_portal"), std::optional<bool>(true));
  first->updateConnectionTimestamp();  // the tunnel came up: the entry is kept and written

  // Must come after the timestamp update, which writes the file; a manager loaded earlier would
  // find no entry.
  auto second = manager_for("lobby");
  ASSERT_TRUE(second->getOfficeInfo().has_value());
  EXPECT_TRUE(second->getOfficeInfo()->in_office_mode);
  EXPECT_EQ(second->getOfficeInfo()->account_id, 42u);
  EXPECT_EQ(second->getText("captive_portal_url"), NetworkFixture::second_url());

  // The user signed in meanwhile: the cached probe alone is asked, and the cached office is
  // checked again before it is believed.
  ctx_->network.connection_cache = network_connection_cache(second);
  net_.first.set(answer(200, "Microsoft Connect Test"));
  net_.second.set(answer(200, "Success"));
  args_.force_cached_captive_portal_check = false;
  // The first pass has already used the probes, so the second is judged by the difference: none
  // more for the first probe, one more for the second.
  const size_t first_probes = net_.probe1().requests().size();
  const size_t second_probes = net_.probe2().requests().size();
  // Starts after the first pass, so the lines found below come from the pass that used the cache.
  LogCapture log;
  EXPECT_EQ(run(), ERR_OK);
  EXPECT_TRUE(log.contains("Use cached data - might be behind a captive portal"));
  EXPECT_TRUE(log.contains("Cache data is available - in office network"));
  EXPECT_EQ(net_.probe1().requests().size(), first_probes);
  EXPECT_EQ(net_.probe2().requests().size(), second_probes + 1);
  EXPECT_TRUE(second->cacheUsed());
  EXPECT_TRUE(info_.in_office_mode);

  // The office fetch of the cache's updater thread.
  std::optional<vesk::vesklib::connection_cache_office_config> office;
  net_.run([&] { office = network_fetch_office_config(); });
  ASSERT_TRUE(office.has_value());
  EXPECT_TRUE(office->is_internal);
  EXPECT_FALSE(office->is_vpn);
  EXPECT_EQ(office->account_id, 42u);
  // The answer's "production" group arrives here as the number 0.
  EXPECT_EQ(office->pop_group, 0u);
  net_.office_info.set(json_answer("{}", 503));
  net_.run([&] { office = network_fetch_office_config(); });
  // The variable still held the good answer, so its being empty shows that a failed fetch returns
  // no value rather than a blank configuration.
  EXPECT_FALSE(office.has_value());
}

TEST_F(Preflight, TheLegacyCollectorMayRefuseTheReport) {
  NEED_NETWORK();
  // Sends the report to legacy_event, which returns false without storing it. A refused report
  // does not change the preflight's result.
  g_mgr_enabled = false;
  net_.office_info.set(json_answer(office_answer(42)));
  EXPECT_EQ(run(), ERR_OK);  // the refused record is released (the sanitizer runs check it)
  EXPECT_TRUE(g_sent.empty());
}

TEST(PreflightArguments, MissingOnesAreAGeneralError) {
  init_library();
  LogCapture log;
  connect_arg args = connect_args();
  tunnel_info info{};
  EXPECT_EQ(vesk_network_preflight_checks(nullptr, &args, &info), ERR_UNKNOWN);
  ContextPtr ctx = make_context();
  EXPECT_EQ(vesk_network_preflight_checks(ctx.get(), nullptr, &info), ERR_UNKNOWN);
  EXPECT_TRUE(log.contains("network_preflight_checks: context is NULL"));
  EXPECT_TRUE(log.contains("network_preflight_checks: connect_arg is NULL"));
}

// NAT64 networks: the captive-portal probes would only ever see the NAT64 path, and an
// IPv6-only network has no office appliance to find.
TEST(PreflightNat64, ADns64NetworkSkipsThePortalCheck) {
  // Creating network namespaces and writing below /etc/netns need root.
  VESK_NEED_ROOT();
  init_library();
  vesk::test::Netns netns("pf64");
  // This name publishes IPv4 addresses alone, so an IPv6 answer for it must have been made by
  // DNS64 and gives away the NAT64 prefix.
  vesk::test::Dns64Resolver resolver(netns, {{"ipv4only.arpa", "192.0.0.170"}});
  ASSERT_TRUE(resolver.ok());
  callbacks cb{};
  cb.on_steering_phase = on_phase;
  cb.on_steering_progress = on_phase_end;
  g_phases.clear();
  // This test does not use the Preflight fixture, so it resets the shared flag and list itself.
  g_throw_on_end = false;
  ContextPtr ctx = make_context({}, &cb);
  connect_arg args = connect_args();
  tunnel_info info{};
  LogCapture log;
  int rc = -1;
  resolver.run_client([&] { return rc = vesk_network_preflight_checks(ctx.get(), &args, &info); });
  EXPECT_EQ(rc, ERR_OK);
  // The state is 2 on this dual-stack network and 1 on the IPv6-only one below, where the same
  // context is used again and has to be detected afresh.
  EXPECT_EQ(ctx->network.nat64.state, 2);
  EXPECT_TRUE(log.contains("NAT64 is detected, skipping captive portal detection"));
  EXPECT_FALSE(log.contains("Captive portal probe:"));
  EXPECT_EQ(g_phases, kBothPhases);  // dual stack: office detection still runs

  // IPv6 only: office detection too is skipped.
  vesk::test::Netns six("pf6");
  std::string etc = "/etc/netns/" + six.name();
  std::filesystem::create_directories(etc);
  vesk::test::write_file(etc + "/resolv.conf", "nameserver 127.0.0.1\n");
  vesk::test::ScriptedDnsResponder dns(
      "127.0.0.1", 53,
      [](const vesk::test::DnsQuery& query) {
        auto reply = vesk::test::DnsMessage::answer_to(query);
        if (query.type == 28) reply.aaaa("64:ff9b::c000:aa");
        return std::vector<vesk::test::DnsReply>{{reply.bytes(), std::chrono::milliseconds(0)}};
      },
      &six);
  g_phases.clear();
  vesk::test::run_with_resolv_conf(six, etc + "/resolv.conf", [&] {
    return rc = vesk_network_preflight_checks(ctx.get(), &args, &info);
  });
  // The folder lies in the system's /etc and not in a temporary directory, so it has to be removed
  // by hand.
  std::filesystem::remove_all(etc);
  EXPECT_EQ(rc, ERR_OK);
  EXPECT_EQ(ctx->network.nat64.state, 1);
  EXPECT_EQ(g_phases, kBothPhases);  // opened and closed, nothing run
  EXPECT_TRUE(log.contains("Network office mode detection is disabled, ignoring"));
}

// A context gets its cache at creation from its settings, as network awareness and tunnel
// creation both see it; a failed creation tells that cache.
TEST(ContextConnectionCache, MadeFromTheSettingsAndToldOfATunnelCreation) {
  struct Case {
    const char* name;
    const char* settings;  // the work folder's settings file; none when null
    bool enabled;
    bool captive_portal;
  } const cases[] = {
      {"defaults", nullptr, false, true},
      {"switched on", R"({"enable_connection_cache":1,"enable_connection_cache_cp":0})", true,
       false},
      {"from the PoP", R"({"enable_connection_cache_gp":1})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::test::TempDir work;
    if (c.settings != nullptr) {
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before make_context reads the settings.
      std::ofstream(work.path() + "/settings.json") << c.settings;
    }
    create_context_args args{};
    args.work_folder_path = work.path().c_str();
    args.use_steering = true;
    args.user_id = -1;
    ContextPtr ctx = make_context(args);
    ASSERT_TRUE(ctx);
    const auto& manager = ctx->network.connection_cache_manager;
    ASSERT_TRUE(manager);
    ASSERT_TRUE(ctx->network.connection_cache);
    EXPECT_EQ(manager->isEnabled(), c.enabled);
    EXPECT_EQ(ctx->network.connection_cache->isEnabled(), c.enabled);
    manager->load("the-network");
    // Active needs both switches. The second row is enabled but has its portal part off, so it is
    // inactive; the third has both and is active.
    EXPECT_EQ(manager->isActive(), c.enabled && c.captive_portal);

    // A PoP name that cannot be a DNS name fails the creation before any traffic.
    connect_arg connect = connect_args();
    // The two dots enclose an empty label, which DNS does not allow, so the name can't be
    // resolved.
    std::snprintf(connect.server, sizeof connect.server, "%s", "#a..b");
    tunnel_info info{};
    ASSERT_EQ(vesk_tunnel_create(ctx.get(), &connect, &info), -ERR_ADDR_RESOLVE);
    // A disabled cache does not take note of the failure, so the defaults row expects false here.
    EXPECT_EQ(ctx->network.connection_cache->tunnelCreationFailed(), c.enabled);
  }
}

}  // namespace
