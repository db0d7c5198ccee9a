// The failure-chain builder: its limits, the near-linear tree, the summary rule, the log and
// text forms with their escaping, the Chain message with its depth cap, and sharing between
// threads. Time comes from a test clock.
#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "ChainBuilder.h"
#include "telemetry_test_util.h"

namespace vesk_telemetry_test {

using vesk::vesklib::pbs::ChainBuilder;
using vesk::vesklib::pbs::ChainPtr;

// Each reading is 1000 ms after the previous one, starting at 1700000000000.
std::atomic<uint64_t> g_clock{0};
uint64_t test_clock() { return 1700000000000ull + 1000 * g_clock.fetch_add(1); }

class ChainBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { g_clock = 0; }
};

size_t steps_in(const Proto__ClientNotifications__ChainPhase* phase) {
  size_t n = phase->n_steps;
  for (size_t i = 0; i < phase->n_phases; ++i) n += steps_in(phase->phases[i]);
  return n;
}

int depth_of(const Proto__ClientNotifications__ChainPhase* phase) {
  return phase->n_phases == 0 ? 1 : 1 + depth_of(phase->phases[phase->n_phases - 1]);
}

TEST_F(ChainBuilderTest, NewBuilderHoldsNothing) {
  ChainBuilder chain("connect", test_clock);
  EXPECT_FALSE(chain.hasFailureSteps());
  EXPECT_EQ(chain.formattedDetails(), "");
  vesk::test::LogCapture log;
  chain.log(&g_test_log);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("ChainBuilder::log: No failure steps recorded"));
  EXPECT_EQ(chain.toChainProto(), nullptr);
  chain.buildSummary();
  EXPECT_EQ(chain.summary(), "");
}

TEST_F(ChainBuilderTest, StepLimitAndCodes) {
  ChainBuilder chain("connect", test_clock);
  chain.reportStep("Tunnel", "connect", "negative", -22);
  chain.reportStep("Tunnel", "connect", "lowest", INT32_MIN);
  chain.reportStep(nullptr, nullptr, nullptr, 7);
  for (int i = 3; i < 101; ++i) chain.reportStep("Tunnel", "connect", "again", i);
  ChainPtr proto = chain.toChainProto();
  ASSERT_NE(proto, nullptr);
  const Proto__ClientNotifications__ChainPhase* root = proto->phases[0];
  EXPECT_EQ(root->n_steps, 100u);
  EXPECT_EQ(root->steps[0]->error_code, 22);
  EXPECT_EQ(root->steps[1]->error_code,
            PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_UNKNOWN);
  EXPECT_EQ(root->steps[2]->component, nullptr);  // empty texts are not sent
  EXPECT_TRUE(root->steps[2]->has_timestamp);
  EXPECT_EQ(root->steps[99]->error_code, 99);
}

TEST_F(ChainBuilderTest, PhaseLimit) {
  ChainBuilder chain("connect", test_clock);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(chain.beginPhase("p" + std::to_string(i)));
  EXPECT_FALSE(chain.beginPhase("one too many"));
  chain.reportStep("Tunnel", "connect", "timeout", 23);
  chain.endPhase();  // the phase holds a step, so it stays
  EXPECT_FALSE(chain.beginPhase("still too many"));
  chain.reset();
  EXPECT_FALSE(chain.hasFailureSteps());
  EXPECT_TRUE(chain.beginPhase("after reset"));
}

// The tree keeps only the latest branch under a phase, and a phase that ends empty goes.
TEST_F(ChainBuilderTest, NearlyLinearTree) {
  ChainBuilder chain("connect", test_clock);
  ASSERT_TRUE(chain.beginPhase("A"));
  chain.reportStep("Steering", "probe", "no answer", 15);
  chain.endPhase();
  ASSERT_TRUE(chain.beginPhase("B"));
  chain.reportStep("Tunnel", "handshake", "timeout", 23);
  chain.endPhase();
  std::string details = chain.formattedDetails();
  EXPECT_EQ(details.find("Phase \"A\""), std::string::npos) << details;
  EXPECT_EQ(details.find("no answer"), std::string::npos);
  EXPECT_NE(details.find("Phase \"B\""), std::string::npos);

  // Beginning and ending a phase without a step leaves the tree as it was.
  ASSERT_TRUE(chain.beginPhase("D"));
  chain.reportStep("Auth", "login", "denied", 24);
  details = chain.formattedDetails();
  ASSERT_TRUE(chain.beginPhase("C"));
  chain.endPhase();
  EXPECT_EQ(chain.formattedDetails(), details);

  // Clearing the current phase's steps keeps its children.
  ASSERT_TRUE(chain.beginPhase("E"));
  chain.reportStep("Auth", "token", "expired", 82);
  chain.endPhase();
  chain.clearCurrentPhaseSteps();
  details = chain.formattedDetails();
  EXPECT_EQ(details.find("denied"), std::string::npos) << details;
  EXPECT_NE(details.find("expired"), std::string::npos);
}

