// The window: what appears at the first frame, the window channel, the close rule, a hidden
// start and the release after a move drag, on Xvfb with openbox and a private session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop.h"

namespace vesk::test {
namespace {

using std::chrono::seconds;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The window's state as GTK in the runner sees it (JSON).
std::string window_state(Runner& runner) { return runner.request("window"); }

bool window_visible(const Desktop& desktop) { return desktop.visible_windows().size() == 1; }

TEST(Window, AppearsUndecoratedAt647x700WithTheUiAtTheFirstFrame) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  RunnerOptions options;
  options.arguments = "--first second";
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  EXPECT_TRUE(runner.wait_event({"started", "[\"--first\",\"second\"]"})) << runner.output();
  ASSERT_TRUE(eventually([&] { return window_visible(desktop); })) << runner.output();
  const std::string id = desktop.visible_windows().front();

  EXPECT_TRUE(has(desktop.run("xdotool getwindowgeometry " + id), "Geometry: 647x700"));
  // Undecorated: the Motif hints ask for no decorations (flags 2, decorations 0).
  EXPECT_TRUE(has(desktop.run("xprop -id " + id + " _MOTIF_WM_HINTS"), "= 0x2, 0x0, 0x0"));
  EXPECT_TRUE(has(desktop.run("wmctrl -l"), "Vesk SDP"));
  const std::string state = window_state(runner);
  for (const char* part : {"\"decorated\":false", "\"resizable\":false", "\"width\":647",
                           "\"height\":700", "\"title\":\"Vesk SDP\""}) {
    EXPECT_TRUE(has(state, part)) << state;
  }
  // Kept in the build tree to be looked at: the window with the test UI drawn in it.
  EXPECT_TRUE(desktop.screenshot(std::string(VESK_UI_TEST_OUTPUT) + "/window.png"));
  // The opaque background #1F272E where the UI draws nothing (near the window's corner).
  const std::string pixel =
      desktop.run("xwd -id " + id + " -silent | convert xwd:- -crop 1x1+5+5 txt:- | tail -1");
  EXPECT_TRUE(has(pixel, "#1F272E")) << pixel;
}

// The runner as its package installs it, without the UI bundle that is installed apart: its
// window and its terminal say which folder it looked in and that the bundle comes separately,
// and it makes no tray item.
TEST(Window, WithoutAUiBundleSaysWhereItLookedAndMakesNoTrayItem) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  TempDir dir;
  const std::string bundle = copy_bundle(dir.path());
  ASSERT_EQ(run_command("rm -r " + shell_quote(bundle + "/data") + " " +
                        shell_quote(bundle + "/lib/libapp.so")),
            0);
  RunnerOptions options;
  options.bundle = bundle;
  Runner runner(desktop, options);
  ASSERT_TRUE(eventually([&] { return window_visible(desktop); })) << runner.output();
  const std::string id = desktop.visible_windows().front();
  const std::string said = "No UI bundle in " + bundle + " (it looked for lib/libapp.so there).";
  EXPECT_TRUE(runner.process().wait_output("vesk-client-ui: " + said)) << runner.output();
  EXPECT_TRUE(has(runner.output(), "The UI bundle is installed separately from vesk-client-ui."));
  EXPECT_FALSE(has(runner.output(), "Failed to load the UI library"));
  EXPECT_TRUE(has(desktop.run("xdotool getwindowgeometry " + id), "Geometry: 647x700"));
  // The window shows the message: text drawn on the plain background, where the blank window
  // of a missing bundle had one colour. Kept in the build tree to be looked at.
  EXPECT_TRUE(desktop.screenshot(std::string(VESK_UI_TEST_OUTPUT) + "/window-without-bundle.png"));
  const std::string colours = desktop.run("xwd -id " + id +
                                          " -silent | convert xwd:- -crop 600x200+20+250 "
                                          "-format %k info:-");
  EXPECT_GT(std::atoi(colours.c_str()), 2) << colours;
  const std::string text = desktop.run("xwd -id " + id +
                                       " -silent | convert xwd:- -crop 600x200+20+250 "
                                       "-threshold 50% -negate -format %[fx:mean] info:-");
  EXPECT_GT(std::atof(text.c_str()), 0.0) << text;
  // No tray item: the indicator library was never asked for one.
  EXPECT_FALSE(has(runner.indicator_log(), "new ")) << runner.indicator_log();
}

TEST(Window, ChannelMethodsActOnTheWindow) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Runner runner(desktop);
  ASSERT_TRUE(runner.ready()) << runner.output();
  ASSERT_TRUE(eventually([&] { return window_visible(desktop); }));

  EXPECT_EQ(runner.call("window", "minimize").kind, "success");
  EXPECT_TRUE(eventually([&] {
    return has(desktop.run("xprop -name 'Vesk SDP' _NET_WM_STATE"), "_NET_WM_STATE_HIDDEN");
  })) << desktop.run("xprop -name 'Vesk SDP' _NET_WM_STATE");
  EXPECT_EQ(runner.call("window", "present").kind, "success");
  EXPECT_TRUE(eventually([&] {
    return !has(desktop.run("xprop -name 'Vesk SDP' _NET_WM_STATE"), "_NET_WM_STATE_HIDDEN") &&
           window_visible(desktop);
  }));

  const Reply unknown = runner.call("window", "maximize");
  EXPECT_EQ(unknown.kind, "not-implemented");
  // Without arguments, with another type, or without an integer timestamp: still a drag.
  for (const char* args : {"", "7", "{\"timestamp\":\"soon\"}", "{\"timestamp\":12345}"}) {
    const Reply drag = runner.call("window", "startDrag", args);
    EXPECT_EQ(drag.kind, "success") << args;
    EXPECT_EQ(drag.value, "null") << args;
    desktop.run("xdotool key Escape");  // ends the window manager's move
  }

  // "quit" ends the application, whatever holds the window (its answer may not reach the UI
  // before the end).
  runner.send_call("window", "quit");
  int status = -1;
  EXPECT_TRUE(runner.process().wait_exit(seconds(10), &status)) << runner.output();
  EXPECT_EQ(status, 0);
}

