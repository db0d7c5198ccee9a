// One runner per session bus: a second start presents the first and ends; "Present" over the
// bus raises the window; without a bus every start runs.
#include <gtest/gtest.h>

#include <string>

#include "desktop.h"

namespace vesk::test {
namespace {

using std::chrono::seconds;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The window manager puts the HIDDEN atom into _NET_WM_STATE of an iconified window, so the answer
// depends on one running. Output without the atom, including xprop finding no window of that
// title, reads as not minimized.
bool minimized(const Desktop& desktop) {
  return has(desktop.run("xprop -name 'Vesk SDP' _NET_WM_STATE"), "_NET_WM_STATE_HIDDEN");
}

// Ends in a space so that a test can append the full method name and its redirection.
constexpr char kPresent[] =
    "gdbus call --session --dest com.veskcorp.vesk_sdp --object-path "
    "/com/veskcorp/vesk_sdp/SingleInstance --method ";

TEST(SingleInstance, ASecondStartPresentsTheFirstAndEnds) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Runner first(desktop);
  ASSERT_TRUE(first.ready()) << first.output();
  ASSERT_EQ(first.call("window", "minimize").kind, "success");
  // The reply to "minimize" can come before the window manager has updated the property, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return minimized(desktop); }));

  // Started hidden, the second leaves the first alone.
  RunnerOptions hidden;
  // This gives the variable an empty value, so the hidden start rests on the variable being set at
  // all.
  hidden.environment = "VESK_UI_START_HIDDEN=";
  Runner quiet(desktop, hidden);
  int status = -1;
  EXPECT_TRUE(quiet.process().wait_exit(seconds(10), &status)) << quiet.output();
  EXPECT_EQ(status, 0);
  // Checked once, after the quiet process has ended, because here the state must stay as it was.
  EXPECT_TRUE(minimized(desktop));

  Runner second(desktop);
  EXPECT_TRUE(second.process().wait_exit(seconds(10), &status)) << second.output();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(eventually([&] { return !minimized(desktop); }));
  EXPECT_EQ(desktop.visible_windows().size(), 1u);
  // Counts the windows inside the first process: one means it raised its existing window instead
  // of opening another.
  EXPECT_TRUE(has(first.request("window"), "\"windows\":1"));
}

TEST(SingleInstance, PresentOverTheBusRaisesTheWindowAndOtherMethodsAreUnknown) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Runner runner(desktop);
  ASSERT_TRUE(runner.ready()) << runner.output();
  ASSERT_EQ(runner.call("window", "minimize").kind, "success");
  ASSERT_TRUE(eventually([&] { return minimized(desktop); }));
  int status = -1;
  // The redirection puts gdbus's error text into the output, which the assertions print or search.
  const std::string presented = desktop.run(
      std::string(kPresent) + "com.veskcorp.vesk_sdp.SingleInstance.Present 2>&1", &status);
  EXPECT_EQ(status, 0) << presented;
  EXPECT_TRUE(eventually([&] { return !minimized(desktop); }));
  const std::string unknown = desktop.run(
      std::string(kPresent) + "com.veskcorp.vesk_sdp.SingleInstance.Vanish 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(has(unknown, "UnknownMethod")) << unknown;
  EXPECT_TRUE(has(unknown, "Vanish")) << unknown;
}

TEST(SingleInstance, WithoutASessionBusEveryStartRuns) {
  DesktopOptions options;
  options.session_bus = false;
  Desktop desktop(options);
  ASSERT_TRUE(desktop.ok());
  // Both are started before either is waited for, so they run side by side.
  Runner first(desktop);
  Runner second(desktop);
  ASSERT_TRUE(first.ready()) << first.output();
  ASSERT_TRUE(second.ready()) << second.output();
  EXPECT_TRUE(eventually([&] { return desktop.visible_windows().size() == 2; }));
  EXPECT_TRUE(has(first.output(), "vesk_single_instance: session bus connection failed"))
      << first.output();
}

}  // namespace
}  // namespace vesk::test
