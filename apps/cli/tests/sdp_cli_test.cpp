// vesk-sdp as its users run it: the real program against a stand-in daemon on a real socket,
// answers on standard input or typed into a terminal (tmux), and its exit statuses.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdp-fields.h"
#include "sdp_harness.h"
#include "test_support.h"
#include "vesk-error-texts.h"

namespace vesk::test {
namespace {

using std::chrono::steady_clock;

#define NEED_ROOT() \
  if (!is_root()) GTEST_SKIP() << "needs root for a mount namespace"

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SdpCli, UsageAndRefusedArguments) {
  NEED_ROOT();
  struct Case {
    const char* args;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {"", 255, "usage: "},
      {"help", 255, "loglevel <0-5>       Set daemon log verbosity (0=verbose, 5=off)"},
      {"bogus", 255, "  start --help         Display all arguments allowed to connect"},
      {"start --json", 242, "{\"type\":\"status\",\"code\":14,\"message\":"},
      {"update --js", 242, "{\"type\":\"status\",\"code\":14,"},
      {"loglevel 6", 242, "loglevel <0-5> (0=verbose, 5=off)"},
      {"loglevel 12", 242, "loglevel <0-5> (0=verbose, 5=off)"},
      {"loglevel", 242, "loglevel <0-5> (0=verbose, 5=off)"},
      {"import-cert", 242, "Please add a certificate to be imported"},
      {"import-cert /no/such/file", 242, "Cannot find file: /no/such/file"},
      // No passphrase: nothing to import with.
      {"import-cert /etc/passwd", 245, "Failed to get user passcode"},
      {"start --tcp=3", 255, "TCP MODE '3' (must set: 0,1 or 2)"},
      {"start --tcp=x", 255, "TCP MODE 'x' (not numeric - must be 0,1 or 2)"},
      {"start --pin=1234567", 255, "illegal pin code (must be up to 6 digit number)"},
      {"start --route=", 255, "invalid usage!"},
      {"start --route=10.1.0.0/33", 255, "invalid route '10.1.0.0/33'"},
      {"start --port=65536", 255, "invalid server port '65536'"},
      {"start --append=middle", 255, "append parameter must be head/tail!"},
      {"start --password=", 255, "Don't pass the password as an argument"},
      {"start --nosuch", 255, "run ["},
      {"start --use-systemd-resolv --append=head", 253,
       "When using systemd resolv, DNS append mode must be none!"},
      {"start --load=missing.cfg", 254, "error loading configuration from \"missing.cfg\""},
      {"start --version", 0, ""},
  };
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const SdpResult r = sdp.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(has(r.output, c.shown)) << r.output;
  }
  // None of these reached the daemon.
  EXPECT_EQ(sdp.requests(), "");
}

constexpr char kNotRunning[] =
    "Failed to communicate with daemon, please check if vesk-client daemon is running";
constexpr char kBusy[] = "The Vesk service is busy with earlier requests. Try again later.";

// Each way a run can fail to reach the daemon is told as what it is, at once and with its own
// exit status: no socket, or nobody listening on it (the daemon is not running); the socket's
// permissions (the user is not in the group, and is told to join it); a daemon that refuses the
// run as busy (past its user's share of connections), also during a start and in JSON; and a
// socket served by a process that is not root, which is sent nothing even when it would answer.
TEST(SdpCli, EachFailureToReachTheDaemonSaysWhichItIs) {
  NEED_ROOT();
  enum class Setup { none, orphan, root_only, busy, not_root };
  struct Case {
    const char* name;
    Setup setup;
    const char* args;
    bool as_nobody;
    int status;
    std::vector<std::string> shown;
    const char* not_shown;
  };
  const Case cases[] = {
      {"no socket", Setup::none, "status", false, 255, {kNotRunning, "systemctl status"}, "busy"},
      {"no socket, JSON",
       Setup::none,
       "status --json",
       false,
       244,
       {"{\"type\":\"status\",\"code\":12,"},
       "busy"},
      {"nobody listening",
       Setup::orphan,
       "start --user=u --account=a",
       false,
       255,
       {"Connection refused", kNotRunning},
       "vesk-client may"},
      {"not a member",
       Setup::root_only,
       "status",
       true,
       255,
       {"only root and the members of the group vesk-client may use",
        "(\"sudo usermod -aG vesk-client nobody\"), then log in again"},
       "Failed to communicate"},
      {"busy", Setup::busy, "status", false, 16, {kBusy}, "Failed to"},
      {"busy, JSON",
       Setup::busy,
       "status --json",
       false,
       16,
       {std::string("{\"type\":\"status\",\"code\":16,\"message\":\"") + kBusy + "\"}\n"},
       "Failed to"},
      {"busy, a start", Setup::busy, "start --user=u --account=a", false, 16, {kBusy}, "Failed to"},
      {"served by another user",
       Setup::not_root,
       "status",
       false,
       255,
       {"is not served by the Vesk client daemon", kNotRunning},
       "Connected to pop-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdpHarness sdp;
    switch (c.setup) {
      case Setup::none:
        break;
      case Setup::orphan:
        sdp.make_orphan_socket();
        break;
      case Setup::root_only:
        ASSERT_TRUE(sdp.start_daemon(""));
        // The daemon's socket is 0660 with the client group: anyone else may not connect.
        ASSERT_EQ(::chmod((sdp.file("run") + "/vesk-sdp-cli.sock").c_str(), 0660), 0);
        break;
      case Setup::busy:
        ASSERT_TRUE(sdp.start_daemon("busy\n"));
        break;
      case Setup::not_root:
        // It would answer, were it asked.
        ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected to pop-1\n",
                                     "--reuid=nobody --regid=nogroup --clear-groups"));
        break;
    }
    const auto begin = steady_clock::now();
    const SdpResult r = c.as_nobody ? sdp.run_as_nobody(c.args) : sdp.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const std::string& text : c.shown) EXPECT_TRUE(has(r.output, text)) << r.output;
    EXPECT_FALSE(has(r.output, c.not_shown)) << r.output;
    EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5));
    if (c.setup == Setup::not_root || c.setup == Setup::root_only) {
      EXPECT_EQ(sdp.requests(), "");
    }
  }
}