TEST_F(ChainBuilderTest, SummaryTakesTheFirstStepOfTheFirstPhaseWithSteps) {
  ChainBuilder chain("connect", test_clock);
  ASSERT_TRUE(chain.beginPhase("Connect"));
  chain.reportStep("Tunnel", "connect", "timeout", 23);
  chain.reportStep("Tunnel", "close", "later", 2);
  chain.buildSummary();
  EXPECT_EQ(chain.summary(), "Connect: Tunnel::connect WITH: timeout");

  // From an empty current phase down its last children.
  ChainBuilder nested("connect", test_clock);
  ASSERT_TRUE(nested.beginPhase("Outer"));
  ASSERT_TRUE(nested.beginPhase("Inner"));
  nested.reportStep("Dns", "query", "refused", 8);
  nested.endPhase();
  nested.buildSummary();
  EXPECT_EQ(nested.summary(), "Inner: Dns::query WITH: refused");
}

// The whole text form for a small tree, with every escaped character; the log shows the same
// texts unescaped.
TEST_F(ChainBuilderTest, FormattedDetailsAndLog) {
  ChainBuilder chain("connect", test_clock);        // clock 0: start and root
  ASSERT_TRUE(chain.beginPhase("Steering\tInfo"));  // 1
  chain.reportStep("Tunnel", "connect", "line\nquote\" back\\ cr\r", -23);  // 2
  ASSERT_TRUE(chain.beginPhase(""));                                        // 3
  chain.reportStep("Dns", "query", "refused", 0);                           // 4
  chain.endPhase();
  chain.buildSummary();
  EXPECT_EQ(chain.formattedDetails(),
            "Chain timestamp_ms=1700000000000\n"
            "Summary: Steering\\tInfo: Tunnel::connect WITH: line\\nquote\\\" back\\\\ cr\\r\n"
            "Phase \"connect\" timestamp_ms=1700000000000\n"
            "  Phase \"Steering\\tInfo\" timestamp_ms=1700000001000\n"
            "    Step component=\"Tunnel\" function=\"connect\" code=23 timestamp_ms=1700000002000 "
            "message=\"line\\nquote\\\" back\\\\ cr\\r\"\n"
            "    Phase \"\" timestamp_ms=1700000003000\n"
            "      Step component=\"Dns\" function=\"query\" code=0 timestamp_ms=1700000004000 "
            "message=\"refused\"");

  vesk::test::LogCapture log;
  chain.log(&g_test_log);
  std::vector<std::string> lines = log.lines();
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  EXPECT_TRUE(log.contains("=========== FAILURE CHAIN TELEMETRY =============="));
  EXPECT_TRUE(log.contains("  [Phase] connect"));
  EXPECT_TRUE(log.contains("    [Phase] Steering\tInfo"));
  EXPECT_TRUE(log.contains("      [Step] Tunnel :: connect - line"));
  EXPECT_TRUE(log.contains("quote\" back\\ cr\r (code 23)"));
  EXPECT_TRUE(log.contains("      [Phase] <unnamed>"));
  EXPECT_TRUE(log.contains("        [Step] Dns :: query - refused (code 0)"));
  EXPECT_TRUE(log.contains("  Summary: Steering\tInfo: Tunnel::connect WITH: line"));
  EXPECT_TRUE(log.contains("============================================="));
  EXPECT_TRUE(log.contains("[logPhaseRecursive")) << text;
}

