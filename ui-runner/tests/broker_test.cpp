// The browser-broker socket from start-up to its replies, and the direct launch of
// /usr/bin/xdg-open, which a recording script stands in for (bound over the fixed path in a
// private mount namespace). The broker is tests/peers/broker.py, a SOCK_SEQPACKET peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "desktop.h"

namespace vesk::test {
namespace {

using std::chrono::seconds;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr char kUrl[] = "https://signin.example.test/sso?state=a%20b#done";

// The recording xdg-open: one line per run with its argument count, its arguments, and
// whether it saw the broker variable.
std::string recording_xdg_open(const TempDir& dir) {
  std::string script = dir.file("xdg-open");
  write_file(script,
             "#!/bin/sh\n"
             "echo \"run $# $* broker=${VESK_BROWSER_BROKER_FD-unset}\" >>" +
                 dir.file("xdg-open.log") + "\n");
  chmod(script.c_str(), 0755);
  return script;
}

// A shell line that runs what follows in a private mount namespace with the recording
// xdg-open in place, after the set-up lines.
std::string private_mounts(const TempDir& dir, const std::string& setup = "") {
  return "unshare -m sh -c '" + setup + "mount --bind " + recording_xdg_open(dir) +
         " /usr/bin/xdg-open && exec \"$@\"' sh ";
}

std::string broker(const TempDir& dir, const std::string& descriptor,
                   const std::string& replies = "0") {
  return std::string(VESK_PYTHON3) + " " + peer("broker.py") + " --descriptor " + descriptor +
         " --replies " + replies + " --log " + dir.file("broker.log") + " -- ";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the broker peer printed on its line that starts with prefix ("" when it printed none).
std::string printed(const Runner& runner, const std::string& prefix) {
  for (const std::string& line : lines_of(runner.output())) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

// The runner's process id, as the broker peer printed it.
std::string runner_pid(const Runner& runner) { return printed(runner, "pid "); }

TEST(Broker, DescriptorsThatAreNoBrokerSocketAreRefused) {
  VESK_NEED_ROOT();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  struct Case {
    const char* descriptor;
    const char* message;
    bool closed;  // the inherited descriptor 10 is closed in the runner
  };
  const Case cases[] = {
      {"value:letters", "invalid browser broker descriptor", false},
      {"value:2", "invalid browser broker descriptor", false},
      {"value:12abc", "invalid browser broker descriptor", false},
      {"value:", "invalid browser broker descriptor", false},
      {"value:2147483648", "invalid browser broker descriptor", false},
      {"closed", "invalid browser broker socket: Bad file descriptor", false},
      {"stream", "invalid browser broker socket: Protocol wrong type for socket", true},
      {"pipe", "invalid browser broker socket: Socket operation on non-socket", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    TempDir dir;
    RunnerOptions options;
    options.wrapper = private_mounts(dir) + broker(dir, c.descriptor);
    Runner runner(desktop, options);
    ASSERT_TRUE(runner.ready()) << runner.output();
    EXPECT_TRUE(has(runner.output(), c.message)) << runner.output();
    EXPECT_EQ(runner.env("VESK_BROWSER_BROKER_FD"), "(unset)");
    if (c.closed) {
      // The number may be taken again by what the runner opens later (a socket of its
      // toolkit's): the inherited socket or pipe itself must be gone.
      const std::string fd10 = "/proc/" + runner_pid(runner) + "/fd/10";
      char target[256] = "";
      if (readlink(fd10.c_str(), target, sizeof(target) - 1) < 0) target[0] = '\0';
      const std::string inherited = printed(runner, "inherited ");
      ASSERT_FALSE(inherited.empty()) << runner.output();
      EXPECT_NE(target, inherited);
    }
    // No broker: the link goes to xdg-open, which does not see the variable either.
    EXPECT_EQ(runner.call("browser", "openUrl", "\"https://example.test/\"").kind, "success");
    EXPECT_TRUE(eventually([&] { return !read_file(dir.file("xdg-open.log")).empty(); }));
    EXPECT_EQ(read_file(dir.file("xdg-open.log")), "run 1 https://example.test/ broker=unset\n");
    runner.process().stop();
  }
}

TEST(Broker, ASeqpacketSocketBecomesTheBrokerAndIsClosedOnExec) {
  VESK_NEED_ROOT();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  TempDir dir;
  RunnerOptions options;
  options.wrapper = private_mounts(dir) + broker(dir, "seqpacket", "0");
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  EXPECT_FALSE(has(runner.output(), "invalid browser broker"));
  EXPECT_EQ(runner.env("VESK_BROWSER_BROKER_FD"), "(unset)");
  // fdinfo's flags are octal; 02000000 is O_CLOEXEC.
  const std::string fdinfo = read_file("/proc/" + runner_pid(runner) + "/fdinfo/10");
  const size_t at = fdinfo.find("flags:");
  ASSERT_NE(at, std::string::npos) << fdinfo;
  EXPECT_NE(std::stoul(fdinfo.substr(at + 6), nullptr, 8) & 02000000, 0u) << fdinfo;

  const Reply opened = runner.call("browser", "openUrl", "\"" + std::string(kUrl) + "\"");
  EXPECT_EQ(opened.kind, "success");
  EXPECT_EQ(opened.value, "null");
  EXPECT_EQ(read_file(dir.file("broker.log")), "request " + std::string(kUrl) + "\n");
  EXPECT_EQ(read_file(dir.file("xdg-open.log")), "");
}

TEST(Broker, RepliesByStatusAndABrokenBrokerIsDropped) {
  VESK_NEED_ROOT();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  struct Case {
    const char* replies;
    const char* kind;
    const char* code;
    const char* message;
    bool dropped;
  };
  const Case cases[] = {
      {"0", "success", "", "", false},
      {"1", "error", "invalid-url", "Invalid HTTP URL", false},
      {"2", "error", "launch-failed", "Browser launch failed", false},
      {"7", "error", "broker-unavailable", "Browser broker communication failed", true},
      {"two", "error", "broker-unavailable", "Browser broker communication failed", true},
      {"close", "error", "broker-unavailable", "Browser broker communication failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replies);
    TempDir dir;
    RunnerOptions options;
    options.wrapper = private_mounts(dir) + broker(dir, "seqpacket", c.replies);
    Runner runner(desktop, options);
    ASSERT_TRUE(runner.ready()) << runner.output();
    const Reply first = runner.call("browser", "openUrl", "\"https://one.example.test/\"");
    EXPECT_EQ(first.kind, c.kind);
    EXPECT_EQ(first.code, c.code);
    EXPECT_EQ(first.message, c.message);
    // The next request: to the broker again, or, once it broke, launched directly.
    const Reply second = runner.call("browser", "openUrl", "\"https://two.example.test/\"");
    const std::string requests = read_file(dir.file("broker.log"));
    if (c.dropped) {
      EXPECT_EQ(second.kind, "success");
      EXPECT_FALSE(has(requests, "two.example.test")) << requests;
      EXPECT_TRUE(eventually([&] {
        return read_file(dir.file("xdg-open.log")) ==
               "run 1 https://two.example.test/ broker=unset\n";
      })) << read_file(dir.file("xdg-open.log"));
    } else {
      EXPECT_TRUE(has(requests, "request https://two.example.test/")) << requests;
      EXPECT_EQ(read_file(dir.file("xdg-open.log")), "");
    }
    runner.process().stop();
  }
}

TEST(Broker, ASilentBrokerKeepsOthersBusyForFiveSeconds) {
  VESK_NEED_ROOT();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  TempDir dir;
  RunnerOptions options;
  options.wrapper = private_mounts(dir) + broker(dir, "seqpacket", "silent");
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  const auto start = std::chrono::steady_clock::now();
  const int waiting = runner.send_call("browser", "openUrl", "\"https://one.example.test/\"");
  const Reply busy = runner.call("browser", "openUrl", "\"https://two.example.test/\"");
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "A browser request is already in progress");
  // The window channel is served meanwhile: the wait is not on the main thread.
  EXPECT_EQ(runner.call("window", "present").kind, "success");
  const Reply broken = runner.reply(waiting, seconds(10));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(broken.code, "broker-unavailable");
  EXPECT_EQ(broken.message, "Browser broker communication failed");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, seconds(8));
  EXPECT_EQ(runner.call("browser", "openUrl", "\"https://three.example.test/\"").kind, "success");
  EXPECT_TRUE(eventually([&] {
    return read_file(dir.file("xdg-open.log")) ==
           "run 1 https://three.example.test/ broker=unset\n";
  })) << read_file(dir.file("xdg-open.log"));
}

TEST(Broker, DirectLaunchChecksTheUrlAndRunsXdgOpenOnce) {
  VESK_NEED_ROOT();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  TempDir dir;
  RunnerOptions options;
  options.wrapper = private_mounts(dir);
  Runner runner(desktop, options);
  ASSERT_TRUE(runner.ready()) << runner.output();
  for (const char* args : {"", "42", "[\"https://example.test/\"]"}) {
    const Reply r = runner.call("browser", "openUrl", args);
    EXPECT_EQ(r.code, "invalid-url") << args;
    EXPECT_EQ(r.message, "Expected an HTTP URL") << args;
  }
  for (const char* url : {"\"https://\"", "\"javascript:alert(1)\"", "\"https://a b/\""}) {
    const Reply r = runner.call("browser", "openUrl", url);
    EXPECT_EQ(r.code, "invalid-url") << url;
    EXPECT_EQ(r.message, "Invalid HTTP URL") << url;
  }
  EXPECT_EQ(runner.call("browser", "launch", "\"https://example.test/\"").kind, "not-implemented");
  const Reply opened = runner.call("browser", "openUrl", "\"" + std::string(kUrl) + "\"");
  EXPECT_EQ(opened.kind, "success");
  EXPECT_TRUE(eventually([&] { return !read_file(dir.file("xdg-open.log")).empty(); }));
  EXPECT_EQ(lines_of(read_file(dir.file("xdg-open.log"))),
            std::vector<std::string>{"run 1 " + std::string(kUrl) + " broker=unset"});
}

TEST(Broker, MembersOfTheClientGroupNeverLaunchDirectly) {
  VESK_NEED_ROOT();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  // The group exists only in the runner's mount namespace; the user is in it by its real and
  // effective group, or by a supplementary one. (GTK refuses to start with a real group other
  // than the effective one, so those two go together.)
  for (const char* groups : {"--regid 4242 --clear-groups", "--groups 4242"}) {
    SCOPED_TRACE(groups);
    TempDir dir;
    const std::string group_file = dir.file("group");
    write_file(group_file, read_file("/etc/group") + "vesk-client:x:4242:\n");
    RunnerOptions options;
    options.wrapper = private_mounts(dir, "mount --bind " + group_file + " /etc/group && ") +
                      "setpriv " + groups + " ";
    Runner runner(desktop, options);
    ASSERT_TRUE(runner.ready()) << runner.output();
    const Reply r = runner.call("browser", "openUrl", "\"https://example.test/\"");
    EXPECT_EQ(r.code, "broker-unavailable");
    EXPECT_EQ(r.message, "Browser broker is unavailable");
    EXPECT_EQ(read_file(dir.file("xdg-open.log")), "");
    runner.process().stop();
  }
}

}  // namespace
}  // namespace vesk::test
