// vesk-sdp as a user runs it, typed into a terminal (tmux), against the real vesk-clientd of the
// demo's lab: the daemon in the client's namespace, connected through a test PoP to the identity
// stand-in behind it (tests/demo), which asks for what the user it signs in needs: a password,
// an authenticator or SMS code, a device certificate, the browser, or a device code on a machine
// without one. Run by scripts/demo --lab-only BUILD -- this program; the lab's facts come in the
// environment (DEMO_*), and without them every test is skipped.
//
// Every run is vesk-sdp as the user nobody, a member of the client's group (the daemon runs as
// the package's unit runs it: its command-line socket is 0660 to root and that group), with a home
// of its own, in the client's mount and network namespaces; waits are for pane text, daemon log
// lines and the PoP's session lines.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sdp_harness.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace vesk::test {
namespace {

using std::chrono::seconds;

constexpr char kDomain[] = "@demo.vesk.test";
// Steering picks either PoP (the demo itself shows it picks the nearer one).
constexpr char kConnected[] = "Successfully connected to VESK VPN \"demo-";
constexpr char kPasswordPrompt[] = "Please enter your VESK password: ";
constexpr auto kConnectTimeout = seconds(40);

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct LabFacts {
  std::string holder;  // the process that holds the client's namespaces
  std::string work;    // the lab's work folder (daemon and PoP logs)
  std::string sdp;
  std::string ns_server;
  std::string identity_host;
  std::string identity_ip;
  std::string password;
  std::string mfa_code;
  std::string sms_code;

  static LabFacts from_environment() {
    return {env_or_empty("DEMO_HOLDER_PID"),    env_or_empty("DEMO_WORK"),
            env_or_empty("DEMO_SDP"),           env_or_empty("DEMO_NS_SERVER"),
            env_or_empty("DEMO_IDENTITY_HOST"), env_or_empty("DEMO_IDENTITY_IP"),
            env_or_empty("DEMO_PASSWORD"),      env_or_empty("DEMO_MFA_CODE"),
            env_or_empty("DEMO_SMS_CODE")};
  }
  bool complete() const { return !holder.empty() && !work.empty() && !sdp.empty(); }
};

const LabFacts& lab() {
  static const LabFacts facts = LabFacts::from_environment();
  return facts;
}

// A shell line that runs a command on the client side (as root), in the directory wd there.
std::string in_client(const std::string& command, const std::string& wd = "/") {
  return "nsenter -t " + lab().holder + " -m -n -- sh -c 'cd \"$0\" && exec \"$@\"' " +
         shell_quote(wd) + " " + command;
}

// One user of the client machine: a home of its own under the client's private /root, and
// vesk-sdp run as nobody there. The environment starts without a display or a remote shell;
// env adds to it.
class User {
 public:
  User() {
    static std::atomic<int> counter{0};
    home_ = "/root/sdp-lab-" + std::to_string(counter++);
    run_command(in_client("sh -c " + shell_quote("rm -rf " + home_ + " && mkdir -m 700 " + home_ +
                                                 " && chown nobody:nogroup " + home_)));
  }

  // The shell line that runs vesk-sdp with these arguments. With a browser, a recording
  // stand-in for xdg-open is bound over the real one, for this run only.
  std::string command(const std::string& args, const std::string& env = "",
                      bool browser = false) const {
    std::string line =
        "setpriv --reuid=nobody --regid=nogroup --groups=vesk-client env -u DISPLAY "
        "-u WAYLAND_DISPLAY -u SSH_CONNECTION -u SSH_CLIENT -u SSH_TTY HOME=" +
        shell_quote(home_) + " " + env + " " + shell_quote(lab().sdp) + " " + args;
    if (browser) {
      line = "unshare -m sh -c " +
             shell_quote("mount --bind " + browser_stub() + " /usr/bin/xdg-open && exec \"$@\"") +
             " sh " + line;
    }
    return in_client(line, home_);
  }

  SdpResult run(const std::string& args, const std::string& input = "") const {
    SdpResult r;
    r.status = run_command("printf '%s' " + shell_quote(input) + " | " + command(args), &r.output);
    return r;
  }

