// The daemon's user-identity handler with the real user-awareness processor, against the HTTPS
// stand-in as the tunnel API, in the daemon's sandboxed stores and a network namespace of the
// test's own: what a tunnelless configuration changes in the daemon (upgrade mode, regional
// file, office state), the identity status line, and the host's record of the signed-in user.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "daemon-hooks.h"
#include "https_server.h"
#include "sandbox.h"
#include "service-session.h"
#include "session-neighbours.h"
#include "test_support.h"
#include "token-crypt.h"
#include "tunnelless-collector.h"
#include "ua-handler.h"
#include "ua-reporter.h"
#include "ua-wiring.h"
#include "update-manager.h"
#include "vesk-api.h"
#include "vesk-cred.h"
#include "vesk-curl.h"

namespace {

using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::eventually;
using vesk::test::HttpResponse;
using vesk::test::read_file;

constexpr const char kRegionalFile[] = "/opt/vesk/vesk_regional.cfg";
constexpr const char kToken[] = "tok-9f3";  // short enough to fit a store of 11 bytes

// What reached the daemon's neighbours, from the processor's and the monitor's threads.
struct Seen {
  std::mutex lock;
  std::vector<std::tuple<int, std::string, bool>> upgrade_modes;
  std::vector<bool> office;
  HttpResponse office_info;
  HttpResponse ua;
};
Seen& seen() {
  static Seen s;
  return s;
}

template <typename T>
T locked(T Seen::*member) {
  std::lock_guard<std::mutex> lock(seen().lock);
  return seen().*member;
}

void record_upgrade_mode(int mode, const char* account, bool forced) {
  std::lock_guard<std::mutex> lock(seen().lock);
  seen().upgrade_modes.emplace_back(mode, account != nullptr ? account : "", forced);
}

void record_office(bool detected) {
  std::lock_guard<std::mutex> lock(seen().lock);
  seen().office.push_back(detected);
}

void answer_office_info(const HttpResponse& response) {
  std::lock_guard<std::mutex> lock(seen().lock);
  seen().office_info = response;
}

void answer_ua(const HttpResponse& response) {
  std::lock_guard<std::mutex> lock(seen().lock);
  seen().ua = response;
}

HttpResponse json(const nlohmann::json& body, int status = 200) {
  return vesk::test::http_answer(status, body.dump(), {{"Content-Type", "application/json"}});
}

// The tunnel API's answer inside a site of account 99 (production PoPs), user awareness on.
nlohmann::json site(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json answer = {{"is_internal", true},
                           {"is_vpn", false},
                           {"enable_ua_agent", true},
                           {"gw_ip", "10.1.2.3"},
                           {"acc", 99},
                           {"account_name", "Example"},
                           {"pop_group", "production"},
                           {"valid_report_ids", true},
                           {"show_self_service_portal", false}};
  answer.update(changes);
  return answer;
}

// The signed-in user of account 99 on production PoPs, with a token in its token file.
void store_credential() {
  user_cred cred{};
  std::strcpy(cred.workspace, "example");
  std::strcpy(cred.user_name, "bob");
  std::strcpy(cred.account_name, "Example");
  cred.account_id = 99;
  cred.pop_formation = 0;
  ASSERT_TRUE(vesk_cred_store_to_file(&cred, vesk_cred_latest_path()));
  ASSERT_TRUE(vesk_encrypt_token(kToken, vesk_cred_latest_path()));
}

// Inside the sandbox: a namespace with loopback only, the stand-in on it as the tunnel API,
// the daemon's hooks with recording neighbours, and the handler started with the processor.
class Daemon {
 public:
  Daemon() {
    EXPECT_EQ(unshare(CLONE_NEWNET), 0);
    EXPECT_EQ(vesk::test::run_command("ip link set lo up"), 0);
    make_dirs("/opt/vesk");
    {
      std::lock_guard<std::mutex> lock(seen().lock);
      seen().upgrade_modes.clear();
      seen().office.clear();
    }
    api_.route("/office_info",
               [](const vesk::test::HttpRequest&) { return locked(&Seen::office_info); });
    api_.route("/ua", [](const vesk::test::HttpRequest&) { return locked(&Seen::ua); });
    ok_ = api_.start();
    vesk_init(VESK_FEATURE_CRYPTO | VESK_FEATURE_HTTP);
    vesk_curl_set_ca_file(api_.ca_file().c_str());
    tunnelless_set_api_host(("127.0.0.1:" + std::to_string(api_.port())).c_str());

    daemon_fill_service_hooks();
    session_library_calls library{};
    library.dem_set_office_detected = record_office;
    session_set_library_calls(&library);
    update_manager_calls update;
    update.set_upgrade_mode = record_upgrade_mode;
    update_manager_set_calls(update);
  }
  ~Daemon() {
    vesk_ua_handler_term();
    update_manager_set_calls(update_manager_calls{});
    session_set_library_calls(nullptr);
  }

