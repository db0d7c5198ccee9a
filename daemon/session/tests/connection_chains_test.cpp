// The failure chains of a run: what the library's reports and the driver's scopes build, and the
// telemetry events sent when a pass ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ExtraDataUtils.h"
#include "client-cfg.h"
#include "connection-chains.h"
#include "session_fixture.h"
#include "vesk-callbacks.h"
#include "vesk-process-hooks.h"

namespace {

using vesk::session_test::SentChain;

class Chains : public ::testing::Test {
 protected:
  Chains() {
    context_.cfg().telemetry_failure_chains_enabled = true;
    install_chain_callbacks(&table_, &context_.cfg());
    reset_connection_chains();
    end_and_forget();  // an authentication chain of an earlier test goes
  }
  ~Chains() override { install_chain_callbacks(nullptr, nullptr); }

  void end_and_forget() {
    end_connection_chains(0, context_.get(), session_run_state().context_lock);
    recorder_.take();
  }
  std::vector<SentChain> end(int code) {
    end_connection_chains(code, context_.get(), session_run_state().context_lock);
    return recorder_.take();
  }

  vesk::session_test::ChainRecorder recorder_;
  vesk::session_test::SessionContext context_;
  callbacks table_{};
};

TEST_F(Chains, ASteeringFailureSendsOneConnectFailedEventWithItsPhases) {
  ASSERT_NE(table_.on_failure, nullptr);
  {
    ChainPhaseScope preflight = begin_chain_phase("Preflight");
    EXPECT_TRUE(preflight.accepted());
  }
  {
    ChainPhaseScope steering = begin_chain_phase("Steering");
    table_.on_steering_phase(context_.get(), "Candidates", nullptr);
    table_.on_failure(context_.get(), "steering", "connect_candidates", "no PoP answered", -34);
    table_.on_steering_progress(context_.get(), 0, 0);
  }
  const auto sent = end(-34);
  ASSERT_EQ(sent.size(), 1u) << "chains without failure steps send nothing";
  EXPECT_EQ(sent[0].event, PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_FAILED);
  EXPECT_EQ(sent[0].legacy_error, 34);
  EXPECT_NE(sent[0].summary.find("steering::connect_candidates WITH: no PoP answered"),
            std::string::npos)
      << sent[0].summary;
  const auto& phases = sent[0].phases;
  EXPECT_NE(std::find(phases.begin(), phases.end(), "Steering"), phases.end());
  EXPECT_NE(std::find(phases.begin(), phases.end(), "Candidates"), phases.end());
}

TEST_F(Chains, TheSessionChainGoesAsTunnelDisconnectedAndForgetsARecovery) {
  set_current_chain(CHAIN_SESSION);
  {
    ChainPhaseScope session = begin_chain_phase("Session");
    vesk_chain_report_step_cb(context_.get(), "tunnel", "keepalive", "timed out", -7);
    vesk_chain_on_session_recovered_cb(context_.get());
  }
  EXPECT_TRUE(end(-7).empty()) << "a recovered session reports nothing";

  reset_connection_chains();
  set_current_chain(CHAIN_SESSION);
  {
    ChainPhaseScope session = begin_chain_phase("Session");
    vesk_chain_report_step_cb(context_.get(), "tunnel", "read", "reset", -7);
    // Authentication steps go to their own chain whatever chain is current.
    vesk_chain_on_phase_begin_auth_cb(context_.get(), "Login");
    vesk_chain_report_step_auth_cb(context_.get(), "unauth", "login", "refused", -63);
    vesk_chain_on_phase_end_auth_cb(context_.get());
  }
  const auto sent = end(-7);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_FAILED);
  EXPECT_NE(sent[0].summary.find("unauth::login"), std::string::npos) << sent[0].summary;
  EXPECT_EQ(sent[1].event, PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__TUNNEL_DISCONNECTED);
  EXPECT_EQ(sent[1].legacy_error, 7);
  reset_connection_chains();
  EXPECT_TRUE(end(-7).empty()) << "the authentication chain starts again after the run";
}

TEST_F(Chains, TheEndOfARefusedPhaseIsSwallowed) {
  // Twenty phases besides the root fit; the next begin is refused.
  for (int i = 1; i <= 21; ++i) {
    vesk_chain_on_phase_begin_cb(context_.get(), ("p" + std::to_string(i)).c_str());
  }
  vesk_chain_on_phase_end_cb(context_.get());  // the refused p21: swallowed
  vesk_chain_on_phase_end_cb(context_.get());  // closes p20
  vesk_chain_report_step_cb(context_.get(), "c", "f", "after", -1);
  const auto sent = end(-1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].summary.rfind("p19: ", 0), 0u) << sent[0].summary;
}

TEST(ChainsDisabled, NoEntriesNoScopesNothingSent) {
  vesk::session_test::SessionContext context;
  callbacks table{};
  install_chain_callbacks(&table, &context.cfg());
  EXPECT_EQ(table.on_failure, nullptr);
  EXPECT_EQ(table.on_steering_phase, nullptr);
  EXPECT_FALSE(connection_chains_enabled());
  EXPECT_FALSE(begin_chain_phase("Preflight").active());

  context.cfg().cred.telemetry_failure_chains_enabled = true;
  install_chain_callbacks(&table, &context.cfg());
  EXPECT_NE(table.on_failure, nullptr) << "the stored credential's switch enables them too";
  install_chain_callbacks(nullptr, nullptr);
  EXPECT_FALSE(connection_chains_enabled());
}

}  // namespace