// A daemon that refused the run as busy before it sent anything (the run was waiting for its
// user): the request cannot be written, and the refusal waiting on the connection is read.
TEST(SdpCli, ABusyRefusalBeforeTheRequestIsRead) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("busy-at-once\n"));
  write_file(sdp.work() + "/device.p12", "certificate");
  Child run;
  ASSERT_TRUE(
      run.start("sh -c " + shell_quote(sdp.command("import-cert device.p12") + "; echo exit=$?"),
                sdp.file("run.out")));
  ASSERT_TRUE(run.wait_output("Please enter the certificate passphrase", std::chrono::seconds(10)))
      << run.output();
  ASSERT_TRUE(has(sdp.requests(1), "refused busy"));
  ASSERT_TRUE(run.input("pw\n"));
  ASSERT_TRUE(run.wait_output("exit=", std::chrono::seconds(10))) << run.output();
  EXPECT_TRUE(has(run.output(), "exit=16")) << run.output();
  EXPECT_TRUE(has(run.output(), kBusy)) << run.output();
  EXPECT_FALSE(has(run.output(), "Failed to send")) << run.output();
}

TEST(SdpCli, DaemonThatGoesAwayEndsTheWait) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nquit\n"));
  const auto begin = steady_clock::now();
  const SdpResult r = sdp.run("status");
  // No answer is no success: the status of a daemon that cannot be reached.
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.output,
                  "Failed to communicate with daemon, please check if vesk-client "
                  "daemon is running"))
      << r.output;
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5));
}

// A daemon that closes the connection at once (a caller past its share is refused so): however
// far the run got, writing its request or waiting for the answer, it did not succeed.
TEST(SdpCli, ARefusedConnectionIsNoSuccess) {
  NEED_ROOT();
  const char* const actions[] = {"status", "stop", "version", "users", "update", "loglevel 2"};
  SdpHarness sdp;
  std::string script;
  for (size_t i = 0; i < std::size(actions); ++i) script += "refuse\n";
  ASSERT_TRUE(sdp.start_daemon(script));
  for (const char* action : actions) {
    SCOPED_TRACE(action);
    const SdpResult r = sdp.run(action);
    // 255, or 244 for an action whose answer is always a JSON document.
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Failed to")) << r.output;
  }
}

// The daemon gone while the user types the code it asked for: the connect sent again with the
// code cannot leave, and the run says so rather than ending as if it had connected.
TEST(SdpCli, ADialogueWhoseDaemonWentIsNoSuccess) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 8\nclose\n"));
  Child run;
  ASSERT_TRUE(run.start(
      "sh -c " +
          shell_quote(sdp.command("start --user=u --account=a --reset-cred") + "; echo exit=$?"),
      sdp.file("run.out")));
  ASSERT_TRUE(run.wait_output("Enter the 6 digit code", std::chrono::seconds(10))) << run.output();
  ASSERT_TRUE(has(sdp.requests(2), "closed"));
  ASSERT_TRUE(run.input("123456\n"));
  ASSERT_TRUE(run.wait_output("exit=", std::chrono::seconds(10))) << run.output();
  EXPECT_FALSE(has(run.output(), "exit=0")) << run.output();
  EXPECT_TRUE(has(run.output(), "Failed to send connect command")) << run.output();
}

