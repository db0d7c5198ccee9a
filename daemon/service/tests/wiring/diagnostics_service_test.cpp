// The diagnostics request service in process, with checks and a serializer injected through
// its test hooks, answering a UI peer on a real UI socket server: the acknowledgement, the
// result, the busy refusal, the errors of the worker, and the service's stop during a run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "UiIpcServer.h"
#include "client-cfg.h"
#include "diagnostics-service.h"
#include "formation.h"
#include "ipc-com.h"
#include "reply_channels.h"
#include "service-replies.h"
#include "session-state.h"
#include "test_support.h"
#include "ui_peer.h"
#include "vesk-api.h"
#include "vesk-context.h"
#include "vesk-unique.h"

namespace {

using namespace std::chrono_literals;
using vesk::diag::CheckResult;
using vesk::diag::CheckStatus;
using vesk::diag::DiagnosticRunner;
using vesk::test::UiPeer;

// Passes with its summary and evidence once its gate (if any) opens.
struct ScriptedCheck : vesk::diag::IDiagnosticCheck {
  ScriptedCheck(std::string checkId, std::string summaryText, std::string evidenceText = "",
                std::shared_ptr<std::latch> latch = nullptr)
      : checkId(std::move(checkId)),
        summary(std::move(summaryText)),
        evidence(std::move(evidenceText)),
        gate(std::move(latch)) {}
  std::string id() const override { return checkId; }
  std::string title() const override { return "Check " + checkId; }
  std::string description() const override { return ""; }
  bool isApplicable(bool) const override { return true; }
  CheckResult run(const vesk::diag::DiagnosticRunOptions&) const override {
    started = true;
    if (gate) gate->wait();
    return vesk::diag::checkResult(CheckStatus::pass, summary, evidence);
  }
  std::string checkId, summary, evidence;
  std::shared_ptr<std::latch> gate;
  mutable std::atomic<bool> started{false};
};

// Keeps the options of the run it took part in.
struct RecordingCheck : ScriptedCheck {
  RecordingCheck() : ScriptedCheck("recording", "s") {}
  CheckResult run(const vesk::diag::DiagnosticRunOptions& options) const override {
    const std::lock_guard<std::mutex> guard(lock);
    seen = options;
    return ScriptedCheck::run(options);
  }
  std::optional<vesk::diag::DiagnosticRunOptions> options() const {
    const std::lock_guard<std::mutex> guard(lock);
    return seen;
  }
  mutable std::mutex lock;
  mutable std::optional<vesk::diag::DiagnosticRunOptions> seen;
};

DiagnosticRunner::CheckFactory checksOf(const DiagnosticRunner::Checks& checks) {
  return [checks](vesk::diag::DiagEnvironmentBase*) { return checks; };
}

class DiagnosticsService : public ::testing::Test {
 protected:
  void SetUp() override {
    channels_.open();
    if (HasFatalFailure()) return;
    peer_ = std::make_unique<UiPeer>(channels_.uiSocket());
    ASSERT_TRUE(peer_->connected());
    ASSERT_TRUE(vesk::test::eventually([] { return service_ui_connected(); }));
  }
  void TearDown() override {
    diagnostics_join_worker();
    diagnostics_set_service_hooks({});
    channels_.close();
  }
  void expectFrame(int code, const std::string& text, int timeout_ms = 5000) {
    const auto frame = peer_->next(timeout_ms);
    ASSERT_TRUE(frame) << "no frame for code " << code;
    EXPECT_EQ(frame->id, IPC__COMMAND__ID__Diagnostics);
    EXPECT_EQ(frame->code, code);
    EXPECT_EQ(frame->payload, text);
  }
  diagnostics::DiagnosticRunResult expectResult() {
    diagnostics::DiagnosticRunResult result;
    const auto frame = peer_->next(10000);
    EXPECT_TRUE(frame);
    if (!frame) return result;
    EXPECT_EQ(frame->id, IPC__COMMAND__ID__Diagnostics);
    EXPECT_EQ(frame->code, 0);
    EXPECT_EQ(frame->format, IPC__RESPONSE__FORMAT__Protobuf);
    EXPECT_TRUE(result.ParseFromString(frame->payload));
    return result;
  }

