// Activation tokens on Wayland: a tray host hands the tray item tokens over the session bus;
// a menu entry sends the newest (at most 5 seconds old) back to the compositor as the startup
// id, which the test compositor (wayland/test-compositor.cpp) records. Weston offers no
// gtk_shell1: there the runner only says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "desktop.h"

namespace vesk::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Compositor {
 public:
  // The test compositor, or weston without gtk_shell1.
  Compositor(const Desktop& desktop, bool weston) : name_(weston ? "weston-0" : "test-0") {
    const std::string runtime = desktop.dir().file("run");
    const std::string command =
        weston ? "exec env XDG_RUNTIME_DIR=" + runtime +
                     " weston --backend=headless-backend.so --idle-time=0 --socket=" + name_
               : "exec env XDG_RUNTIME_DIR=" + runtime + " " VESK_UI_TEST_COMPOSITOR " " + name_;
    process_.start(command, desktop.dir().file(name_ + ".log"));
    ok_ = eventually([&] { return access((runtime + "/" + name_).c_str(), F_OK) == 0; });
    if (!weston) ok_ = ok_ && process_.wait_output("ready");
  }
  bool ok() const { return ok_; }
  std::string environment() const { return "GDK_BACKEND=wayland WAYLAND_DISPLAY=" + name_; }
  std::vector<std::string> startup_ids() const {
    std::vector<std::string> ids;
    std::istringstream in(process_.output());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("startup-id ", 0) == 0) ids.push_back(line.substr(11));
    }
    return ids;
  }

 private:
  std::string name_;
  Process process_;
  bool ok_ = false;
};

std::string unique_name(Runner& runner) {
  const std::string answer = runner.request("bus-name");
  const size_t at = answer.find(":1.");
  return at == std::string::npos ? "" : answer.substr(at, answer.find('"', at) - at);
}

// Picks Connect and waits until the UI heard of it; the startup ids the compositor got by
// then (the runner sends the id before it calls the UI).
std::vector<std::string> connect_and_ids(Runner& runner, const Compositor& compositor,
                                         size_t* connects) {
  runner.request("menu", "\"name\":\"Connect\"");
  ++*connects;
  EXPECT_TRUE(eventually([&] {
    runner.wait_event({"never"}, milliseconds(20));
    return runner.count_events("\"method\":\"connect\"") >= *connects;
  })) << runner.output();
  // The compositor prints what it read; a request in flight lands within a round trip.
  std::this_thread::sleep_for(milliseconds(200));
  return compositor.startup_ids();
}

bool holds_token(const std::vector<std::string>& ids, size_t length) {
  for (const auto& id : ids) {
    if (id == std::string(length, 't')) return true;
  }
  return false;
}

