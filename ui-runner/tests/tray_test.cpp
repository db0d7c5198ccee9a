// The tray: icon states from "setState" with a recording stand-in of the app-indicator
// library, light and dark icons, the menu's entries, the library's failures, a tray host
// (tests/peers/tray-watcher.py) coming and going, and the system's library on the bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "desktop.h"

namespace vesk::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The result is a plain yes or no, so the assertions below stream the searched text into their
// failure message where it helps.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The path ends in a slash, so callers append a bare file name. A test that runs on a copied
// bundle must pass that copy's path, or its expected icon paths point into the default bundle.
std::string tray_dir(const std::string& bundle = bundle_dir()) {
  return bundle + "/data/flutter_assets/assets/tray/";
}

// The indicator's last icon line.
std::string last_icon(const Runner& runner) {
  const std::string log = runner.indicator_log();
  // Searching from the end finds the newest entry. For "icon a\nicon b\n" the match is at 7 and
  // the newline at 13, so six characters, "icon b", are returned. If the last line has no newline
  // yet, the length becomes huge and substr cuts it at the end of the log.
  const size_t at = log.rfind("icon ");
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// Call this before the runner starts when the test is about the theme at startup, since GTK reads
// settings.ini as it initialises. The redirection replaces an earlier file. The theme name becomes
// part of a single-quoted printf format, so it must hold no quote, percent sign or backslash.
void use_theme(const Desktop& desktop, const std::string& theme) {
  desktop.run("mkdir -p \"$XDG_CONFIG_HOME/gtk-3.0\" && printf '[Settings]\\ngtk-theme-name=" +
              theme + "\\n' >\"$XDG_CONFIG_HOME/gtk-3.0/settings.ini\"");
}

TEST(Tray, SetStateSetsTheTabledIconAndAnswersWithTheTrayState) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Runner runner(desktop);
  ASSERT_TRUE(runner.ready()) << runner.output();
  // The log is read before the first "setState", so these checks cover what the runner sets up by
  // itself: the disconnected icon, the title and the menu.
  const std::string log = runner.indicator_log();
  EXPECT_TRUE(has(log, "new com.veskcorp.vesk_sdp.tray " + tray_dir() + "tray_disconnected.svg 0"))
      << log;
  EXPECT_TRUE(has(log, "status 1\ntitle Vesk SDP\n")) << log;
  EXPECT_TRUE(has(log, "menu\nsecondary Show\n")) << log;

  // The reply field is a fragment to look for in the answer, not necessarily the whole of it. The
  // first row spells out the complete state, and later rows name just the parts they are about.
  struct Case {
    const char* args;
    const char* file;
    const char* description;
    const char* reply;
  };
  // The rows run in order against one runner, so each starts from the state the row before it
  // left. "bypass" follows a row with showConnect true and still expects both entries hidden: a
  // flag left out counts as false and is not carried over. In the last row "Connected" differs in
  // case from the known name and falls back to disconnected, and the string "yes" does not count
  // as true.
  const Case cases[] = {
      {"{\"icon\":\"connected\",\"showDisconnect\":true}", "tray_connected.svg",
       "Vesk SDP connected",
       "{\"init\":\"ok\",\"indicator\":true,\"host\":false,\"icon\":\"connected\","
       "\"connectVisible\":false,\"disconnectVisible\":true}"},
      {"{\"icon\":\"connectedError\"}", "tray_connected_error.svg", "Vesk SDP connected with error",
       "\"icon\":\"connectedError\""},
      {"{\"icon\":\"connectedWarning\"}", "tray_connected_warning.svg",
       "Vesk SDP connected with warning", "\"icon\":\"connectedWarning\""},
      {"{\"icon\":\"disconnectedError\",\"showConnect\":true}", "tray_disconnected_error.svg",
       "Vesk SDP disconnected with error", "\"connectVisible\":true,\"disconnectVisible\":false"},
      {"{\"icon\":\"bypass\"}", "tray_bypass.svg", "Vesk SDP bypass mode",
       "\"icon\":\"bypass\",\"connectVisible\":false,\"disconnectVisible\":false"},
      {"{\"icon\":\"Connected\",\"showConnect\":\"yes\"}", "tray_disconnected.svg",
       "Vesk SDP disconnected", "\"icon\":\"disconnected\",\"connectVisible\":false"},
  };
  for (const Case& c : cases) {
    const Reply r = runner.call("tray", "setState", c.args);
    EXPECT_EQ(r.kind, "success") << c.args;
    EXPECT_TRUE(has(r.value, c.reply)) << c.args << " -> " << r.value;
    // This is an exact comparison, so a wrong directory, file or description fails it, as does a
    // further icon line logged after the expected one.
    EXPECT_EQ(last_icon(runner), "icon " + tray_dir() + c.file + " | " + c.description);
  }
  // An unknown icon name is accepted with a fallback, as the table's last row shows, but a payload
  // without a string under "icon" is refused. The four inputs are no arguments, a bare string, an
  // empty map and a number as the icon.
  for (const char* args : {"", "\"connected\"", "{}", "{\"icon\":3}"}) {
    const Reply r = runner.call("tray", "setState", args);
    EXPECT_EQ(r.code, "bad-args") << args;
    EXPECT_EQ(r.message, "Expected VPN tray state payload") << args;
  }
  EXPECT_EQ(runner.call("tray", "blink").kind, "not-implemented");
}