  const std::string& home() const { return home_; }

  // A file of the client side, relative to the home.
  std::string file(const std::string& name) const {
    std::string out;
    run_command(in_client("cat " + shell_quote(home_ + "/" + name)), &out);
    return out;
  }
  // Runs a shell script on the client side (as root) in the home.
  void client_shell(const std::string& script) const {
    run_command(in_client("sh -c " + shell_quote(script), home_));
  }
  // What the browser stand-in was handed (empty until it ran).
  std::string browser_link() const { return file("../" + name() + ".link"); }

 private:
  std::string name() const { return home_.substr(home_.rfind('/') + 1); }
  std::string browser_stub() const {
    std::string stub = home_ + ".xdg-open";
    run_command(in_client("sh -c " +
                          shell_quote("printf '#!/bin/sh\\necho \"$1\" >" + home_ + ".link\\n' >" +
                                      stub + " && chmod 755 " + stub + " && : >" + home_ +
                                      ".link && chown nobody " + home_ + ".link")));
    return stub;
  }

  std::string home_;
};

// The daemon's log (the lab follows its file into the work folder) from a mark on.
class DaemonLog {
 public:
  DaemonLog() : from_(read_file(path()).size()) {}
  std::string text() const {
    const std::string all = read_file(path());
    return all.size() > from_ ? all.substr(from_) : std::string();
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = seconds(20)) const {
    return eventually([&] { return has(text(), line); }, timeout);
  }

 private:
  static std::string path() { return lab().work + "/clientd.out"; }
  size_t from_;
};

// The PoPs' logs: the tunnel's sessions as the PoPs saw them.
size_t pop_lines(const std::string& what) {
  size_t n = 0;
  for (const char* pop : {"/pop1.out", "/pop2.out"}) {
    const std::string log = read_file(lab().work + pop);
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  }
  return n;
}

// Plays the user's other device: approves a device code at the identity service.
bool approve_device_code(const std::string& code) {
  return run_command("ip netns exec " + lab().ns_server + " curl -sf --max-time 5 --cacert " +
                     shell_quote(lab().work + "/identity-ca.pem") + " --resolve " +
                     shell_quote(lab().identity_host + ":443:" + lab().identity_ip) + " " +
                     shell_quote("https://" + lab().identity_host +
                                 "/device/approve?user_code=" + code)) == 0;
}

// The device code in the sign-in text the daemon hands on.
std::string device_code_in(const std::string& screen) {
  const std::string marker = " and enter the code ";
  const size_t at = screen.find(marker);
  if (at == std::string::npos) return {};
  const size_t begin = at + marker.size();
  return screen.substr(begin, screen.find(' ', begin) - begin);
}

class SdpLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab().complete()) GTEST_SKIP() << "runs in the demo's lab (scripts/demo --lab-only)";
    sessions_down_ = pop_lines("pop: session down");
  }

  // Every test leaves the daemon disconnected, whatever it did.
  void TearDown() override {
    if (!lab().complete()) return;
    const User anyone;
    EXPECT_TRUE(eventually(
        [&] {
          anyone.run("stop");
          return has(anyone.run("status").output, "Vesk client is disconnected");
        },
        seconds(30)));
  }

  // The tunnel the test brought up went down again at the PoP.
  bool session_ended() const {
    return eventually([&] { return pop_lines("pop: session down") > sessions_down_; }, seconds(20));
  }

  size_t sessions_down_ = 0;
};

