// The run state: the first stop of a run is the one the client sees.
#include <gtest/gtest.h>

#include "VeskContext.h"
#include "common/ipc.pb-c.h"
#include "session-state.h"
#include "session_fixture.h"
#include "test_support.h"

namespace {

using vesk::session_test::ServiceRecorder;
using vesk::session_test::SessionContext;

// Stops runs by hand, with no client thread, and reads the effects from the recorded service
// commands, the shared run state and the log. The first stop_with_error sets the stop code, sends
// the status, requests the abort and interrupts the context's tunnel; the next one leaves just a
// log line until session_reset_stop opens a new run.
TEST(RunState, OnlyTheFirstStopOfARunReachesTheClient) {
  ServiceRecorder service;
  SessionContext context;
  vesk::test::LogCapture log;
  stop_with_error(context.get(), -63, "Invalid IP in registration response");
  stop_with_error(context.get(), -12, "second");

  const auto status = service.commands(IPC__COMMAND__ID__Status);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].code, -63);
  EXPECT_EQ(status[0].text, "Invalid IP in registration response");
  EXPECT_EQ(session_run_state().stop_code.load(), -63);
  EXPECT_TRUE(session_abort_requested());
  EXPECT_TRUE(static_cast<VeskContext*>(context.get())->tunnel.is_interrupted.isStopRequested())
      << "the context is stopped";
  EXPECT_TRUE(log.contains("STOP already requested, ignoring duplicate stop request (-12)"));

  // Without this reset the third stop would be dropped as a duplicate, like -12 above, and the
  // status count would stay at 1.
  session_reset_stop();
  stop_with_error(context.get(), -45, nullptr);
  EXPECT_EQ(service.commands(IPC__COMMAND__ID__Status).size(), 2u) << "a new run stops anew";
}

TEST(RunState, InitOnceAndTheGettersFollowTheCurrentContext) {
  veskclient_init();
  veskclient_init();
  EXPECT_TRUE(session_run_state().initialised.load());
  {
    SessionContext context;
    EXPECT_EQ(veskclient_get_context(), context.get());
    EXPECT_EQ(veskclient_get_cfg(), &context.cfg());
    EXPECT_FALSE(veskclient_is_running()) << "no client thread runs";
    CurrentContext current;
    EXPECT_EQ(current.get(), context.get());
  }
  // The SessionContext went out of scope with the block, so the getter must no longer hand out its
  // pointer.
  EXPECT_EQ(veskclient_get_context(), nullptr);
  EXPECT_FALSE(veskclient_is_running());
}

}  // namespace