TEST(Tray, DarkThemesTakeTheDarkIconsUnlessTheFileIsMissing) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  // The theme is written before the runner is started, so that the very first icon is already
  // expected to be the dark one.
  use_theme(desktop, "Adwaita-dark");
  TempDir dir;
  // The test deletes an icon, so it works on its own copy and leaves the bundle shared with the
  // other tests intact.
  const std::string bundle = copy_bundle(dir.path());
  unlink((tray_dir(bundle) + "tray_dark_bypass.svg").c_str());
  RunnerOptions options;
  options.bundle = bundle;
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  EXPECT_TRUE(has(runner.indicator_log(), "new com.veskcorp.vesk_sdp.tray " + tray_dir(bundle) +
                                              "tray_dark_disconnected.svg"));
  runner.call("tray", "setState", "{\"icon\":\"connected\"}");
  EXPECT_EQ(last_icon(runner),
            "icon " + tray_dir(bundle) + "tray_dark_connected.svg | Vesk SDP connected");
  // The fallback goes by single icon: "connected" has just taken its dark file, while "bypass",
  // whose dark file was deleted above, takes the light one.
  runner.call("tray", "setState", "{\"icon\":\"bypass\"}");
  EXPECT_EQ(last_icon(runner),
            "icon " + tray_dir(bundle) + "tray_bypass.svg | Vesk SDP bypass mode");

  // The theme changes while it runs: the current state's icon follows; a change that keeps
  // the variant sets nothing.
  runner.call("tray", "setState", "{\"icon\":\"connected\"}");
  runner.request("setting", "\"name\":\"gtk-theme-name\",\"value\":\"Adwaita\"");
  EXPECT_EQ(last_icon(runner),
            "icon " + tray_dir(bundle) + "tray_connected.svg | Vesk SDP connected");
  // The whole log is compared, not just the last icon line, because setting the same icon again
  // would leave the last line equal but make the log longer. Adwaita and HighContrast are both
  // light here, so nothing may be added.
  const std::string before = runner.indicator_log();
  runner.request("setting", "\"name\":\"gtk-theme-name\",\"value\":\"HighContrast\"");
  EXPECT_EQ(runner.indicator_log(), before);
  // The theme name is still HighContrast, so the dark icon can come only from the preference:
  // either setting is enough to choose the dark variant.
  runner.request("setting", "\"name\":\"gtk-application-prefer-dark-theme\",\"value\":true");
  EXPECT_EQ(last_icon(runner),
            "icon " + tray_dir(bundle) + "tray_dark_connected.svg | Vesk SDP connected");
  // The preference is switched off first, so that the dark icon expected next has to come from the
  // theme name. "Material-DARKER" has the word in capitals and with more letters after it, so a
  // check for a name ending in "-dark" would not match.
  runner.request("setting", "\"name\":\"gtk-application-prefer-dark-theme\",\"value\":false");
  runner.request("setting", "\"name\":\"gtk-theme-name\",\"value\":\"Material-DARKER\"");
  EXPECT_EQ(last_icon(runner),
            "icon " + tray_dir(bundle) + "tray_dark_connected.svg | Vesk SDP connected");
}