// The password typed at the prompt stays off the screen, the terminal gets its echo back, and
// the connected run answers the one-reply actions with the statuses they end with.
TEST_F(SdpLab, PasswordPromptThenTheActionsOfAConnectedRun) {
  const User user;
  const DaemonLog log;
  const std::string name = std::string("demo") + kDomain;
  TmuxPane pane;
  ASSERT_TRUE(
      pane.start(user.command("start --user=" + name + " --account=demo --password --reset-cred")));
  ASSERT_TRUE(pane.wait_for(kPasswordPrompt)) << pane.screen();
  pane.type(lab().password);
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("EXIT=0", kConnectTimeout)) << pane.screen();
  EXPECT_TRUE(pane.wait_for(" echo ")) << pane.screen();
  const std::string screen = pane.screen();
  EXPECT_TRUE(has(screen, kConnected)) << screen;
  EXPECT_FALSE(has(screen, lab().password)) << screen;
  EXPECT_FALSE(has(user.file(".vesk/vesk-sdp.log"), lab().password));

  struct Case {
    const char* args;
    int status;
    std::vector<const char*> shown;
    bool json;  // standard output is one JSON document
  };
  const Case cases[] = {
      // The connection and its statistics: a run up for seconds, not since the epoch.
      {"status",
       0,
       {"Vesk Client: ", "pop name    = \"demo-", "duration             = 00:0", "bio_rx_bytes ",
        "------------------------------------"},
       false},
      {"status --json", 0, {"\"state\":\"STATE_AUTHENTICATED\"", "\"bio_rx_bytes\":"}, true},
      {"version --json", 0, {"\"version\":"}, true},
      {"users --json", 0, {"\"user_name\":\"demo@demo.vesk.test\""}, true},
      {"users", 0, {"\"user_name\":\"demo@demo.vesk.test\""}, false},
      {"loglevel 1", 0, {"Log level set to 1"}, false},
      {"loglevel 6", 242, {"loglevel <0-5> (0=verbose, 5=off)"}, false},
      {"start --json", 242, {"{\"type\":\"status\",\"code\":14,"}, true},
      // Connected already: the daemon says so and keeps the tunnel.
      {"start --user=demo@demo.vesk.test --account=demo",
       0,
       {"Client is already connected"},
       false},
      {"stop --json",
       0,
       {"{\"type\":\"status\",\"code\":0,\"message\":\"Disconnected\",",
        "\"state\":\"STATE_DISCONNECTED\""},
       true},
      {"status", 0, {"Vesk client is disconnected"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const SdpResult r = user.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const char* text : c.shown) EXPECT_TRUE(has(r.output, text)) << text << "\n" << r.output;
    if (c.json) {
      cjson_ptr doc(cJSON_Parse(r.output.c_str()));
      EXPECT_TRUE(doc) << r.output;
    }
  }
  EXPECT_TRUE(session_ended());
  EXPECT_TRUE(has(log.text(), "Log level set to 1"));
  EXPECT_FALSE(has(log.text(), lab().password));
}