TEST(SdpCli, OneReplyActions) {
  NEED_ROOT();
  struct Case {
    const char* args;
    const char* script;   // after the request
    const char* request;  // as the stand-in records it
    int status;
    const char* shown;
    const char* not_shown;
  };
  const Case cases[] = {
      {"status", "reply 2 code=0 payload=Connected to pop-1", "id=2 code=0 fmt=0", 0,
       "\x1b[32mConnected to pop-1\x1b[0m", "*** STATUS ***"},
      {"status --json", "reply 2 code=0 payload={\"state\":\"connected\"}", "id=2 code=0 fmt=1", 0,
       "{\"state\":\"connected\"}\n", "\x1b["},
      {"status --json", "reply 2 code=0", "fmt=1", 0,
       "{\"type\":\"status\",\"code\":0,\"message\":\"connected\"}\n", "\x1b["},
      {"stop", "reply 2 code=0 payload=Disconnected", "id=4 ", 0, "Disconnected", ""},
      {"version --json", "reply 2 payload={\"version\":\"1.0.0\"}", "id=6 code=0 fmt=1", 0,
       "{\"version\":\"1.0.0\"}", ""},
      {"users", "reply 2 payload=[{\"user\":\"alice\"}]", "id=15 code=-1 fmt=1", 0,
       "[{\"user\":\"alice\"}]", ""},
      {"loglevel 3", "reply 2 code=0 payload=log level set", "id=26 code=3 fmt=0", 0,
       "log level set", ""},
      {"update", "update 7 1.2.3 vesk.deb", "id=11 ", 0, "Vesk Client is already updated", ""},
      {"update", "update 3 2.0.0 vesk.deb", "id=11 ", 0, "Installing new client [version: 2.0.0]",
       ""},
      // Refused, busy or failed: the run says so in its exit status, the error's number.
      {"stop", "reply 2 code=16 payload=The Vesk service is busy with earlier requests.", "id=4 ",
       16, "The Vesk service is busy", ""},
      {"stop --json", "reply 2 code=16 payload={\"type\":\"status\",\"code\":16}",
       "id=4 code=0 fmt=1", 16, "{\"type\":\"status\",\"code\":16}\n", "\x1b["},
      {"update", "update 5 1.2.3 vesk.deb", "id=11 ", 19,
       "Not allowed to update vesk [version: 1.2.3] vesk.deb", ""},
      {"update", "update 1 1.2.3 vesk.deb", "id=11 ", 15, "Failed to download new client 1.2.3",
       ""},
      {"update", "update 4 1.2.3 vesk.deb", "id=11 ", 7,
       "Failed to install new [version: 1.2.3] vesk.deb", ""},
      {"update", "reply 2 code=16 payload=The Vesk service is busy", "id=11 ", 16,
       "The Vesk service is busy", ""},
      {"version", "reply 2 code=18 payload=Internal error", "id=6 ", 18, "Internal error", ""},
      {"loglevel 3", "reply 2 code=1 payload=Invalid log level", "id=26 code=3 ", 1,
       "Invalid log level", ""},
      // Still connecting is not an answer outside a connect: the next reply is.
      {"status", "reply 2 code=34 payload=busy\nreply 2 code=0 payload=Idle", "id=2 ", 0, "Idle",
       "busy"},
      // The status is the answer, whatever it reports.
      {"status", "reply 2 code=-10 payload=tunnel failed", "id=2 ", 0, "\x1b[41mtunnel failed", ""},
      {"status", "reply 2 code=16 payload=busy", "id=2 ", 0, "busy", ""},
      {"status", "reply 2 code=150", "id=2 ", 0, vesk_get_err_str(12), ""},
      // An answer the run cannot read is none.
      {"status", "reply 15 code=0", "id=2 ", 255, "bad command: 15", ""},
      {"status", "garbage", "id=2 ", 255, "Failed to deserialize cmd", ""},
      {"stop", "garbage", "id=4 ", 255, "Failed to deserialize cmd", ""},
      {"version", "reply 15 code=0", "id=6 ", 255, "bad command: 15", ""},
      {"status", "unframed", "id=2 ", 255, "Failed to communicate with daemon", ""},
      // Only the answer to this run's request counts: another caller's reply and the daemon's
      // own messages are passed over.
      {"status",
       "reply 2 rid=other payload=not mine\nreply 7 rid=none payload=progress\n"
       "reply 2 payload=mine",
       "id=2 code=0 fmt=0 payload=- peer=0 rid=set", 0, "mine", "not mine"},
      {"version", "reply 2 rid=none payload=unsolicited\nquit", "id=6 ", 255,
       "Failed to communicate with daemon", "unsolicited"},
      // The daemon knows the caller from the connection itself.
      {"users", "reply 2 payload=[]", "/.vesk/vesk_cred.cfg peer=0 rid=set", 0, "[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " / " + c.script);
    SdpHarness sdp;
    ASSERT_TRUE(sdp.start_daemon(std::string("expect\n") + c.script + "\n"));
    const SdpResult r = sdp.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(has(r.output, c.shown)) << r.output;
    if (c.not_shown[0] != '\0') {
      EXPECT_FALSE(has(r.output, c.not_shown)) << r.output;
    }
    EXPECT_TRUE(has(sdp.requests(1), c.request)) << sdp.requests();
  }
}

TEST(SdpCli, JsonModeKeepsStandardOutputForTheAnswer) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload={\"a\":1}\n"));
  const SdpResult r = sdp.run("status --json");
  EXPECT_EQ(r.output, "{\"a\":1}\n");
  const std::string log = sdp.log();
  EXPECT_TRUE(has(log, "[D][app     ][dump_args           :")) << log;
  EXPECT_TRUE(has(log, "*** STATUS ***")) << log;
  struct stat st {};
  ASSERT_EQ(::stat((sdp.home() + "/.vesk/vesk-sdp.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((sdp.home() + "/.vesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
}

TEST(SdpCli, UnwritableLogIsReportedOnceAndTheRunGoesOn) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected\n"));
  ::mkdir((sdp.home() + "/.vesk").c_str(), 0775);
  ::mkdir((sdp.home() + "/.vesk/vesk-sdp.log").c_str(), 0775);
  const SdpResult r = sdp.run("status");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_of(r.output, "****** ERROR- cant create log file"), 1u) << r.output;
  EXPECT_TRUE(has(r.output, "\x1b[31m")) << r.output;
  EXPECT_TRUE(has(r.output, "Connected")) << r.output;
}