struct CloseCase {
  const char* name;
  bool indicator;  // the tray icon is created
  bool host;       // a tray host (watcher) is on the bus
  bool hide_on_close;
  bool by_channel;  // closed through the window channel, else by the window manager
  bool hides;
};

TEST(Window, CloseRuleByTrayAndHideOnClose) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  const CloseCase cases[] = {
      {"no tray", false, false, false, false, false},
      {"no tray, hide on close", false, false, true, true, true},
      {"tray with a host", true, true, false, false, true},
      {"tray with a host, closed by the UI", true, true, false, true, true},
      {"tray without a host", true, false, false, true, false},
      {"tray without a host, hide on close", true, false, true, false, true},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TrayWatcher> watcher;
    if (c.host) watcher = std::make_unique<TrayWatcher>(desktop);
    RunnerOptions options;
    if (!c.indicator) options.environment += " VESK_TEST_INDICATOR_NO_INDICATOR=1";
    if (c.hide_on_close) options.environment += " VESK_UI_HIDE_ON_CLOSE=";
    Runner runner(desktop, options);
    ASSERT_TRUE(runner.ready()) << runner.output();
    ASSERT_TRUE(eventually([&] { return window_visible(desktop); }));
    if (c.host) {
      ASSERT_TRUE(eventually([&] {
        return has(runner.call("tray", "setState", "{\"icon\":\"connected\"}").value,
                   "\"host\":true");
      }));
    }
    if (c.by_channel) {
      EXPECT_EQ(runner.call("window", "close").kind, "success");
    } else {
      desktop.run("wmctrl -c 'Vesk SDP'");
    }
    int status = -1;
    if (c.hides) {
      EXPECT_TRUE(eventually([&] { return desktop.visible_windows().empty(); }));
      EXPECT_FALSE(runner.process().wait_exit(std::chrono::milliseconds(500)));
      EXPECT_TRUE(has(window_state(runner), "\"visible\":false"));
      // Shown again when asked.
      EXPECT_EQ(runner.call("window", "present").kind, "success");
      EXPECT_TRUE(eventually([&] { return window_visible(desktop); }));
    } else {
      EXPECT_TRUE(runner.process().wait_exit(seconds(10), &status)) << runner.output();
      EXPECT_EQ(status, 0);
    }
  }
}

TEST(Window, HiddenStartStaysHiddenOnlyBehindATray) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  {
    TrayWatcher watcher(desktop);
    RunnerOptions options;
    options.environment = "VESK_UI_START_HIDDEN=";
    Runner runner(desktop, options);
    ASSERT_TRUE(runner.ready()) << runner.output();
    EXPECT_TRUE(has(window_state(runner), "\"visible\":false"));
    EXPECT_TRUE(desktop.visible_windows().empty());
    // Shown from the tray's Show entry, which also tells the UI.
    EXPECT_TRUE(has(runner.request("menu", "\"name\":\"Show\""), "\"ok\":true"));
    EXPECT_TRUE(eventually([&] { return window_visible(desktop); }));
    EXPECT_TRUE(runner.wait_event({"\"channel\":\"tray\"", "\"method\":\"show\""}));
  }
  RunnerOptions options;
  options.environment = "VESK_UI_START_HIDDEN= VESK_TEST_INDICATOR_NO_INDICATOR=1";
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  EXPECT_TRUE(eventually([&] { return window_visible(desktop); }));
}

TEST(Window, MoveDragEndsWithOneReleaseAtThePointersReturn) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Runner runner(desktop);
  ASSERT_TRUE(runner.ready()) << runner.output();
  ASSERT_TRUE(eventually([&] { return window_visible(desktop); }));
  const std::string id = desktop.visible_windows().front();
  desktop.run("xdotool mousemove --window " + id + " 100 100");
  ASSERT_EQ(runner.call("window", "startDrag", "{\"timestamp\":0}").kind, "success");
  // The user lets go: the window manager's move ends, and the pointer comes back to the view.
  desktop.run("xdotool key Escape");
  auto leave_and_enter = [&] {
    desktop.run("xdotool mousemove 2 2");
    desktop.run("xdotool mousemove --window " + id + " 200 200");
  };
  leave_and_enter();
  EXPECT_TRUE(runner.wait_event({"button-release", "\"button\":1", "\"synthetic\":true"}))
      << runner.output();
  // Later entries give none until the next drag.
  leave_and_enter();
  runner.request("window");  // a round trip through the UI's events
  EXPECT_EQ(runner.count_events("button-release"), 1u);
  ASSERT_EQ(runner.call("window", "startDrag").kind, "success");
  desktop.run("xdotool key Escape");
  leave_and_enter();
  EXPECT_TRUE(eventually([&] {
    runner.request("window");
    return runner.count_events("button-release") == 2;
  }));
}

}  // namespace
}  // namespace vesk::test