// The message is the tree as of the call, with every open phase closed first; protoc reads it.
TEST_F(ChainBuilderTest, ChainMessage) {
  ChainBuilder chain("connect", test_clock);
  ASSERT_TRUE(chain.beginPhase("SteeringConnect"));
  chain.reportStep("Tunnel", "connect", "timeout", 23);
  chain.buildSummary();
  ASSERT_TRUE(chain.beginPhase("Handshake"));
  ASSERT_TRUE(chain.beginPhase("Empty"));
  ChainPtr proto = chain.toChainProto();
  ASSERT_NE(proto, nullptr);
  std::string details = chain.formattedDetails();
  EXPECT_STREQ(proto->formatted_details, details.c_str());
  // The empty phases were closed and dropped; the chain keeps its start time.
  EXPECT_EQ(decoded(proto.get()),
            R"(summary: "SteeringConnect: Tunnel::connect WITH: timeout"
phases {
  name: "connect"
  timestamp: 1700000000000
  phases {
    name: "SteeringConnect"
    steps {
      component: "Tunnel"
      function_name: "connect"
      message: "timeout"
      error_code: ERR_TIMEOUT
      timestamp: 1700000002000
    }
    timestamp: 1700000001000
  }
}
timestamp: 1700000000000
formatted_details: ")" +
                std::string(
                    "Chain timestamp_ms=1700000000000\\nSummary: SteeringConnect: Tunnel::connect "
                    "WITH: timeout\\nPhase \\\"connect\\\" timestamp_ms=1700000000000\\n  Phase "
                    "\\\"SteeringConnect\\\" timestamp_ms=1700000001000\\n    Step "
                    "component=\\\"Tunnel\\\" function=\\\"connect\\\" code=23 "
                    "timestamp_ms=1700000002000 message=\\\"timeout\\\"") +
                "\"\n");

  // Everything was closed, so the next phase opens under the root (and replaces the branch).
  ASSERT_TRUE(chain.beginPhase("Retry"));
  EXPECT_EQ(chain.formattedDetails().find("SteeringConnect"), std::string::npos);
}

// A branch 20 phases deep: the message carries the root and ten levels below it, and phase
// at depth 10 without its children; the text form keeps every level.
TEST_F(ChainBuilderTest, DepthCapOfTheMessage) {
  ChainBuilder chain("connect", test_clock);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(chain.beginPhase("level" + std::to_string(i)));
    chain.reportStep("Component", "function", ("at " + std::to_string(i)).c_str(), i);
  }
  ChainPtr proto = chain.toChainProto();
  ASSERT_NE(proto, nullptr);
  EXPECT_EQ(depth_of(proto->phases[0]), 11);
  EXPECT_EQ(steps_in(proto->phases[0]), 10u);
  std::string details = proto->formatted_details;
  EXPECT_NE(details.find("Phase \"level20\""), std::string::npos);
  EXPECT_NE(details.find("message=\"at 20\""), std::string::npos);
}

// Any allocation failing while the message is built gives none and leaves the tree, so a later
// call succeeds.
TEST_F(ChainBuilderTest, AllocationFailureGivesNone) {
  ChainBuilder chain("connect", test_clock);
  ASSERT_TRUE(chain.beginPhase("Connect"));
  chain.reportStep("Tunnel", "connect", "timeout", 23);
  chain.reportStep("Tunnel", "connect", "again", 23);
  ASSERT_TRUE(chain.beginPhase("Inner"));
  chain.reportStep("Dns", "query", "refused", 8);
  chain.buildSummary();
  std::string details = chain.formattedDetails();
  long needed = 0;
  for (;; ++needed) {
    ASSERT_LT(needed, 64);
    ChainPtr proto;
    {
      HeapFailure failing(needed);
      proto = chain.toChainProto();
    }
    if (proto != nullptr) break;
  }
  EXPECT_GT(needed, 10);
  EXPECT_EQ(chain.formattedDetails(), details);
}

// Threads share one builder; the limit holds, and holders of the shared state learn when the
// builder is gone.
TEST_F(ChainBuilderTest, SharedBetweenThreads) {
  std::shared_ptr<ChainBuilder::GuardedState> state;
  {
    ChainBuilder chain("connect", test_clock);
    state = chain.guardedState();
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&chain, t] {
        for (int i = 0; i < 50; ++i) {
          if (i % 10 == 0) chain.beginPhase("phase " + std::to_string(t));
          chain.reportStep("Thread", "run", "step", i);
          if (i % 10 == 9) chain.endPhase();
          chain.hasFailureSteps();
        }
      });
    }
    for (auto& th : threads) th.join();
    ChainPtr proto = chain.toChainProto();
    ASSERT_NE(proto, nullptr);
    EXPECT_LE(steps_in(proto->phases[0]), ChainBuilder::kMaxSteps);
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_TRUE(state->alive);
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  EXPECT_FALSE(state->alive);
}

}  // namespace vesk_telemetry_test