TEST(SdpCli, SecretsNeverReachTheLog) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected\n"));
  const SdpResult r = sdp.run(
      "start --acc=acme --user=alice --pass=Secret-One --reg_code RegSecret --pin=424242 "
      "--headless --reconn=9");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string request = sdp.requests(1);
  EXPECT_TRUE(has(request, "password=Secret-One")) << request;
  EXPECT_TRUE(has(request, "reg_code=RegSecret")) << request;
  EXPECT_TRUE(has(request, "mfa=424242")) << request;
  EXPECT_TRUE(has(request, "reconn=9")) << request;
  EXPECT_TRUE(has(r.output, "can be seen by other users")) << r.output;
  const std::string log = sdp.log();
  EXPECT_TRUE(has(log, "--password=**** ")) << log;
  EXPECT_TRUE(has(log, "--reg_code ****")) << log;
  EXPECT_TRUE(has(log, "--pin=****")) << log;
  for (const char* secret : {"Secret-One", "RegSecret", "424242"}) {
    EXPECT_FALSE(has(log, secret)) << secret;
    EXPECT_FALSE(has(r.output, secret)) << secret;
  }

  // A misspelt option is refused, and its value is not logged either.
  const SdpResult wrong = sdp.run("start --passwd=Secret-Two");
  EXPECT_EQ(wrong.status, 255);
  EXPECT_FALSE(has(sdp.log(), "Secret-Two"));
  EXPECT_TRUE(has(sdp.log(), "--passwd=****"));
  // An ambiguous prefix (--h: help, hh, headless) names no option, so the word after it may be
  // its value: masked, on any command.
  sdp.run("loglevel --h Secret-Three");
  EXPECT_FALSE(has(sdp.log(), "Secret-Three"));
  EXPECT_TRUE(has(sdp.log(), "--h ****"));
}

// A text must leave room for its terminator: one character less than its field is the longest.
TEST(SdpCli, TextsFitTheirFields) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected\n"));
  const SdpResult longest = sdp.run("start --account=a --user=" + std::string(63, 'u'));
  EXPECT_EQ(longest.status, 0) << longest.output;
  EXPECT_TRUE(has(sdp.requests(1), "user=" + std::string(63, 'u') + " ")) << sdp.requests(1);
  const SdpResult over = sdp.run("start --account=a --user=" + std::string(64, 'u'));
  EXPECT_NE(over.status, 0) << over.output;
  EXPECT_TRUE(has(over.output, "username exceeds 63 chars!")) << over.output;
  EXPECT_EQ(sdp.requests(), sdp.requests(1));
}

// Answers on standard input when it is not a terminal: one line per prompt.
TEST(SdpCli, AnswersOnStandardInput) {
  NEED_ROOT();
  struct Case {
    const char* args;
    const char* input;
    std::vector<const char*> shown;
    std::vector<const char*> sent;
    const char* secret;  // never in the log
  };
  const Case cases[] = {
      {"start --user=u --account=a --password",
       "piped secret\n",
       {"Please enter your VESK password: "},
       {"password=piped secret"},
       "piped secret"},
      // Empty lines are not answers; each answer lands in its own field.
      {"start --no-sso",
       "acme\n\nalice\nhunter2\n",
       {"Please enter Vesk Subdomain: ", "Please enter Vesk user: "},
       {"user=alice account=acme password=hunter2", "headless=1", "check_update=1"},
       "hunter2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    SdpHarness sdp;
    ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected\n"));
    const SdpResult r = sdp.run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* text : c.shown) EXPECT_TRUE(has(r.output, text)) << text << r.output;
    const std::string request = sdp.requests(1);
    for (const char* field : c.sent) EXPECT_TRUE(has(request, field)) << field << request;
    EXPECT_FALSE(has(sdp.log(), c.secret));
  }

  // An answer longer than its field is refused, not cut into a different one.
  SdpHarness again;
  ASSERT_TRUE(again.start_daemon(""));
  const SdpResult too_long = again.run("start", std::string(70, 'x') + "\n");
  EXPECT_EQ(too_long.status, 245);
  EXPECT_EQ(again.requests(), "");
}