// The second factor the identity service asks for after the password: the code of an
// authenticator (a wrong one is asked again), or one sent by SMS when the user asks for it.
TEST_F(SdpLab, SecondFactorPrompts) {
  struct Step {
    const char* wait_for;
    std::string answer;
  };
  struct Case {
    const char* user;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"mfa",
       {{"Enter the 6 digit code from your MFA authenticator: ", "12345"},
        {"Invalid code entered, please try again", lab().mfa_code}}},
      {"sms",
       {{"Would you like to get SMS code now? [y/N]", "y"},
        {"SMS was sent, please check your device and enter the 6 digit code: ", lab().sms_code}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const User user;
    const DaemonLog log;
    TmuxPane pane;
    ASSERT_TRUE(pane.start(user.command(std::string("start --user=") + c.user + kDomain +
                                        " --account=demo --password --reset-cred")));
    ASSERT_TRUE(pane.wait_for(kPasswordPrompt)) << pane.screen();
    pane.type(lab().password);
    pane.keys("Enter");
    for (const Step& step : c.steps) {
      ASSERT_TRUE(pane.wait_for(step.wait_for, kConnectTimeout)) << pane.screen();
      pane.type(step.answer);
      pane.keys("Enter");
    }
    ASSERT_TRUE(pane.wait_for("EXIT=0", kConnectTimeout)) << pane.screen();
    EXPECT_TRUE(has(pane.screen(), kConnected)) << pane.screen();
    const SdpResult stop = user.run("stop");
    EXPECT_TRUE(has(stop.output, "Disconnected")) << stop.output;
    EXPECT_FALSE(has(log.text(), c.steps.back().answer));
  }
}

// Every way a start ends, with its exit status: 0 only when the daemon is connected at the end
// of the run (the run asks it), else the number of the error the connect ended with, or 245
// when the daemon gave none. A refused sign-in ends with its reason, and the daemon ends the
// tunnel of the failed run. The cases run in order on one user, each after the daemon is
// disconnected again, but for a case that the next one continues.
TEST_F(SdpLab, StartEndingsAndTheirExitStatuses) {
  struct Case {
    const char* name;
    std::string args;  // of the start
    std::string input;
    int status;
    std::vector<const char*> shown;
    bool next_continues = false;  // the next case starts from the daemon as this one left it
    const char* prepare = "";     // a client-side script before the run, and its undoing
    const char* undo = "";
  };
  const std::string demo = std::string("--user=demo") + kDomain + " --account=demo";
  const std::string signin = " --account=demo --password --reset-cred";
  const std::string password = lab().password + "\n";
  const char* const not_connected = "Not connected (the Vesk client is in ";
  const Case cases[] = {
      {"connected", demo + " --password --reset-cred", password, 0, {kConnected}, true},
      {"already connected", demo, "", 0, {"Client is already connected"}},
      // The stored sign-in is demo's.
      {"stored credentials of another user",
       std::string("--user=mfa") + kDomain + " --account=demo",
       "",
       245,
       {"User/account doesn't match previous credentials", not_connected}},
      {"wrong password",
       std::string("--user=demo") + kDomain + signin,
       "not-the-password\n",
       13,
       {"[Wrong user name or password]", not_connected}},
      {"device certificate required",
       std::string("--user=cert") + kDomain + signin,
       password,
       43,
       {"Device certificate required. Contact your IT team or admin.", not_connected}},
      {"device certificate refused",
       std::string("--user=badcert") + kDomain + signin,
       password,
       45,
       {"Certificate error. [No device certificate]", not_connected}},
      // Standard input ends after the password.
      {"MFA code unreadable",
       std::string("--user=mfa") + kDomain + signin,
       password,
       245,
       {"Enter the 6 digit code from your MFA authenticator: ", "Failed to read MFA Code"}},
      {"SMS needed without a terminal",
       std::string("--user=sms") + kDomain + signin,
       password,
       245,
       {"Would you like to get SMS code now? [y/N]", "Disconnected"}},
      {"both PoPs unreachable",
       demo + " --password --reset-cred",
       password,
       105,
       {"Connection error 2. Try to connect again.", not_connected},
       false,
       "nft add table inet sdp_lab_cut && nft add chain inet sdp_lab_cut out "
       "'{ type filter hook output priority 0; }' && nft add rule inet sdp_lab_cut out ip daddr "
       "'{ 10.77.1.10, 10.77.2.10 }' drop",
       "nft delete table inet sdp_lab_cut"},
  };
  const User user;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare[0] != '\0') user.client_shell(c.prepare);
    const SdpResult r = user.run("start " + c.args, c.input);
    if (c.undo[0] != '\0') user.client_shell(c.undo);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const char* text : c.shown) EXPECT_TRUE(has(r.output, text)) << text << "\n" << r.output;
    if (c.next_continues) continue;
    // A connect the network stopped is tried again once it is back: it is stopped too.
    EXPECT_TRUE(eventually(
        [&] {
          user.run("stop");
          return has(user.run("status").output, "Vesk client is disconnected");
        },
        seconds(20)));
  }
  EXPECT_TRUE(session_ended());
}