TEST(Tray, MenuEntriesReachTheTrayChannel) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Runner runner(desktop);
  ASSERT_TRUE(runner.ready()) << runner.output();
  // Two things are checked for an entry: the request's "ok" tells whether it could be activated,
  // and the event shows that the activation went on to the UI over the tray channel.
  EXPECT_TRUE(has(runner.request("menu", "\"name\":\"Connect\""), "\"ok\":true"));
  EXPECT_TRUE(runner.wait_event({"\"channel\":\"tray\"", "\"method\":\"connect\""}));
  // Disconnect is hidden until the UI shows it.
  EXPECT_TRUE(has(runner.request("menu", "\"name\":\"Disconnect\""), "\"ok\":false"));
  // The same request that has just failed must succeed after this state, which shows that
  // showDisconnect reaches the real menu entry and not just the reply.
  runner.call("tray", "setState", "{\"icon\":\"connected\",\"showDisconnect\":true}");
  EXPECT_TRUE(has(runner.request("menu", "\"name\":\"Disconnect\""), "\"ok\":true"));
  EXPECT_TRUE(runner.wait_event({"\"channel\":\"tray\"", "\"method\":\"disconnect\""}));
  EXPECT_TRUE(has(runner.request("menu", "\"name\":\"Show\""), "\"ok\":true"));
  EXPECT_TRUE(runner.wait_event({"\"channel\":\"tray\"", "\"method\":\"show\""}));
  // Quit, answered by the UI at once: the application ends without waiting for the fallback
  // (the window goes before the process's own teardown, which the sanitizer builds slow).
  runner.request("menu", "\"name\":\"Quit\"");
  EXPECT_TRUE(runner.wait_event({"\"channel\":\"tray\"", "\"method\":\"quit\""}));
  // Time is counted from the arrival of the quit event. The limit of 900 ms lies below the
  // fallback's one second, so a window closed by the fallback would fail the check. In sanitizer
  // builds that comparison is compiled out and nothing reads the variable, hence the attribute.
  [[maybe_unused]] const auto answered = std::chrono::steady_clock::now();  // answered now
  EXPECT_TRUE(eventually([&] { return desktop.visible_windows().empty(); }));
#if !defined(VESK_SANITIZE_THREAD) && !defined(VESK_SANITIZE_ADDRESS)
  // (A sanitizer build's runner can take as long as the fallback's second to close a window
  // on a loaded machine, so there the two ends cannot be told apart by time.)
  EXPECT_LT(std::chrono::steady_clock::now() - answered, milliseconds(900));
#endif
  // Starting at -1 keeps a runner that does not exit in time from looking like one that exited
  // with 0.
  int status = -1;
  EXPECT_TRUE(runner.process().wait_exit(seconds(10), &status)) << runner.output();
  EXPECT_EQ(status, 0);
}

TEST(Tray, QuitWithoutTheUisAnswerEndsAfterOneSecond) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Runner runner(desktop);
  ASSERT_TRUE(runner.ready()) << runner.output();
  // This has to come before Quit: it makes the UI leave the call unanswered, so the fallback is
  // what ends the process.
  runner.request("quit-reply", "\"name\":\"never\"");
  // The clock starts before the request is sent, so the measured time includes the whole fallback
  // second and cannot come out short because of a slow request.
  const auto start = std::chrono::steady_clock::now();
  runner.request("menu", "\"name\":\"Quit\"");
  // A second Quit within that second changes nothing: one call to the UI.
  runner.request("menu", "\"name\":\"Quit\"");
  int status = -1;
  EXPECT_TRUE(runner.process().wait_exit(seconds(10), &status)) << runner.output();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << runner.output();
  // The lower bound sits 50 ms under the second to tolerate timer differences. The upper bound is
  // loose because the measured time also includes the process's teardown.
  EXPECT_GE(waited, milliseconds(950));
  EXPECT_LT(waited, seconds(4));
  EXPECT_TRUE(runner.wait_event({"\"method\":\"quit\""}));
  // Counting straight after the first quit event could miss a second one still waiting to be read.
  // Waiting for text that no event holds reads on for 200 ms, and the failed wait itself is
  // expected, so its result is dropped.
  runner.wait_event({"never comes"}, milliseconds(200));  // reads what is left
  EXPECT_EQ(runner.count_events("\"method\":\"quit\""), 1u);
}