TEST(SdpCli, ConnectDialogues) {
  NEED_ROOT();
  struct Case {
    const char* name;
    const char* args;
    const char* input;
    const char* script;
    int status;
    std::vector<const char*> shown;
    std::vector<const char*> requests;  // in order
  };
  const Case cases[] = {
      {"three relocations: two silent resends, then the text",
       "start --user=u --account=a",
       "",
       "expect\nreply 2 code=87\nexpect\nreply 2 code=87\nexpect\nreply 2 code=87\n",
       0,
       {"Connecting... (Please wait)"},
       {"id=3 ", "id=3 ", "id=3 "}},
      {"access denied",
       "start --user=u --account=a",
       "",
       "expect\nreply 2 code=84 payload=Access denied by policy\n",
       172,
       {"Access denied by policy"},
       {"id=3 "}},
      {"MFA code asked until valid, then the connect again",
       "start --user=u --account=a --reset-cred",
       "12345\n1234567\n123456\n",
       "expect\nreply 8\nexpect\nreply 2 code=0 payload=Connected\n",
       0,
       {"Enter the 6 digit code from your MFA authenticator: ",
        "Invalid code entered, please try again", "Connected"},
       {"reset_cred=1", "mfa=123456 reset_cred=0 check_update=0"}},
      {"SMS offered, sent and its code typed",
       "start --user=u --account=a",
       "y\n654321\n",
       "expect\nreply 13\nexpect\nreply 14\nexpect\nreply 2 code=0 payload=Connected\n",
       0,
       {"Would you like to get SMS code now? [y/N]", "Sending SMS...",
        "SMS was sent, please check your device"},
       {"id=3 ", "id=13 ", "mfa=654321"}},
      {"SMS refused",
       "start --user=u --account=a",
       "n\n",
       "expect\nreply 13\n",
       245,
       {"Disconnected"},
       {"id=3 ", "id=4 "}},
      {"update accepted: installing, so not connected",
       "start --user=u --account=a",
       "y\n",
       "expect\nreply 12\nexpect\nupdate 3 2.0.0 pkg\nstate STATE_DISCONNECTED\n",
       245,
       {"Would you like to update now? [y/N]", "update starting", "Installing new client"},
       {"id=3 ", "id=11 "}},
      {"update declined: the connect goes on",
       "start --user=u --account=a",
       "n\n",
       "expect\nreply 12\nexpect\nreply 2 code=0 payload=Connected\n",
       0,
       {"Ignoring update", "Connected"},
       {"id=3 ", "id=3 "}},
      {"a ready update keeps the tool waiting",
       "start --user=u --account=a",
       "",
       "expect\nupdate 2 2.0.0 pkg\nreply 2 code=0 payload=Connected\n",
       0,
       {"New client version is available [2.0.0]", "Connected"},
       {"id=3 "}},
      {"still connecting ends a start, not connected",
       "start --user=u --account=a",
       "",
       "expect\nreply 2 code=34 payload=Connecting\nstate STATE_CONNECTING\n",
       34,
       {"Connecting", "Not connected (the Vesk client is in STATE_CONNECTING)"},
       {"id=3 ", "id=2 code=0 fmt=1"}},
      {"device code on a headless machine, then the outcome",
       "start --user=u --account=a",
       "",
       "expect\nreply 0 code=79 payload=Open https://login.test/device and enter WXYZ\n"
       "reply 2 code=0 payload=Connected\n",
       0,
       {"Open https://login.test/device and enter WXYZ", "Connected"},
       {"id=3 "}},
      // Not connected, and the exit status says so.
      {"browser sign-in needed on a headless machine",
       "start --user=u --account=a",
       "",
       "expect\nreply 0 payload=https://login.test/sso\n",
       245,
       {"A browser is needed to continue with authentication process."},
       {"id=3 ", "id=4 "}},
      {"SSO not allowed: user and password asked on a headless machine",
       "start --account=a --no-sso --reg_code=R",
       "alice\nsecret\n",
       "expect\nreply 2 code=7\nexpect\nreply 2 code=0 payload=Connected\n",
       0,
       {"Please enter Vesk user: ", "Please enter your VESK password: ", "Connected"},
       {"id=3 ", "user=alice account=a password=secret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdpHarness sdp;
    ASSERT_TRUE(sdp.start_daemon(c.script));
    const SdpResult r = sdp.run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const char* text : c.shown) EXPECT_TRUE(has(r.output, text)) << text << "\n" << r.output;
    const std::string requests = sdp.requests(c.requests.size());
    size_t at = 0;
    for (const char* request : c.requests) {
      const size_t found = requests.find(request, at);
      ASSERT_NE(found, std::string::npos) << request << "\n" << requests;
      at = requests.find('\n', found);
    }
  }
}

// A start exits 0 only when the daemon, asked for its status document on the run's connection
// once the dialogue has ended, reports itself connected; the replies alone cannot tell.
TEST(SdpCli, StartExitsZeroOnlyWhenTheDaemonIsConnected) {
  NEED_ROOT();
  struct Case {
    const char* name;
    const char* input;
    const char* script;
    int status;
    std::vector<const char*> shown;
    bool asked;       // the daemon's state was asked for
    size_t requests;  // requests the stand-in records, the state's question or Disconnect last
  };
  const char* const not_connected = "Not connected (the Vesk client is in ";
  const Case cases[] = {
      {"connected", "", "expect\nreply 2 code=0 payload=Connected\n", 0, {"Connected"}, true, 2},
      {"already connected",
       "",
       "expect\nreply 2 code=0 payload=Client is already connected\n",
       0,
       {"Client is already connected"},
       true,
       2},
      {"connected through an office",
       "",
       "expect\nreply 2 code=0 payload=Office\nstate STATE_DISCONNECTED office\n",
       0,
       {"Office"},
       true,
       2},
      // Code 0, and not connected.
      {"another connect in progress",
       "",
       "expect\nreply 2 code=0 payload=A connection is already in progress\n"
       "state STATE_CONNECTING\n",
       245,
       {"A connection is already in progress", "in STATE_CONNECTING)"},
       true,
       2},
      {"another sign-in in progress",
       "",
       "expect\nreply 2 code=0 payload=Authentication is already in progress, please complete "
       "in your browser\nstate STATE_CONNECTED_UNAUTH\n",
       245,
       {"Authentication is already in progress", "in STATE_CONNECTED_UNAUTH)"},
       true,
       2},
      {"stored credentials of another user",
       "",
       "expect\nreply 2 code=0 payload=User/account doesn't match previous credentials\n"
       "state STATE_DISCONNECTED\n",
       245,
       {"User/account doesn't match previous credentials", not_connected},
       true,
       2},
      {"a state that is never reported",
       "",
       "expect\nreply 2 code=0 payload=Connected\nstate close\n",
       245,
       {"Not connected: the Vesk client daemon did not report its state"},
       true,
       2},
      // Only the answer to the run's own question counts: not another caller's, nor the
      // daemon's own messages.
      {"the answer to the question alone",
       "",
       "expect\nreply 2 code=0 payload=Connected\nexpect\n"
       "reply 2 rid=other payload={\"state\":\"STATE_AUTHENTICATED\"}\n"
       "reply 2 rid=none payload={\"state\":\"STATE_AUTHENTICATED\"}\n"
       "reply 2 payload={\"type\":\"status\",\"code\":0,\"state\":\"STATE_CONNECTING\"}\n",
       245,
       {"in STATE_CONNECTING)"},
       true,
       2},
      // A sign-in refused: the number of the error it ended with.
      {"wrong password",
       "",
       "expect\nreply 2 code=13 payload=Wrong user name or password\nstate STATE_DISCONNECTED\n",
       13,
       {"Wrong user name or password", not_connected},
       true,
       2},
      {"both PoPs unreachable",
       "",
       "expect\nreply 2 code=105 payload=Connection error 2. Try to connect again.\n"
       "state STATE_DISCONNECTED\n",
       105,
       {"Connection error 2. Try to connect again."},
       true,
       2},
      // Given up by the run itself: it sent Disconnect and needs no answer.
      {"MFA code unreadable", "", "expect\nreply 8\n", 245, {"Failed to read MFA Code"}, false, 2},
      {"SMS not asked for", "", "expect\nreply 13\n", 245, {"Disconnected"}, false, 2},
      {"SMS code unreadable",
       "y\n",
       "expect\nreply 13\nexpect\nreply 14\n",
       245,
       {"Disconnected: Failed to read MFA Code"},
       false,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdpHarness sdp;
    ASSERT_TRUE(sdp.start_daemon(c.script));
    const SdpResult r = sdp.run("start --user=u --account=a", c.input);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const char* text : c.shown) EXPECT_TRUE(has(r.output, text)) << text << "\n" << r.output;
    const std::string requests = sdp.requests(c.requests);
    EXPECT_EQ(has(requests, "id=2 code=0 fmt=1 payload=- peer=0 rid=set"), c.asked) << requests;
    if (!c.asked) {
      EXPECT_TRUE(has(requests, "id=4 ")) << requests;
    }
  }
}

TEST(SdpCli, ImportCertificateAndSupportBundle) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon(
      "expect\nreply 2 code=0 payload=Certificate imported\nexpect\nreply 2 code=0 "
      "payload=Uploaded\n"));
  write_file(sdp.work() + "/device.p12", "not really a certificate");
  SdpResult r = sdp.run("import-cert device.p12", "p12 pass\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Please enter the certificate passphrase: ")) << r.output;
  EXPECT_TRUE(has(r.output, "Certificate imported")) << r.output;
  EXPECT_TRUE(has(sdp.requests(1),
                  "id=9 code=-1 fmt=0 payload=- user=- account=- password=- reg_code=- mfa=- "))
      << sdp.requests();
  EXPECT_TRUE(has(sdp.requests(1), "cert=" + sdp.work() + "/device.p12 certpass=p12 pass"))
      << sdp.requests();
  // The certificate is read as the user whose folder the request proves.
  EXPECT_TRUE(has(sdp.requests(1), "working=" + sdp.home() + "/.vesk cred=- peer=0 rid=set"))
      << sdp.requests();
  EXPECT_FALSE(has(sdp.log(), "p12 pass"));

  // Declined: the bundle stays for the user to send; it holds the client's log.
  r = sdp.run("support", "n\n");
  EXPECT_EQ(r.status, 0) << r.output;
  const size_t at = r.output.find("Please send: [");
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string bundle = r.output.substr(at + 14, r.output.find(']', at) - at - 14);
  std::string listing;
  EXPECT_EQ(run_command("tar -tf " + bundle, &listing), 0) << bundle;
  EXPECT_TRUE(has(listing, "/vesk-sdp.log")) << listing;

  // Accepted: the daemon is asked to upload it.
  r = sdp.run("support", "y\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Uploading... (please wait)")) << r.output;
  EXPECT_TRUE(has(r.output, "Uploaded")) << r.output;
  const std::string requests = sdp.requests(2);
  EXPECT_TRUE(has(requests, "id=5 code=0 fmt=0 payload=" + sdp.home() + "/.vesk/support/"))
      << requests;
  EXPECT_TRUE(has(requests, ".tar peer=0 rid=set")) << requests;
  // Runs as root are warned about, and still carried out.
  EXPECT_TRUE(has(r.output, "vesk-sdp should not be run as root or with sudo")) << r.output;

  // No bundle can be made where the folder for it is a file: nothing to upload or send.
  ASSERT_EQ(run_command("rm -rf " + sdp.home() + "/.vesk/support && touch " + sdp.home() +
                        "/.vesk/support"),
            0);
  r = sdp.run("support", "y\n");
  EXPECT_EQ(r.status, 249) << r.output;
  EXPECT_TRUE(has(r.output, "Failed to prepare support file, please contact your administrator"))
      << r.output;
  EXPECT_EQ(sdp.requests(), requests);
}

