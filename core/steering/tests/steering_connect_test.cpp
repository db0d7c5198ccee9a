// Steering connect over a ranked candidate list against the test PoP on loopback: dead
// candidates skipped after probing worked, the connected candidate stashed for telemetry with
// its round trip counted, the TCP fallback when no DTLS server answers, the all-dead batch and
// the stop before any attempt.
#include <arpa/inet.h>

#include <cstring>

#include "Steering.h"
#include "connect_test_util.h"
#include "steering-report.h"
#include "steering_engine_util.h"
#include "vesk-errors.h"

namespace {

using vesk::tunnel_test::ConnectRecord;
using vesk::tunnel_test::PopProcess;

steering_candidate candidate(const char* ip, int32_t status, uint32_t rtt) {
  steering_candidate c{};
  inet_pton(AF_INET, ip, c.ipv4);
  c.probe_status = status;
  c.rtt = rtt;
  std::memcpy(c.country_code, "DE", 3);
  c.is_private = true;
  return c;
}

class SteeringConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(chain_.make()); }
  static void TearDownTestSuite() { chain_.drop(); }

  void start(bool dtls) {
    ASSERT_TRUE(pop_.start(*chain_, dtls, "127.0.0.1", 0));
    ctx_ = vesk::tunnel_test::make_test_context(&record_);
    ASSERT_TRUE(ctx_);
    steering_ = std::make_unique<Steering>(&settings_);
    steering_->setConnectPort(pop_.port());
    steering_->setHandshakeTimeout(1);
  }
  void TearDown() override {
    if (ctx_) {
      steering_drop_pending_connected_candidate(ctx_.get());
      if (ctx_->tunnel.ssl != nullptr) ctx_->tunnel.ssl->closeClient();
    }
  }

  static vesk::tunnel_test::SuiteChain chain_;
  vesk::test::TempDir work_;
  steering_test::RecordingSettings settings_{work_.path()};
  PopProcess pop_;
  ConnectRecord record_;
  std::unique_ptr<VeskContext> ctx_;
  std::unique_ptr<Steering> steering_;
};

vesk::tunnel_test::SuiteChain SteeringConnect::chain_;

TEST_F(SteeringConnect, SkipsDeadCandidatesAndStashesTheConnectedOne) {
  start(true);
  // The dead candidate's address has nobody listening: trying it would cost the whole timeout.
  const steering_candidate list[] = {candidate("127.0.0.9", STEERING_PROBE_ERROR, 5),
                                     candidate("127.0.0.1", STEERING_PROBE_OK, 17)};
  tunnel_info info{};
  ASSERT_EQ(steering_->connectCandidates(ctx_.get(), true, 2, list, &info), 0) << pop_.output();
  EXPECT_EQ(info.transport_layer, 0);
  EXPECT_EQ(ntohs(info.port_no), pop_.port());
  EXPECT_STREQ(info.country_code, "DE");
  EXPECT_TRUE(info.is_private_pop);
  EXPECT_EQ(pop_.lines("pop: session up"), 1) << pop_.output();

  // Connected over the first transport: the probe's round trip joins the tunnel's statistics.
  EXPECT_EQ(ctx_->tunnel.rtt.count, 1u);
  EXPECT_EQ(ctx_->tunnel.rtt.last, 17u);
  vesk::vesklib::pbs::SteeringConnectResultPtr result(
      steering_take_connect_result(ctx_.get(), true));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->candidate_index, 1u);
}

TEST_F(SteeringConnect, FallsBackToTcpWhenNoDtlsServerAnswers) {
  start(false);
  const steering_candidate list[] = {candidate("127.0.0.1", STEERING_PROBE_OK, 17)};
  tunnel_info info{};
  // Probing skipped: one try per candidate and transport.
  ASSERT_EQ(steering_->connectCandidates(ctx_.get(), false, 1, list, &info), 0) << pop_.output();
  EXPECT_EQ(info.transport_layer, 1);
  EXPECT_EQ(ctx_->tunnel.rtt.count, 0u);  // the fallback's connect leaves them alone
  vesk::vesklib::pbs::SteeringConnectResultPtr result(
      steering_take_connect_result(ctx_.get(), true));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->candidate_index, 0u);
}

TEST_F(SteeringConnect, EndsWithoutAttemptWhenAllDeadOrStopped) {
  start(true);
  const steering_candidate dead[] = {candidate("127.0.0.1", STEERING_PROBE_TOO_DISTANT, 5),
                                     candidate("127.0.0.1", STEERING_PROBE_ERROR, 5)};
  tunnel_info info{};
  EXPECT_EQ(steering_->connectCandidates(ctx_.get(), true, 2, dead, &info), ERR_SSL);
  EXPECT_EQ(steering_take_connect_result(ctx_.get(), true), nullptr);

  const steering_candidate alive[] = {candidate("127.0.0.1", STEERING_PROBE_OK, 5)};
  ctx_->tunnel.is_interrupted.set();
  EXPECT_EQ(steering_->connectCandidates(ctx_.get(), true, 1, alive, &info), -ERR_USER_INTERRUPTED);
  ctx_->tunnel.is_interrupted.clear();
  EXPECT_EQ(pop_.lines("pop: session up"), 0) << pop_.output();
}

// Every batch of dead candidates fails at once, so the timeline shows the order of the batches
// and transports: three candidates at a time over UDP then TCP, one pass over TCP when it is
// forced (still the first transport's phase), one over UDP when TCP is not allowed.
TEST_F(SteeringConnect, BatchOrderFollowsTransports) {
  struct Phases final : IPhaseReport {
    void beginPhase(const char* name) override {
      names += std::string(names.empty() ? "" : " ") + name;
    }
    void endPhase() override {}
    std::string names;
  };
  struct Case {
    bool allow_tcp, force_tcp;
    const char* phases;
  } const cases[] = {
      {true, false,
       "TunnelConnect TunnelConnectTCP TunnelConnect TunnelConnectTCP TunnelConnect "
       "TunnelConnectTCP TunnelConnect TunnelConnectTCP"},
      {true, true, "TunnelConnect"},
      {false, true, "TunnelConnect"},
  };
  start(true);
  steering_candidate dead[10];
  for (steering_candidate& c : dead) c = candidate("127.0.0.1", STEERING_PROBE_ERROR, 5);
  for (const Case& c : cases) {
    settings_.allow_tcp = c.allow_tcp;
    settings_.force_tcp = c.force_tcp;
    Steering steering(&settings_);
    Phases phases;
    steering.setPhaseReport(&phases);
    tunnel_info info{};
    EXPECT_EQ(steering.connectCandidates(ctx_.get(), true, 10, dead, &info), ERR_SSL);
    EXPECT_EQ(phases.names, c.phases) << c.allow_tcp << c.force_tcp;
  }
  EXPECT_EQ(pop_.lines("pop: session up"), 0) << pop_.output();
}

}  // namespace