TEST(Tray, LibraryFailuresAreReportedAndLeaveAPlainWindow) {
  VESK_NEED_ROOT();  // hiding the system's library takes a mount namespace
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  // A null standard_error means that no line starting with "vesk_tray: " may appear at all. The
  // init field is the value the state reply must report for that failure.
  struct Case {
    Indicator indicator;
    const char* environment;
    const char* standard_error;
    const char* init;
  };
  // The rows fail one stage later each time: the library is not found, it is found but lacks
  // symbols, and it loads completely but yields no indicator. The last one shows in the reply's
  // init value and not on standard error.
  const Case cases[] = {
      {Indicator::kMissing, "", "vesk_tray: appindicator library not found, tray disabled\n",
       "library-missing"},
      {Indicator::kWithoutMenu, "", "vesk_tray: failed to resolve appindicator symbols\n",
       "symbols-missing"},
      {Indicator::kRecording, "VESK_TEST_INDICATOR_NO_INDICATOR=1", nullptr,
       "indicator-create-failed"},
  };
  for (const Case& c : cases) {
    // The trace adds the row's init value to each failure message, since the same assertions run
    // for every row.
    SCOPED_TRACE(c.init);
    RunnerOptions options;
    options.indicator = c.indicator;
    options.environment = c.environment;
    Runner runner(desktop, options);
    ASSERT_TRUE(runner.ready()) << runner.output();
    if (c.standard_error != nullptr) {
      EXPECT_TRUE(has(runner.output(), c.standard_error)) << runner.output();
    } else {
      EXPECT_FALSE(has(runner.output(), "vesk_tray: ")) << runner.output();
    }
    // The call is still answered with a state, but the icon stays "none" although "connected" was
    // asked for, because there is no indicator to set it on.
    const Reply r = runner.call("tray", "setState", "{\"icon\":\"connected\"}");
    EXPECT_TRUE(has(r.value, std::string("{\"init\":\"") + c.init +
                                 "\",\"indicator\":false,\"host\":false,\"icon\":\"none\""))
        << r.value;
    // Without a tray icon the window closes normally.
    ASSERT_TRUE(eventually([&] { return desktop.visible_windows().size() == 1; }));
    // wmctrl asks the window to close, as its close button would, and finds it by title. The wait
    // before this line matters: with no window mapped yet there would be nothing to close, and the
    // exit below would time out.
    desktop.run("wmctrl -c 'Vesk SDP'");
    EXPECT_TRUE(runner.process().wait_exit(seconds(10))) << runner.output();
  }
}

TEST(Tray, TheWindowHidesBehindAHostAndComesBackWhenItLeaves) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  // The watcher is started before the runner, so a host can be found from the beginning and the
  // test need not cover a late arrival.
  TrayWatcher watcher(desktop);
  Runner runner(desktop);
  ASSERT_TRUE(runner.ready()) << runner.output();
  ASSERT_TRUE(eventually([&] { return desktop.visible_windows().size() == 1; }));
  // The host is noticed asynchronously, so the state is asked for again and again until it says
  // so. Repeating the same "setState" is simply the way to read the state. Closing the window
  // before this point could end the application instead of hiding it.
  ASSERT_TRUE(eventually([&] {
    return has(runner.call("tray", "setState", "{\"icon\":\"connected\"}").value, "\"host\":true");
  }));
  desktop.run("wmctrl -c 'Vesk SDP'");
  EXPECT_TRUE(eventually([&] { return desktop.visible_windows().empty(); }));
  // The application is running with its window hidden now, and without a host the user would have
  // no tray icon to bring it back. Losing the host must therefore show the window again.
  watcher.drop();
  EXPECT_TRUE(eventually([&] { return desktop.visible_windows().size() == 1; }));
  EXPECT_TRUE(has(runner.output(), "vesk_tray: tray host disappeared; restoring main window"));
  EXPECT_TRUE(
      has(runner.call("tray", "setState", "{\"icon\":\"connected\"}").value, "\"host\":false"));
  // Without a host the window closes for good.
  desktop.run("wmctrl -c 'Vesk SDP'");
  EXPECT_TRUE(runner.process().wait_exit(seconds(10))) << runner.output();
}