// A stored token that can no longer be read (here: every token file of the user overwritten)
// counts as none: the next connect asks for the password and connects with it, where it was
// refused before with advice to reset the credentials.
TEST_F(SdpLab, AnUnreadableStoredTokenAsksForThePasswordAgain) {
  const User user;
  const std::string start =
      std::string("start --user=demo") + kDomain + " --account=demo --password";
  const SdpResult first = user.run(start + " --reset-cred", lab().password + "\n");
  ASSERT_TRUE(has(first.output, kConnected)) << first.output;
  ASSERT_TRUE(has(user.run("stop").output, "Disconnected"));
  user.client_shell("for f in $(find . -name '*.tk'); do head -c 60 /dev/urandom > \"$f\"; done");

  const DaemonLog log;
  const SdpResult again = user.run(start, lab().password + "\n");
  EXPECT_TRUE(has(again.output, kPasswordPrompt)) << again.output;
  EXPECT_TRUE(has(again.output, kConnected)) << again.output;
  EXPECT_FALSE(has(again.output, "--reset-cred")) << again.output;
  EXPECT_TRUE(has(log.text(), "cannot be read: it is damaged, or sealed under a token key"));
  EXPECT_TRUE(has(user.run("stop").output, "Disconnected"));
  EXPECT_TRUE(session_ended());
}

// With a display the sign-in goes to the browser: xdg-open gets the identity service's link,
// and the browser's sign-in there comes back to the daemon's loopback listener.
TEST_F(SdpLab, BrowserSignIn) {
  const User user;
  TmuxPane pane;
  ASSERT_TRUE(pane.start(user.command("start --account=demo --reset-cred", "DISPLAY=:0", true)));
  ASSERT_TRUE(pane.wait_for("Authentication is now in progress on your browser", kConnectTimeout))
      << pane.screen();
  std::string link;
  ASSERT_TRUE(eventually([&] { return !(link = user.browser_link()).empty(); }));
  link.erase(link.find_last_not_of('\n') + 1);
  EXPECT_EQ(link.rfind("https://" + lab().identity_host + "/browser?redirect_uri=", 0), 0u) << link;
  // The user's browser: the sign-in page hands it back to the loopback address in the link,
  // whose listener reads only the user's own connections.
  EXPECT_EQ(run_command(in_client("setpriv --reuid=nobody --regid=nogroup --clear-groups curl -sS "
                                  "-L --max-time 10 -o /dev/null " +
                                  shell_quote(link))),
            0);
  ASSERT_TRUE(pane.wait_for("EXIT=0", kConnectTimeout)) << pane.screen();
  EXPECT_TRUE(has(pane.screen(), kConnected)) << pane.screen();
}

// A start without a display while the browser sign-in of a start with one waits: the daemon
// hands it the link, which it cannot open, so it says so and ends without connecting, and its
// exit status says so too.
TEST_F(SdpLab, ABrowserNeededIsNoConnect) {
  const User user;
  TmuxPane pane;
  ASSERT_TRUE(pane.start(user.command("start --account=demo --reset-cred", "DISPLAY=:0", true)));
  ASSERT_TRUE(eventually([&] { return !user.browser_link().empty(); }, kConnectTimeout))
      << pane.screen();
  const SdpResult r = user.run("start --account=demo");
  EXPECT_EQ(r.status, 245) << r.output;
  EXPECT_TRUE(has(r.output, "A browser is needed to continue with authentication process"))
      << r.output;
  EXPECT_FALSE(has(r.output, kConnected)) << r.output;
  // It disconnected the waiting sign-in as it went.
  ASSERT_TRUE(pane.wait_for("EXIT=", kConnectTimeout)) << pane.screen();
  EXPECT_TRUE(eventually(
      [&] { return has(user.run("status").output, "Vesk client is disconnected"); }, seconds(20)));
}

// Without a display, in a remote shell, the daemon's device-code sign-in is shown; it completes
// once the code was approved elsewhere.
TEST_F(SdpLab, DeviceCodeOnAHeadlessTerminal) {
  const User user;
  TmuxPane pane;
  ASSERT_TRUE(pane.start(user.command("start --account=demo --reset-cred",
                                      "SSH_CONNECTION='192.0.2.9 50000 10.77.1.1 22'")));
  ASSERT_TRUE(pane.wait_for("https://" + lab().identity_host + "/device and enter the code ",
                            kConnectTimeout))
      << pane.screen();
  const std::string code = device_code_in(pane.screen());
  ASSERT_FALSE(code.empty()) << pane.screen();
  EXPECT_FALSE(has(pane.screen(), "A browser is needed")) << pane.screen();
  ASSERT_TRUE(approve_device_code(code));
  ASSERT_TRUE(pane.wait_for("EXIT=0", kConnectTimeout)) << pane.screen();
  EXPECT_TRUE(has(pane.screen(), kConnected)) << pane.screen();
}

