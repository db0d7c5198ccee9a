// The diagnostics request service in process, with checks and a serializer injected through
// its test hooks, answering a UI peer on a real UI socket server: the acknowledgement, the
// result, the busy refusal, the errors of the worker, and the service's stop during a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

#include "PipeFraming.h"
#include "UiIpcServer.h"
#include "diagnostics-service.h"
#include "ipc-com.h"
#include "service-replies.h"
#include "test_support.h"
#include "ui_peer.h"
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

DiagnosticRunner::CheckFactory checksOf(const DiagnosticRunner::Checks& checks) {
  return [checks](vesk::diag::DiagEnvironmentBase*) { return checks; };
}

class DiagnosticsService : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.file("vesk-sdp.i");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    pipe_.reset(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pipe_.valid());
    queue_.attach(pipe_.get(), [] {});
    vesk::uiipc::UiIpcServerOptions options;
    options.runDirectory = dir_.path();
    ui_ = std::make_unique<vesk::uiipc::UiIpcServer>([](const uint8_t*, size_t, uid_t) {}, options);
    service_replies_attach(&queue_, ui_.get());
    peer_ = std::make_unique<UiPeer>(vesk::uiipc::UiIpcServer::socketPath(dir_.path()));
    ASSERT_TRUE(peer_->connected());
    ASSERT_TRUE(vesk::test::eventually([] { return service_ui_connected(); }));
  }
  void TearDown() override {
    diagnostics_join_worker();
    diagnostics_set_service_hooks({});
    service_replies_detach();
    ui_->stop();
    queue_.detach();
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

  vesk::test::TempDir dir_;
  vesk::UniqueFd pipe_;
  PipeReplyQueue queue_;
  std::unique_ptr<vesk::uiipc::UiIpcServer> ui_;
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