  bool start() {
    daemon_fill_ua_processor();
    return ok_ && vesk_ua_handler_init();
  }

  vesk::test::HttpsServer& api() { return api_; }

 private:
  vesk::test::HttpsServer api_;
  bool ok_ = false;
};

TEST(UaWiring, TunnellessConfigurationReachesUpdateRegionalFileAndOffice) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Daemon daemon;
    store_credential();
    // A telemetry URL stored earlier stays when the new one is not a valid regional URL.
    vesk::test::write_file(
        kRegionalFile,
        R"({"multi_region_client_telemetry_url": "https://client-telemetry.eu2.vesk-service.test"})");
    answer_ua(json({{"login_name", "bob"}, {"account_id", 99}, {"site_id", 7}}));
    answer_office_info(json(
        site({{"vpn_upgrade_mode", 2},
              {"regional_config",
               {{"client_upgrade_service_url", "https://client-upgrade.eu1.vesk-service.test"},
                {"client_telemetry_service_url", "http://client-telemetry.eu1.vesk-service.test"},
                {"client_logs_upload_service_url",
                 "https://client-logs.acme-us12-b.vesk-service-staging.test"}}}})));
    ASSERT_TRUE(daemon.start());

    // The processor's first collection: the mode for the site's account, not forced (the
    // manager applies it only for the running client's account); the office of account 99.
    using Mode = std::tuple<int, std::string, bool>;
    ASSERT_TRUE(eventually([] { return !locked(&Seen::upgrade_modes).empty(); }));
    EXPECT_EQ(locked(&Seen::upgrade_modes).front(), Mode(2, "Example", false));
    ASSERT_TRUE(eventually([] { return !locked(&Seen::office).empty(); }));
    EXPECT_EQ(locked(&Seen::office).front(), true);
    const auto stored = nlohmann::json::parse(read_file(kRegionalFile), nullptr, false);
    EXPECT_EQ(
        stored,
        nlohmann::json({
            {"multi_region_client_upgrade_url", "https://client-upgrade.eu1.vesk-service.test"},
            {"multi_region_client_telemetry_url", "https://client-telemetry.eu2.vesk-service.test"},
            {"multi_region_client_logs_upload_url",
             "https://client-logs.acme-us12-b.vesk-service-staging.test"},
        }))
        << read_file(kRegionalFile);

    // A network change collects again: a site of another account is no office of this user.
    answer_office_info(
        json(site({{"acc", 7}, {"account_name", "Other"}, {"vpn_upgrade_mode", 1}})));
    network_change_cb();
    EXPECT_EQ(locked(&Seen::upgrade_modes).back(), Mode(1, "Other", false));
    EXPECT_EQ(locked(&Seen::office), std::vector<bool>({true, false}));

    // Back in the user's site, then a collection that fails: the office state becomes unknown,
    // reported as not in the office, and the stored URLs stay.
    answer_office_info(json(site()));
    network_change_cb();
    answer_office_info(json({{"error", "unavailable"}}, 503));
    network_change_cb();
    EXPECT_EQ(locked(&Seen::office), std::vector<bool>({true, false, true, false}));
    EXPECT_EQ(nlohmann::json::parse(read_file(kRegionalFile), nullptr, false), stored);
  });
}