  vesk::test::ReplyChannels channels_;
  std::unique_ptr<UiPeer> peer_;
};

TEST(DiagnosticsSummary, CutAtTheLimitOnACharacterBoundary) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a') + ellipsis},
      // Byte 300 is the second byte of "é": the cut moves before the character.
      {std::string(299, 'a') + "\xC3\xA9" + "b", std::string(299, 'a') + ellipsis},
      {"a" + std::string(400, '\x80'), ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics_truncate_summary(c.text, 300), c.expected);
}

TEST_F(DiagnosticsService, AcknowledgedThenResultWhileASecondRequestIsBusy) {
  auto gate = std::make_shared<std::latch>(1);
  const std::string longSummary = std::string(299, 's') + "\xC3\xA9" + std::string(50, 't');
  diagnostics_set_service_hooks(
      {checksOf({std::make_shared<ScriptedCheck>("fake.first", longSummary, "", gate),
                 std::make_shared<ScriptedCheck>("fake.second", "short")}),
       nullptr});
  service_diagnostics_handle(false);
  expectFrame(0, "");
  service_diagnostics_handle(false);
  expectFrame(16, "Diagnostics are already running.");
  gate->count_down();
  const auto result = expectResult();
  ASSERT_EQ(result.checks_size(), 2);
  EXPECT_EQ(result.checks(0).id(), "fake.first");
  EXPECT_EQ(result.checks(0).summary(), std::string(299, 's') + "\xE2\x80\xA6");
  EXPECT_EQ(result.checks(1).summary(), "short");
  EXPECT_NE(result.report_text().find("fake.second"), std::string::npos);
}

// A run's result goes back to the UI whose request started it, not to the current UI: here a UI
// of another user that connected later.
TEST_F(DiagnosticsService, TheResultGoesToTheUiThatAsked) {
  auto alice = channels_.connect(REPLY_SOURCE_UI, 4321);
  auto mallory = channels_.connect(REPLY_SOURCE_UI, 4322);
  ASSERT_TRUE(vesk::test::eventually(
      [&] { return channels_.ui->currentUid() == std::optional<uid_t>(4322); }));
  diagnostics_set_service_hooks(
      {checksOf({std::make_shared<ScriptedCheck>("fake.only", "alice's")}), nullptr});
  service_reply_context_begin(alice.target(), 5);
  service_diagnostics_handle(false);
  service_reply_context_end();
  const auto accepted = alice.peer->next(5000);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, IPC__COMMAND__ID__Diagnostics);
  EXPECT_EQ(accepted->payload, "");
  const auto frame = alice.peer->next(10000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, IPC__COMMAND__ID__Diagnostics);
  EXPECT_EQ(frame->format, IPC__RESPONSE__FORMAT__Protobuf);
  diagnostics::DiagnosticRunResult result;
  ASSERT_TRUE(result.ParseFromString(frame->payload));
  ASSERT_EQ(result.checks_size(), 1);
  EXPECT_EQ(result.checks(0).summary(), "alice's");
  EXPECT_FALSE(mallory.peer->next(300).has_value());
  EXPECT_FALSE(peer_->next(100).has_value());
}

// Makes the context and the configuration the session's current ones for the guard's life.
class CurrentSession {
 public:
  CurrentSession(VeskContext* context, client_cfg* cfg) { set(context, cfg); }
  ~CurrentSession() { set(nullptr, nullptr); }
  CurrentSession(const CurrentSession&) = delete;
  CurrentSession& operator=(const CurrentSession&) = delete;

 private:
  static void set(VeskContext* context, client_cfg* cfg) {
    session_state& s = session_run_state();
    const std::lock_guard<std::mutex> guard(s.context_lock);
    s.current_context = context;
    s.current_cfg = cfg;
  }
};