TEST(SdpCli, BrowserOpensTheSignInLinkAsTheRealUser) {
  NEED_ROOT();
  SdpHarness sdp;
  const std::string record = sdp.file("xdg-open.args");
  const std::string stub = sdp.file("xdg-open");
  write_file(stub, "#!/bin/sh\necho \"$0|$1|$#|$(readlink /proc/self/fd/2)\" > " + record + "\n");
  ::chmod(stub.c_str(), 0755);
  ASSERT_TRUE(
      sdp.start_daemon("expect\nreply 0 payload=https://login.test/sso?state=1\n"
                       "reply 0 payload=file:///etc/passwd\nreply 2 code=0 payload=Connected\n"));
  const SdpResult r = sdp.run("start --user=u --account=a", "", "DISPLAY=:9 SDP_XDG_STUB=" + stub);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Authentication is now in progress on your browser")) << r.output;
  EXPECT_TRUE(has(r.output, "Not opening a sign-in link that is not an https URL")) << r.output;
  ASSERT_TRUE(eventually([&] { return has(read_file(record), "\n"); }));
  EXPECT_EQ(read_file(record), "/usr/bin/xdg-open|https://login.test/sso?state=1|1|/dev/null\n");
  EXPECT_TRUE(has(sdp.requests(1), "headless=0"));
}

