// The command-line client against the daemon, both real programs, in the sandbox (private
// /var/run, /var/log, /opt/vesk and home) and a network namespace of their own: the one-reply
// actions in text and JSON with their exit statuses (a certificate that is not imported and a
// bundle that is not uploaded among them), and the client with no daemon to talk to.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test_support.h"
#include "token-crypt.h"
#include "vesk-cred.h"
#include "vesk-unique.h"

namespace {

using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::eventually;

constexpr char kHome[] = "/root/sdp-home";
constexpr char kCredPath[] = "/root/sdp-home/.vesk/vesk_cred.cfg";
constexpr char kDaemonLog[] = "/var/log/vesk-clientd.log";

struct SdpRun {
  int status = -1;
  std::string output;  // standard output and error
  std::chrono::steady_clock::duration took{};
};

// A run with one line of input (its answer to a prompt), or none.
SdpRun sdp(const std::string& args, const std::string& answer = "") {
  SdpRun r;
  const auto begin = std::chrono::steady_clock::now();
  const std::string piped = answer.empty() ? "" : "echo " + answer + " | ";
  r.status = vesk::test::run_command(piped + "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + kHome +
                                         " " + VESK_SDP_PATH + " " + args +
                                         (answer.empty() ? " </dev/null" : ""),
                                     &r.output);
  r.took = std::chrono::steady_clock::now() - begin;
  return r;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The answers to status without a daemon: at once, with the clear message.
void expect_no_daemon(const char* when) {
  SCOPED_TRACE(when);
  SdpRun r = sdp("status");
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_TRUE(has(r.output,
                  "Failed to communicate with daemon, please check if vesk-client daemon is "
                  "running"))
      << r.output;
  EXPECT_LT(r.took, std::chrono::seconds(5));
  r = sdp("status --json");
  EXPECT_EQ(r.status, 244) << r.output;
  EXPECT_TRUE(has(r.output, "{\"type\":\"status\",\"code\":12,")) << r.output;
}

TEST(ClientdWithSdp, OneReplyActionsAndNoDaemon) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/var/run");
    make_dirs("/var/log");
    make_dirs("/opt/vesk");
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the daemon reaches no outside network

    // A user signed in earlier, for the users listing.
    make_dirs(std::string(kHome) + "/.vesk", 0775);
    user_cred cred{};
    std::strcpy(cred.workspace, "acme");
    std::strcpy(cred.account_name, "acme");
    std::strcpy(cred.user_name, "bob");
    ASSERT_TRUE(vesk_cred_store_to_file(&cred, kCredPath));
    ASSERT_TRUE(vesk_encrypt_token("token-4411", kCredPath));

    expect_no_daemon("before the daemon starts");

    vesk::test::Child daemon;
    ASSERT_TRUE(daemon.start(std::string(VESK_CLIENTD_PATH) + " systemd", "/var/log/console"));
    ASSERT_TRUE(eventually([] { return sdp("version").status == 0; }, std::chrono::seconds(10)))
        << vesk::test::read_file(kDaemonLog);

    // A file of the user's that is no PKCS#12 file: nothing to import.
    vesk::test::write_file(std::string(kHome) + "/dev.p12", "not a certificate");

    struct Case {
      const char* args;
      int status;
      const char* shown;
      bool json;                // the answer alone, a JSON document on standard output
      const char* answer = "";  // to the run's prompt
    };
    const Case cases[] = {
        {"status", 0, "Vesk client is disconnected", false},
        {"status --json", 0, "\"state\":\"STATE_DISCONNECTED\"", true},
        {"version", 0, "Vesk Client: 6.0.1.9678", false},
        {"version --json", 0, "\"version\":\"6.0.1.9678\"", true},
        // Always a document; run as root (as here) a warning line comes before it.
        {"users", 0, "\"user_name\":\"bob\"", false},
        {"users --json", 0, "\"user_name\":\"bob\"", true},
        {"loglevel 2", 0, "Log level set to 2", false},
        {"loglevel 2 --json", 242, "{\"type\":\"status\",\"code\":14,", true},
        // Not done: the daemon's text on the terminal, its error as the exit status.
        {"import-cert /root/sdp-home/dev.p12", 45,
         "Failed to import device certificate, please check logs", false, "pw"},
        // No upload service can be reached from here.
        {"support", 20,
         "Can't upload logs. Send this file to your IT: /root/sdp-home/.vesk/support/", false, "y"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      const SdpRun r = sdp(c.args, c.answer);
      EXPECT_EQ(r.status, c.status) << r.output;
      EXPECT_TRUE(has(r.output, c.shown)) << r.output;
      EXPECT_LT(r.took, std::chrono::seconds(5));
      if (c.json) {
        vesk::cjson_ptr doc(cJSON_Parse(r.output.c_str()));
        EXPECT_TRUE(doc) << r.output;
      }
    }
    // The level reached the daemon itself.
    EXPECT_TRUE(has(vesk::test::read_file(kDaemonLog), "Log level set to 2"));

    daemon.stop();
    expect_no_daemon("after the daemon ended");
  });
}

// A connection to the command line's socket as root, or -1.
vesk::UniqueFd connect_cli() {
  vesk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/var/run/vesk-sdp-cli.sock");
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return vesk::UniqueFd();
  }
  return fd;
}

// Whether the daemon ends the connection within 5 s (its end, or a reset of unread bytes).
bool closed_by_daemon(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Past the user's share of the command line's connections a run is told the daemon is busy, in
// its words and with exit status 16, in text and in JSON; once the share is free again it is
// answered. A header announcing more than a request can hold is refused at once.
TEST(ClientdWithSdp, PastTheUsersShareARunIsToldTheDaemonIsBusy) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/var/run");
    make_dirs("/var/log");
    make_dirs("/opt/vesk");
    make_dirs(std::string(kHome) + "/.vesk", 0775);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    vesk::test::Child daemon;
    ASSERT_TRUE(daemon.start(std::string(VESK_CLIENTD_PATH) + " systemd", "/var/log/console"));
    ASSERT_TRUE(eventually([] { return sdp("version").status == 0; }, std::chrono::seconds(10)))
        << vesk::test::read_file(kDaemonLog);

    vesk::UniqueFd large = connect_cli();
    ASSERT_TRUE(large);
    const uint8_t header[4] = {0x00, 0x40, 0x00, 0x00};  // 4 MiB
    ASSERT_EQ(::send(large.get(), header, sizeof(header), MSG_NOSIGNAL), 4);
    EXPECT_TRUE(closed_by_daemon(large.get()));

    // Root's share, held open; the daemon takes connections in turn, so the run's comes after.
    std::vector<vesk::UniqueFd> held;
    for (int i = 0; i < 256; ++i) {
      held.push_back(connect_cli());
      ASSERT_TRUE(held.back());
    }
    SdpRun r = sdp("status");
    EXPECT_EQ(r.status, 16) << r.output;
    EXPECT_TRUE(has(r.output, "The Vesk service is busy with earlier requests. Try again later."))
        << r.output;
    EXPECT_FALSE(has(r.output, "Failed to")) << r.output;
    EXPECT_LT(r.took, std::chrono::seconds(5));
    r = sdp("status --json");
    EXPECT_EQ(r.status, 16) << r.output;
    EXPECT_TRUE(has(r.output,
                    "{\"type\":\"status\",\"code\":16,\"message\":\"The Vesk service is busy "
                    "with earlier requests. Try again later.\"}"))
        << r.output;

    held.clear();
    EXPECT_TRUE(eventually([] { return sdp("status").status == 0; }, std::chrono::seconds(10)));
    daemon.stop();
  });
}

}  // namespace