// A disconnected client's office check (Status, Disconnect) asks the tunnel API with the latest
// credential's account and formation: in the office only in a site of that account whose PoP
// group is the credential's formation; a failed detection counts as not in the office.
TEST(UaWiring, DisconnectedOfficeCheckAsksTheTunnelApi) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Daemon daemon;
    store_credential();
    struct Case {
      HttpResponse answer;
      bool in_office;
    };
    const Case cases[] = {
        {json(site()), true},
        {json(site({{"pop_group", "canary"}})), false},
        {json(site({{"acc", 7}})), false},
        {json(site({{"enable_office_mode", false}})), false},
        {json(site({{"is_vpn", true}})), false},
    };
    // The check runs on its own worker; a network change makes a fresh one.
    const auto checked = [] {
      service_office_check_network_changed();
      EXPECT_TRUE(service_office_check_settle(30000));
      return disconnected_check_in_office();
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.answer.body);
      answer_office_info(c.answer);
      EXPECT_EQ(checked(), c.in_office);
    }
    vesk::test::LogCapture log;
    answer_office_info(json({{"error", "unavailable"}}, 503));
    EXPECT_FALSE(checked());
    EXPECT_TRUE(log.contains("Failed to detect office mode ("));
  });
}

// The daemon's end does not wait on the network: the processor's own collection and the one
// of a network change (an address added in the namespace, seen by the real monitor), and the
// office check of the disconnected client, all waiting on a tunnel API that does not answer,
// are cut short.
TEST(UaWiring, TheEndCutsCollectionsShortThatWaitOnTheNetwork) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Daemon daemon;
    store_credential();
    HttpResponse silent = json(site());
    silent.delay_ms = 60000;
    answer_office_info(silent);
    const auto asked = [&daemon](size_t n) {
      size_t seen = 0;
      for (const auto& r : daemon.api().requests()) seen += r.path == "/office_info" ? 1 : 0;
      return seen >= n;
    };
    vesk::test::LogCapture log;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(eventually([&] { return asked(1); }));  // the processor's first collection
    ASSERT_EQ(vesk::test::run_command("ip addr add 10.9.9.9/32 dev lo"), 0);
    // The change is handled once it has settled (5 s).
    ASSERT_TRUE(
        eventually([&] { return log.contains("Network was changed"); }, std::chrono::seconds(15)));
    // The network change also checks the office for the disconnected client, on its worker.
    ASSERT_TRUE(eventually([&] { return asked(3); }));
    const auto start = std::chrono::steady_clock::now();
    vesk_ua_handler_term();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const auto stopping = std::chrono::steady_clock::now();
    service_office_check_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  });
}

// The status line of the identity state, as the dispatcher's status text takes it.
std::string stats_line() {
  char line[128] = "";
  return vesk_ua_get_stats(line, sizeof(line)) == 0 ? line : "(off)";
}

TEST(UaWiring, StatusLineWithIdentityReportingOn) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Daemon daemon;
    store_credential();
    answer_office_info(json(site()));
    answer_ua(json({{"error", "try later"}}, 500));
    ASSERT_TRUE(daemon.start());

    // The configuration turns identity reporting on; every report so far failed.
    ASSERT_TRUE(eventually([] { return stats_line() != "(off)"; })) << stats_line();
    EXPECT_EQ(stats_line(), "UA identity [ON], not yet reported");
    // A second start is refused and leaves the running processor alone (it reports below).
    EXPECT_FALSE(vesk_ua_handler_init());

    answer_ua(json({{"login_name", "bob"}, {"account_id", 99}, {"site_id", 7}}));
    network_change_cb();  // reports at once
    bool on = false;
    int64_t last = 0;
    ASSERT_TRUE(eventually([&] { return vesk_ua_get_state(&on, &last) && last != 0; }));
    EXPECT_TRUE(on);
    const time_t when = static_cast<time_t>(last);
    tm local{};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    char expected[64];
    ASSERT_GT(std::strftime(expected, sizeof(expected),
                            "UA identity [ON], last reported: %d/%m/%Y [%H:%M:%S]", &local),
              0u);
    EXPECT_EQ(stats_line(), expected);

    // The report named the user by the stored token, and nothing else of the credential.
    const std::vector<vesk::test::HttpRequest> requests = daemon.api().requests();
    std::string report;
    for (const auto& r : requests) {
      if (r.path == "/ua") report = r.body;
    }
    const std::string text = vesk::test::protoc_decode("proto.ua_v1.UaMessage", "ua.proto", report);
    EXPECT_NE(text.find("auth_package: \"local_unix\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("sdp_token: \"") + kToken + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find("bob"), std::string::npos) << text;
  });
}