TEST(Activation, TheTrayHostsTokensBecomeTheStartupId) {
  Desktop desktop({.window_manager = false});
  ASSERT_TRUE(desktop.ok());
  Compositor compositor(desktop, false);
  ASSERT_TRUE(compositor.ok());
  TrayWatcher watcher(desktop);
  RunnerOptions options;
  options.environment = compositor.environment();
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  const std::string item = unique_name(runner);
  ASSERT_FALSE(item.empty());
  size_t connects = 0;

  // The longest token is stored, but one request to the compositor cannot carry it: it is
  // dropped, and the display connection survives.
  EXPECT_EQ(watcher.token(item, "4096"), "reply ok");
  EXPECT_FALSE(holds_token(connect_and_ids(runner, compositor, &connects), 4096));
  EXPECT_TRUE(has(runner.output(), "vesk_tray: activation token too long for the compositor"));
  // The longest that fits is sent; refused ones leave the stored token as it was.
  EXPECT_EQ(watcher.token(item, "4079"), "reply ok");
  for (const char* refused : {"0", "4097", "int"}) {
    EXPECT_EQ(watcher.token(item, refused),
              "reply error org.freedesktop.DBus.Error.InvalidArgs Expected a nonempty "
              "activation token of at most 4096 bytes")
        << refused;
  }
  EXPECT_TRUE(holds_token(connect_and_ids(runner, compositor, &connects), 4079));
  // Taken once: the next Connect sends nothing new.
  size_t ids = compositor.startup_ids().size();
  EXPECT_EQ(connect_and_ids(runner, compositor, &connects).size(), ids);

  // Two in a row: only the second is kept.
  EXPECT_EQ(watcher.token(item, "2"), "reply ok");
  EXPECT_EQ(watcher.token(item, "1"), "reply ok");
  auto after = connect_and_ids(runner, compositor, &connects);
  EXPECT_TRUE(holds_token(after, 1));
  EXPECT_FALSE(holds_token(after, 2));

  // Without a reply asked for: stored all the same.
  EXPECT_EQ(watcher.token(item, "noreply:6"), "sent");
  EXPECT_TRUE(
      eventually([&] { return holds_token(connect_and_ids(runner, compositor, &connects), 6); }));

  // Older than 5 seconds: gone.
  EXPECT_EQ(watcher.token(item, "7"), "reply ok");
  std::this_thread::sleep_for(milliseconds(5300));
  EXPECT_FALSE(holds_token(connect_and_ids(runner, compositor, &connects), 7));
}

TEST(Activation, OnlyTheWatcherAndTrayHostsMayHandOverTokens) {
  Desktop desktop({.window_manager = false});
  ASSERT_TRUE(desktop.ok());
  Compositor compositor(desktop, false);
  ASSERT_TRUE(compositor.ok());
  TrayWatcher watcher(desktop);
  TrayWatcher host(desktop, "--host");
  RunnerOptions options;
  options.environment = compositor.environment();
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  const std::string item = unique_name(runner);
  size_t connects = 0;

  // Any other application of the session is refused, and plants nothing.
  int status = 0;
  const std::string other = desktop.run(
      "gdbus call --session --dest " + item +
          " --object-path /org/ayatana/NotificationItem/com_veskcorp_vesk_sdp_tray --method "
          "org.kde.StatusNotifierItem.ProvideXdgActivationToken planted 2>&1",
      &status);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(has(other, "org.freedesktop.DBus.Error.Failed")) << other;
  EXPECT_TRUE(has(other, "Only the tray host may provide activation tokens")) << other;
  for (const auto& id : connect_and_ids(runner, compositor, &connects)) EXPECT_NE(id, "planted");

  // A tray host (the owner of a StatusNotifierHost name) is served.
  EXPECT_EQ(host.token(item, "3"), "reply ok");
  EXPECT_TRUE(holds_token(connect_and_ids(runner, compositor, &connects), 3));

  // The watcher's owner is followed as it changes: once it dropped the name it is refused.
  watcher.drop();
  EXPECT_TRUE(eventually([&] { return has(watcher.token(item, "4"), "Error.Failed"); }));
  watcher.take();
  EXPECT_TRUE(eventually([&] { return watcher.token(item, "5") == "reply ok"; }));
}

TEST(Activation, WithoutGtkShellTheRunnerOnlySaysSo) {
  Desktop desktop({.window_manager = false});
  ASSERT_TRUE(desktop.ok());
  Compositor weston(desktop, true);
  ASSERT_TRUE(weston.ok());
  TrayWatcher watcher(desktop);
  RunnerOptions options;
  options.environment = weston.environment();
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  EXPECT_EQ(watcher.token(unique_name(runner), "8"), "reply ok");
  runner.request("menu", "\"name\":\"Connect\"");
  EXPECT_TRUE(runner.wait_event({"\"channel\":\"tray\"", "\"method\":\"connect\""}));
  EXPECT_TRUE(eventually([&] {
    return has(runner.output(),
               "vesk_tray: compositor has no gtk_shell1; the shell times out the startup "
               "sequence");
  })) << runner.output();
}

}  // namespace
}  // namespace vesk::test