// While a connect waits (here for a device code nobody approves), another start is told that a
// connection is in progress, and ends as not connected. Ctrl-C then ends the waiting one: the
// client sends Disconnect, ends with the status of a run SIGINT broke off, and the daemon ends
// the run.
TEST_F(SdpLab, AConnectInProgressThenCtrlC) {
  const User user;
  const DaemonLog log;
  TmuxPane pane;
  ASSERT_TRUE(pane.start(user.command("start --account=demo --reset-cred")));
  ASSERT_TRUE(pane.wait_for(" and enter the code ", kConnectTimeout)) << pane.screen();
  const User other;
  const SdpResult second = other.run("start --account=demo --reset-cred");
  EXPECT_EQ(second.status, 245) << second.output;
  EXPECT_TRUE(has(second.output, "A connection is already in progress")) << second.output;
  EXPECT_TRUE(has(second.output, "Not connected (the Vesk client is in STATE_CONNECTED_UNAUTH)"))
      << second.output;
  pane.keys("C-c");
  ASSERT_TRUE(pane.wait_for("EXIT=130")) << pane.screen();
  const std::string screen = pane.screen();
  EXPECT_TRUE(has(screen, "caught signal 2")) << screen;
  EXPECT_TRUE(has(screen, "Disconnecting...")) << screen;
  EXPECT_TRUE(log.wait_for("ipc_parser: command_id=4 from=cli")) << log.text();
  EXPECT_TRUE(session_ended());
  // The daemon's answer to that Disconnect may still be on its way to the next run.
  EXPECT_TRUE(
      eventually([&] { return has(user.run("status").output, "Vesk client is disconnected"); }));
}

// A script (or a UI) that stops and at once starts again: a start that reaches the daemon while
// the stop's run is still ending waits for that end, then connects, however soon after the stop
// it comes (counted from the stop's arrival at the daemon, so that the start is always the
// later of the two).
TEST_F(SdpLab, AStartRightAfterAStopConnectsOnceTheStopEnded) {
  const User user;
  const std::string start = std::string("start --user=demo") + kDomain + " --account=demo";
  const SdpResult first = user.run(start + " --password --reset-cred", lab().password + "\n");
  ASSERT_TRUE(has(first.output, kConnected)) << first.output;
  for (const int delay_ms : {0, 20, 50, 100, 200}) {
    SCOPED_TRACE("start " + std::to_string(delay_ms) + " ms after the stop reached the daemon");
    const DaemonLog log;
    SdpResult stopped;
    std::thread stop([&] { stopped = user.run("stop"); });
    const bool arrived = log.wait_for("ipc_parser: command_id=4 from=cli");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const SdpResult started = user.run(start);
    stop.join();
    ASSERT_TRUE(arrived) << log.text();
    EXPECT_TRUE(has(stopped.output, "Disconnected")) << stopped.output;
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_TRUE(has(started.output, kConnected)) << started.output;
    const SdpResult status = user.run("status --json");
    EXPECT_TRUE(has(status.output, "\"state\":\"STATE_AUTHENTICATED\"")) << status.output;
  }
}