// The processor's out-of-tunnel certificate check asks the session's device certificate
// callback. Without a client run there is no configured certificate, so none is offered.
TEST(UaWiring, CertificateCheckAsksTheSessionsCallback) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Daemon daemon;
    store_credential();
    answer_ua(json({{"login_name", "bob"}, {"account_id", 99}, {"site_id", 7}}));
    answer_office_info(json(site({{"enable_certificate_check", true}})));
    daemon.api().route("/get_certificate_hint", vesk::test::http_answer(200, "hint-a"));
    vesk::test::LogCapture log;
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(eventually([&] { return log.contains("No match certificate found. error (1)"); }));
    EXPECT_TRUE(log.contains("Empty configuration"));
    EXPECT_FALSE(log.contains("tunnelless device posture is disabled"));
    for (const auto& r : daemon.api().requests()) EXPECT_NE(r.path, "/check_certificate");
  });
}

// The host's record fill: one "local_unix" entry carrying the stored token, placed in the
// processor's store; a store too small for the kind text still takes the token at its start,
// and nothing is ever written past the store's end.
TEST(UaWiring, InfoRecordOfTheSignedInUser) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    auto info = std::make_unique<ua_info_t>();
    std::vector<char> store(UA_INFO_STORE_SIZE + 1, 'x');
    // Without a credential there is nobody to report.
    EXPECT_EQ(daemon_ua_get_info(nullptr, info.get(), store.data(), UA_INFO_STORE_SIZE), -1);
    EXPECT_EQ(info->session_count, 0);

    store_credential();
    constexpr size_t kKind = sizeof("local_unix");
    constexpr size_t kTokenSize = sizeof(kToken);
    struct Case {
      size_t store_size;
      bool kind;
      bool token;
    };
    for (const Case& c :
         {Case{UA_INFO_STORE_SIZE, true, true}, Case{kKind + kTokenSize + 1, true, true},
          Case{kKind + kTokenSize, true, false}, Case{11, false, true},
          Case{kTokenSize + 1, false, true}, Case{kTokenSize, false, false}}) {
      SCOPED_TRACE(c.store_size);
      std::fill(store.begin(), store.end(), 'x');
      ASSERT_EQ(daemon_ua_get_info(nullptr, info.get(), store.data(), c.store_size), 0);
      EXPECT_EQ(info->os_type, 3);
      EXPECT_NE(info->device_fqdn[0], '\0');
      EXPECT_STREQ(info->device_fqdn, info->device_nb_name);
      ASSERT_EQ(info->session_count, 1);
      const ua_logon_entry& entry = info->sessions[0];
      EXPECT_TRUE(entry.local);
      EXPECT_EQ(entry.interactive, 0);
      EXPECT_EQ(entry.user, nullptr);
      if (c.kind) {
        ASSERT_EQ(entry.auth_package, store.data());
        EXPECT_STREQ(entry.auth_package, "local_unix");
      } else {
        EXPECT_EQ(entry.auth_package, nullptr);
      }
      if (c.token) {
        ASSERT_EQ(entry.sdp_token, store.data() + (c.kind ? kKind : 0));
        EXPECT_STREQ(entry.sdp_token, kToken);
      } else {
        EXPECT_EQ(entry.sdp_token, nullptr);
      }
      EXPECT_EQ(store[c.store_size], 'x');
    }
  });
}

}  // namespace