// A display, even one named by an empty value, means the browser can be used; a remote shell
// without one cannot.
TEST(SdpCli, HeadlessDetection) {
  NEED_ROOT();
  struct Case {
    const char* env;
    const char* args;
    const char* sent;
  };
  const Case cases[] = {
      {"", "", "headless=1"},
      {"SSH_CONNECTION='192.0.2.1 22 192.0.2.2 22'", "", "headless=1"},
      {"DISPLAY=", "", "headless=0"},
      {"DISPLAY=:0", "", "headless=0"},
      {"WAYLAND_DISPLAY=wayland-0", "", "headless=0"},
      {"DISPLAY=:0", "--headless", "headless=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.args);
    SdpHarness sdp;
    ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected\n"));
    const SdpResult r = sdp.run(std::string("start --user=u --account=a ") + c.args, "", c.env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(sdp.requests(1), c.sent)) << sdp.requests();
  }
}

TEST(SdpCli, ProfilesSaveShowAndLoad) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected\n"));
  SdpResult r = sdp.run(
      "start --user=alice --account=acme --address=pop.test --port=1337 "
      "--route=10.1.0.0/16x --reconn=7 --save --version");
  // The version option ends the pass before anything is saved.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(::access((sdp.work() + "/default.cfg").c_str(), F_OK), 0);

  r = sdp.run(
      "start --user=alice --account=acme --address=pop.test --port=1337 "
      "--route=10.1.0.0/16x --reconn=7 --save --use-systemd-resolv --append=tail");
  EXPECT_EQ(r.status, 253) << r.output;  // refused after the save was made
  const std::string profile = sdp.work() + "/default.cfg";
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = read_file(profile);
  // Twenty records: tags in save order, the stored-credential pair last and empty.
  std::vector<int> tags;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    const auto b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    tags.push_back((b[0] | b[1] << 8) >> 1);
    at += 4 + (b[2] | b[3] << 8);
  }
  EXPECT_EQ(tags, (std::vector<int>{1,  2,  3,  4,  6,  17, 7,  8,  9,  10,
                                    11, 12, 13, 14, 15, 16, 20, 21, 18, 19}));
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x24\x00\x00\x00\x26\x00\x00\x00", 8));
  EXPECT_TRUE(has(bytes, std::string("\x19\x00\x04\x00\x0a\x01\x00\x00", 8)));  // route bytes

  r = sdp.run("start --show");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "address              = [pop.test]")) << r.output;
  EXPECT_TRUE(has(r.output, "tunnel route         = [10.1.0.0/16]")) << r.output;

  // Given options win; everything else comes from the profile.
  r = sdp.run("start --load --user=bob --tcp=2 --use-systemd-resolv=0");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string request = sdp.requests(1);
  EXPECT_TRUE(has(request, "user=bob account=acme")) << request;
  EXPECT_TRUE(has(request, "server=pop.test port=1337 reconn=7 tcp=2")) << request;

  // Profiles that are cut or oversized are refused.
  for (const std::string& bad :
       {std::string("\x06\x00\x03", 3), std::string("\x06\x00\x01\x08", 4) + std::string(2049, 'a'),
        std::string("\x05\x00\x09\x00", 4) + std::string(9, '\x01')}) {
    write_file(sdp.work() + "/bad.cfg", bad);
    EXPECT_EQ(sdp.run("start --show=bad.cfg").status, 254);
  }
}