TEST(Tray, AHiddenStartWaitsTwentySecondsForAHost) {
  // Two desktops at once: one whose host never comes, one whose host comes after a second.
  Desktop lonely;
  Desktop served;
  ASSERT_TRUE(lonely.ok() && served.ok());
  RunnerOptions options;
  options.environment = "VESK_UI_START_HIDDEN=";
  // Both runners start without a host. The second desktop gets its watcher only after both are
  // ready, so it tests a host that arrives during the wait.
  Runner alone(lonely, options);
  Runner hosted(served, options);
  ASSERT_TRUE(alone.ready()) << alone.output();
  ASSERT_TRUE(hosted.ready()) << hosted.output();
  const auto start = std::chrono::steady_clock::now();
  TrayWatcher watcher(served);
  // The limit of 25 seconds leaves room beyond the 20 being waited for.
  EXPECT_TRUE(eventually([&] { return lonely.visible_windows().size() == 1; }, seconds(25)));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bound is 18 and not 20 seconds because the clock here starts after both runners are ready,
  // when the first one's own wait has already been going on for a while.
  EXPECT_GE(waited, seconds(18));
  EXPECT_TRUE(
      has(alone.output(), "vesk_tray: no tray host after hidden start; showing main window"));
  std::this_thread::sleep_for(seconds(2));  // past the other's 20 seconds: it must stay hidden
  EXPECT_TRUE(served.visible_windows().empty());
  EXPECT_FALSE(has(hosted.output(), "no tray host after hidden start"));
}

TEST(Tray, TheSystemsLibraryRegistersTheItemWithTheWatcher) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  TrayWatcher watcher(desktop);
  RunnerOptions options;
  // This run uses the system's library instead of the recording one, so there is no indicator log
  // to read. The item is inspected over the session bus, and the watcher must be there first to
  // take the registration.
  options.indicator = Indicator::kReal;
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  EXPECT_TRUE(watcher.wait_output("registered ")) << watcher.output() << runner.output();
  const std::string bus_name = runner.request("bus-name");
  // This cuts the unique bus name out of the reply. In a reply ending in ":1.42"} the search finds
  // the colon and the last quote five characters later, which leaves :1.42. The reply must contain
  // ":1.", as substr throws when the search fails.
  const std::string unique =
      bus_name.substr(bus_name.find(":1."), bus_name.rfind('"') - bus_name.find(":1."));
  // The object path is the indicator's id with its dots turned into underscores. Standard error is
  // merged into the output so that a gdbus failure shows in the assertion's message.
  const std::string item =
      desktop.run("gdbus introspect --session --dest " + unique +
                  " --object-path /org/ayatana/NotificationItem/com_veskcorp_vesk_sdp_tray 2>&1");
  EXPECT_TRUE(has(item, "interface org.kde.StatusNotifierItem")) << item;
  // No "setState" was sent, so the property must hold the icon of the start state. The check looks
  // for the bare icon name and does not depend on the directory or the extension.
  const std::string icon = desktop.run(
      "gdbus call --session --dest " + unique +
      " --object-path /org/ayatana/NotificationItem/com_veskcorp_vesk_sdp_tray --method "
      "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName 2>&1");
  EXPECT_TRUE(has(icon, "tray_disconnected")) << icon;
}

}  // namespace
}  // namespace vesk::test