// Two hundred callers at once, half asking for the status and half for the version: each one
// gets its own answer (the callers take turns at the daemon, and each checks the request id of
// what it reads), and none goes without one.
TEST_F(SdpLab, ParallelCallersEachGetTheirOwnAnswer) {
  const User user;
  const std::string sdp = "setpriv --reuid=nobody --regid=nogroup --groups=vesk-client env " +
                          std::string("HOME=") + shell_quote(user.home()) + " " +
                          shell_quote(lab().sdp);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(run_command(in_client("sh -c " + shell_quote("for i in $(seq 100); do for a in status "
                                                         "version; do (" +
                                                         sdp +
                                                         " $a --json "
                                                         ">out.$a.$i 2>&1; echo $? >rc.$a.$i) & "
                                                         "done; done; wait"),
                                  user.home())),
            0);
  const auto took = std::chrono::steady_clock::now() - begin;
  int wrong = 0;
  for (int i = 1; i <= 100; ++i) {
    for (const std::string action : {"status", "version"}) {
      const std::string n = action + "." + std::to_string(i);
      const std::string out = user.file("out." + n);
      const bool own =
          has(out, "{\"type\":\"" + action + "\",") &&
          !has(out, action == "status" ? "\"type\":\"version\"" : "\"type\":\"status\"");
      if (!own || user.file("rc." + n) != "0\n") {
        ++wrong;
        ADD_FAILURE() << n << ": " << user.file("rc." + n) << out;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  std::printf("200 callers at once answered in %.1f s\n",
              std::chrono::duration<double>(took).count());
}

// The start options, the update, a certificate import and the support bundle against the real
// daemon: a profile saved with an address is shown and loaded again and reaches that PoP; the
// update says that the tenant allows none; a certificate from outside the user's folder is
// imported (a wrong passphrase is not); the bundle goes up or is left for the user to send.
TEST_F(SdpLab, StartOptionsUpdateCertificateAndSupport) {
  const User user;
  const std::string name = std::string("demo") + kDomain;
  SdpResult r = user.run("start --user=" + name +
                             " --account=demo --password --reset-cred "
                             "--address=10.77.2.10 --tcp=0 --reconn=30 --no-office-mode "
                             "--save=far.cfg",
                         lab().password + "\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Successfully connected to VESK VPN \"demo-far\"")) << r.output;
  EXPECT_TRUE(has(r.output, "configuration saved to \"far.cfg\"!")) << r.output;
  EXPECT_TRUE(has(user.run("stop").output, "Disconnected"));
  EXPECT_TRUE(session_ended());

  r = user.run("start --show=far.cfg");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "[10.77.2.10]")) << r.output;
  EXPECT_FALSE(has(r.output, lab().password)) << r.output;
  sessions_down_ = pop_lines("pop: session down");
  r = user.run("start --load=far.cfg");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Successfully connected to VESK VPN \"demo-far\"")) << r.output;
  EXPECT_TRUE(has(user.run("stop").output, "Disconnected"));
  EXPECT_TRUE(session_ended());

  // The lab's PoPs give no upgrade mode: the tenant allows no update, and the run says so.
  r = user.run("update");
  EXPECT_EQ(r.status, 19) << r.output;
  EXPECT_TRUE(has(r.output, "Not allowed to update vesk")) << r.output;

  // A certificate the user keeps outside the folder; the daemon keeps its re-packaged copy.
  ASSERT_EQ(
      run_command(in_client(
          "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
              shell_quote("mkdir -p Downloads && cd Downloads && openssl req -x509 -newkey ec "
                          "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem "
                          "-subj /CN=lab -days 2 >/dev/null 2>&1 && openssl pkcs12 -export "
                          "-inkey k.pem -in c.pem -passout pass:pw -out dev.p12"),
          user.home())),
      0);
  r = user.run("import-cert Downloads/dev.p12", "wrong\n");
  EXPECT_EQ(r.status, 45) << r.output;
  EXPECT_TRUE(has(r.output, "Failed to import device certificate, please check logs")) << r.output;
  r = user.run("import-cert Downloads/dev.p12", "pw\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output,
                  "Succeeded to import device certificate: "
                  "/opt/vesk/client_cert/device_cert.p12"))
      << r.output;
  run_command(in_client("rm -f /opt/vesk/client_cert/device_cert.p12"));

  // The bundle: kept for the user, or handed to the daemon to upload, which here has no upload
  // service to reach and says where the file is.
  r = user.run("support", "n\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Please send: [" + user.home() + "/.vesk/support/")) << r.output;
  r = user.run("support", "y\n");
  EXPECT_EQ(r.status, 20) << r.output;
  EXPECT_TRUE(has(
      r.output, "Can't upload logs. Send this file to your IT: " + user.home() + "/.vesk/support/"))
      << r.output;
}

}  // namespace
}  // namespace vesk::test