// The request's snapshot: the connection's values come from the current context, the context's
// posture-cache switch only while the tunnel is up, and the configuration's values where the
// context has none.
TEST_F(DiagnosticsService, SnapshotTakesTheConnectionFromTheContext) {
  vesk_init(VESK_FEATURE_CRYPTO | VESK_FEATURE_HTTP);
  client_cfg cfg{};
  cfg.cred.user_id = 7;
  cfg.cred.account_id = 11;
  cfg.cred.device_posture_cache_enabled = false;
  cfg.cred.pop_formation = FORMATION_UNKNOWN;
  std::snprintf(cfg.cred.steering_url, sizeof(cfg.cred.steering_url), "%s",
                "https://configured.test/segment");
  VeskContext context;
  context.account_id = 4711;
  context.formation = FORMATION_PRODUCTION;
  context.posture.devposture.cache_enabled = true;
  std::snprintf(context.settings.steering_segment_url,
                sizeof(context.settings.steering_segment_url), "%s", "https://in-use.test/segment");
  std::snprintf(context.settings.steering_geoinfo_url,
                sizeof(context.settings.steering_geoinfo_url), "%s", "https://in-use.test/geo");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.77.1.1", &local.sin_addr), 1);
  std::memcpy(&context.tunnel.local_if_addr, &local, sizeof(local));
  const CurrentSession session(&context, &cfg);

  struct Case {
    const char* name;
    bool tunnelConnected;
    int32_t contextUserId;  // -1: unset
    uint32_t userId;
    bool postureCacheEnabled;
    const char* formation;
    const char* tunnelLocalAddress;
  };
  const Case cases[] = {
      {"connected", true, 42, 42, true, formation_to_str(FORMATION_PRODUCTION), "10.77.1.1"},
      {"not connected", false, 42, 42, false, formation_to_str(FORMATION_UNKNOWN), ""},
      {"connected, no user id in the context", true, -1, 7, true,
       formation_to_str(FORMATION_PRODUCTION), "10.77.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context.args.user_id = c.contextUserId;
    auto recording = std::make_shared<RecordingCheck>();
    diagnostics_set_service_hooks({checksOf({recording}), nullptr});
    service_diagnostics_handle(c.tunnelConnected);
    expectFrame(0, "");
    EXPECT_EQ(expectResult().checks_size(), 1);
    diagnostics_join_worker();
    const auto options = recording->options();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->tunnelConnected, c.tunnelConnected);
    EXPECT_EQ(options->userId, std::optional<uint32_t>(c.userId));
    EXPECT_EQ(options->postureCacheEnabled, c.postureCacheEnabled);
    EXPECT_EQ(options->accountId, 4711U);
    EXPECT_EQ(options->formation, c.formation);
    EXPECT_EQ(options->steeringUrl, "https://in-use.test/segment");
    EXPECT_EQ(options->geoinfoUrl, "https://in-use.test/geo");
    EXPECT_EQ(options->countryLimitationsUrl, "");
    EXPECT_EQ(options->tunnelLocalAddress, c.tunnelLocalAddress);
  }
}

TEST_F(DiagnosticsService, WorkerErrorsReachTheUi) {
  struct Case {
    const char* name;
    diagnostics_service_hooks hooks;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"result above 4 MiB",
       {checksOf({std::make_shared<ScriptedCheck>("big", "s", std::string(5 << 20, 'e'))}),
        nullptr},
       90,
       "Diagnostics results are too large."},
      {"failing serializer",
       {checksOf({std::make_shared<ScriptedCheck>("a", "s")}),
        [](const diagnostics::DiagnosticRunResult&, std::string*) { return false; }},
       71,
       "Failed to prepare diagnostics results."},
      {"throwing factory",
       {[](vesk::diag::DiagEnvironmentBase*) -> DiagnosticRunner::Checks {
          throw std::runtime_error("no checks");
        },
        nullptr},
       5,
       "Diagnostics run failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics_set_service_hooks(c.hooks);
    service_diagnostics_handle(false);
    expectFrame(0, "");
    expectFrame(c.code, c.text);
    diagnostics_join_worker();
  }
}

TEST_F(DiagnosticsService, StopDuringARunReturnsWhileACheckIsBlocked) {
  auto gate = std::make_shared<std::latch>(1);
  auto stuck = std::make_shared<ScriptedCheck>("stuck", "s", "", gate);
  diagnostics_set_service_hooks({checksOf({stuck}), nullptr});
  service_diagnostics_handle(false);
  expectFrame(0, "");
  ASSERT_TRUE(vesk::test::eventually([&] { return stuck->started.load(); }));
  const auto start = std::chrono::steady_clock::now();
  diagnostics_join_worker();
  // Bounded by the wait for abandoned checks (2 s), with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(peer_->next(200));  // a stopped run sends no result
  gate->count_down();

  diagnostics_set_service_hooks({checksOf({std::make_shared<ScriptedCheck>("a", "s")}), nullptr});
  service_diagnostics_handle(false);
  expectFrame(0, "");
  EXPECT_EQ(expectResult().checks_size(), 1);
}

}  // namespace