TEST(SdpCli, StartHelpScreens) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon(""));
  SdpResult r = sdp.run("start --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.output,
                  " start [Arguments]\n\n  Connect arguments:\n  --user                 "
                  "user name           \n"))
      << r.output;
  EXPECT_EQ(count_of(r.output, "\n  --"), 23u) << r.output;
  r = sdp.run("start --hh");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_of(r.output, "\n  --"), 31u) << r.output;
  EXPECT_TRUE(has(r.output, "  --save[=file]          save configuration to file (default.cfg)"));
}

// Typed into a real terminal: the password is not echoed, and echo is back afterwards.
TEST(SdpCliTerminal, PasswordPromptKeepsEchoOff) {
  NEED_ROOT();
  // Asked for missing credentials on a headless machine, and asked for by the bare option.
  for (const char* args : {"start --headless --no-sso --account=acme --user=alice",
                           "start --account=acme --user=alice --password"}) {
    SCOPED_TRACE(args);
    SdpHarness sdp;
    ASSERT_TRUE(sdp.start_daemon("expect\nreply 2 code=0 payload=Connected\n"));
    TmuxPane pane;
    ASSERT_TRUE(pane.start(sdp.command(args)));
    ASSERT_TRUE(pane.wait_for("Please enter your VESK password: ")) << pane.screen();
    pane.type("hunter2");
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_FALSE(has(screen, "hunter2")) << screen;
    EXPECT_TRUE(has(screen, "Connected")) << screen;
    EXPECT_TRUE(pane.wait_for(" echo ")) << pane.screen();
    EXPECT_TRUE(has(sdp.requests(1), "password=hunter2"));
  }
}

TEST(SdpCliTerminal, CtrlCDuringAConnectDisconnects) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 7 payload=looking for a PoP\n"));
  TmuxPane pane;
  ASSERT_TRUE(pane.start(sdp.command("start --user=u --account=a --password=Visible-Secret")));
  ASSERT_TRUE(pane.wait_for("Connecting... (Please wait)")) << pane.screen();
  ASSERT_FALSE(sdp.requests(1).empty());
  // The password no longer stands in the program's argument list.
  const std::string cmdline = read_file("/proc/" + pane.program_pid() + "/cmdline");
  EXPECT_TRUE(has(cmdline, "--password=")) << cmdline;
  EXPECT_FALSE(has(cmdline, "Visible-Secret")) << cmdline;
  const auto begin = steady_clock::now();
  pane.keys("C-c");
  // Broken off: the shell's status of a run that SIGINT ended.
  ASSERT_TRUE(pane.wait_for("EXIT=130")) << pane.screen();
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5));
  const std::string screen = pane.screen();
  EXPECT_TRUE(has(screen, "caught signal 2")) << screen;
  EXPECT_TRUE(has(screen, "Disconnecting...")) << screen;
  const std::string requests = sdp.requests(2);
  EXPECT_TRUE(has(requests, "id=3 ")) << requests;
  EXPECT_TRUE(has(requests.substr(requests.find('\n') + 1), "id=4 ")) << requests;
}

TEST(SdpCliTerminal, MfaPromptInATerminal) {
  NEED_ROOT();
  SdpHarness sdp;
  ASSERT_TRUE(sdp.start_daemon("expect\nreply 8\nexpect\nreply 2 code=0 payload=Connected\n"));
  TmuxPane pane;
  ASSERT_TRUE(pane.start(sdp.command("start --user=u --account=a")));
  ASSERT_TRUE(pane.wait_for("Enter the 6 digit code from your MFA authenticator: "))
      << pane.screen();
  pane.type("12a456");
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("Invalid code entered, please try again")) << pane.screen();
  pane.type("987654");
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
  EXPECT_TRUE(has(sdp.requests(2), "mfa=987654"));
}

// The small parsers of the start options and profiles.
TEST(SdpFields, PortRouteAndCodeTexts) {
  uint16_t port = 7;
  EXPECT_TRUE(parse_port("", &port));
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(parse_port("65535", &port));
  EXPECT_EQ(port, 65535);
  for (const char* bad : {"65536", "123456", "12a", "-1", " 1"}) {
    port = 9;
    EXPECT_FALSE(parse_port(bad, &port)) << bad;
    EXPECT_EQ(port, 9);
  }
  uint32_t address = 0;
  int32_t prefix = -1;
  EXPECT_TRUE(parse_ipv4_cidr("10.1.0.0/16x", &address, &prefix));
  EXPECT_EQ(prefix, 16);
  EXPECT_EQ(address, htonl(0x0a010000));
  EXPECT_TRUE(parse_ipv4_cidr("192.0.2.1", &address, &prefix));
  EXPECT_EQ(prefix, 32);
  for (const char* bad :
       {"10.1.0.0/33", "10.1.0.0/", "10.1.0/8", "1.2.3.4/-1", "x/8", "1234567890123456789012/8"}) {
    EXPECT_FALSE(parse_ipv4_cidr(bad, &address, &prefix)) << bad;
  }
  uint32_t code = 0;
  EXPECT_TRUE(parse_six_digit_code("012345\n", &code));
  EXPECT_EQ(code, 12345u);
  EXPECT_FALSE(parse_six_digit_code("12345", nullptr));
  EXPECT_FALSE(parse_six_digit_code("12a456", nullptr));
}

}  // namespace
}  // namespace vesk::test
