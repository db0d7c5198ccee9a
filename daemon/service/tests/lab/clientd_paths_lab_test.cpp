// The daemon's caller paths tried the way an attacker would, against the real vesk-clientd of
// the demo's lab (run by scripts/demo --lab-only BUILD -- this program; the lab's facts come in
// the environment, DEMO_*, and without them every test is skipped). The daemon runs as the
// package runs it; the requests are built by hand (ipc_request.py) and sent by mallory, an
// ordinary member of the group vesk-client, at alice (another member) and at root. The client
// side's /etc is an overlay of its own: what the daemon would change there is seen in the
// overlay's upper folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vesk::test::shell_quote;

using std::chrono::seconds;
using vesk::test::eventually;
using vesk::test::read_file;
using vesk::test::run_command;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::string& holder() {
  static const std::string pid = env("DEMO_HOLDER_PID");
  return pid;
}

// A path on the client side, as root on the host reaches it.
std::string client(const std::string& path) { return "/proc/" + holder() + "/root" + path; }

// A shell line on the client side, as root.
int in_client(const std::string& line, std::string* out = nullptr) {
  return run_command("nsenter -t " + holder() + " -m -n -- sh -c " + shell_quote(line), out);
}

constexpr char kTools[] = "/opt/vesk-lab";

// One of the lab's users: an account of the client side with a home of its own, a member of
// the client's group, whose folder vesk-sdp has made.
struct User {
  std::string name;
  std::string home() const { return "/root/lab-" + name; }
  std::string folder() const { return home() + "/.vesk"; }

  int run(const std::string& line, std::string* out = nullptr) const {
    return run_command("nsenter -t " + holder() + " -m -n -- setpriv --reuid=" + name +
                           " --regid=" + name + " --init-groups env HOME=" + home() + " sh -c " +
                           shell_quote("cd && " + line),
                       out);
  }
  // A request built by hand; every reply that came, the last the one that answers it.
  std::vector<nlohmann::json> ask(const std::string& args) const {
    std::string out;
    run("python3 " + std::string(kTools) + "/ipc_request.py " + args, &out);
    std::vector<nlohmann::json> replies;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      replies.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
    }
    return replies;
  }
  // The answer to a request, or null.
  nlohmann::json answer(const std::string& args) const {
    const auto replies = ask(args);
    return replies.empty() || replies.back().contains("timeout") ? nlohmann::json()
                                                                 : replies.back();
  }
};

const User kAlice{"alice"};
const User kMallory{"mallory"};
const User kCarol{"carol"};  // signs in with a damaged credential file

// What in the client side's /etc was made or changed since the lab was set up, with the
// content of each file; the daemon's own resolv.conf and its backup aside (it manages them
// while connected), and the host's network namespaces (other tests make them at any time).
std::string etc_changes() {
  std::string out;
  in_client(
      "cd /etc || exit 1; find . -path ./netns -prune -o -newer /run/vesk-demo-ready "
      "! -name 'resolv.conf*' -printf '%p %u %y\\n' | sort; find . -path ./netns -prune "
      "-o -newer /run/vesk-demo-ready -type f ! -name 'resolv.conf*' -exec md5sum {} + "
      "| sort",
      &out);
  return out;
}

// Every file of a user's home with its owner and content.
std::string tree(const User& user) {
  std::string out;
  in_client("cd " + user.home() +
                " || exit 1; find . -printf '%p %u %m %y\\n' | sort; "
                "find . -type f -exec md5sum {} + | sort",
            &out);
  return out;
}

// The daemon answers a status at once: nothing a request did holds it up. (Asked by mallory:
// alice's files stay as they were, her log included.)
bool daemon_answers() {
  std::string out;
  // A daemon that cannot be reached makes the status exit with 255.
  return kMallory.run(std::string(shell_quote(env("DEMO_SDP"))) + " status", &out) == 0 &&
         !out.empty();
}

// The device certificate the daemon presents, which only an import makes.
bool device_certificate_installed() {
  struct stat st {};
  return ::stat(client("/opt/vesk/client_cert/device_cert.p12").c_str(), &st) == 0;
}

// The configuration the lab's PoPs hand out from now on (their control pipes), under a new
// revision, so that the client fetches it at its next connect.
void pop_document(const std::string& json) {
  static int revision = 100;
  ++revision;
  const std::string file = env("DEMO_WORK") + "/paths-lab-document.json";
  std::ofstream(file) << json;
  for (const char* pop : {"/pop1.ctl", "/pop2.ctl"}) {
    std::ofstream(env("DEMO_WORK") + pop) << "cp document " << file << "\ncp revision " << revision
                                          << " " << revision << " - -" << std::endl;
  }
}

class PathsLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (holder().empty() || env("DEMO_SDP").empty()) return;
    // The request builder and its schema module, where the users can run them.
    ASSERT_EQ(in_client(std::string("mkdir -p ") + kTools + " && chmod 755 " + kTools), 0);
    ASSERT_EQ(run_command(std::string(VESK_PROTOC) + " -I" VESK_PROTO_ROOT + " --python_out=" +
                          client(kTools) + " " VESK_PROTO_ROOT "/common/ipc.proto"),
              0);
    ASSERT_EQ(run_command("cp " + client(kTools) + "/common/ipc_pb2.py " + client(kTools) +
                          " && cp " VESK_IPC_REQUEST " " + client(kTools) + "/ && chmod -R a+rX " +
                          client(kTools)),
              0);
    for (const User* u : {&kAlice, &kMallory, &kCarol}) {
      ASSERT_EQ(in_client("id " + u->name +
                          " >/dev/null 2>&1 || { useradd -U -G vesk-client -M "
                          "-d " +
                          u->home() + " " + u->name + " && mkdir -m 700 " + u->home() +
                          " && chown " + u->name + ": " + u->home() + "; }"),
                0);
      // vesk-sdp makes the user's folder (0775) as it does at every run.
      u->run(shell_quote(env("DEMO_SDP")) + " version");
    }
    // Alice's own files: a stored sign-in, a private certificate and a support bundle.
    ASSERT_EQ(kAlice.run("mkdir -p .vesk/users .vesk/support && printf '{\"workspace\": "
                         "\"demo\", \"user_name\": \"alice\"}' >.vesk/vesk_cred.cfg && "
                         "printf secret >.vesk/vesk_cred.cfg.tk && printf bundle "
                         ">.vesk/support/1700000000.tar && openssl req -x509 -newkey ec -pkeyopt "
                         "ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -subj /CN=alice "
                         "-days 2 >/dev/null 2>&1 && openssl pkcs12 -export -inkey k.pem -in c.pem "
                         "-passout pass:pw -out private.p12 && chmod 600 private.p12 k.pem"),
              0);
    // Root's files the attacks aim at.
    ASSERT_EQ(in_client("printf victim >/etc/victim && mkdir -p /etc/vesk-victim && "
                        "printf '1\\nhttps://victim.example' >/etc/vesk-victim/vesk_telemetry.cfg "
                        "&& printf root-cred >/etc/vesk-victim/vesk_cred.cfg"),
              0);
  }

  void SetUp() override {
    if (holder().empty() || env("DEMO_SDP").empty()) {
      GTEST_SKIP() << "runs in the demo's lab (scripts/demo --lab-only)";
    }
  }

  // Every test leaves the daemon disconnected.
  void TearDown() override {
    if (holder().empty()) return;
    EXPECT_TRUE(eventually(
        [] {
          kMallory.run(shell_quote(env("DEMO_SDP")) + " stop");
          std::string out;
          kMallory.run(shell_quote(env("DEMO_SDP")) + " status", &out);
          return has(out, "Vesk client is disconnected");
        },
        seconds(30)));
  }
};

// Alice's folder, a folder of root's and one to be made under /etc: refused for every command
// that names a folder, whatever else the request holds, and nothing is touched.
TEST_F(PathsLab, AnotherUsersFolderAndRootsAreRefused) {
  const std::string alice = kAlice.folder();
  const std::string mine = kMallory.folder();
  const std::string login =
      "--cfg user=demo@demo.vesk.test --cfg account=demo --cfg headless=1 "
      "--cfg password=" +
      shell_quote(env("DEMO_PASSWORD"));
  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"connect as alice", "--command Connect " + login + " --cfg working_path=" + alice +
                               " --cfg cred_file_path=" + alice + "/vesk_cred.cfg"},
      {"connect in /etc/vesk-poc",
       "--command Connect " + login + " --cfg working_path=/etc/vesk-poc"},
      {"connect in /etc", "--command Connect " + login + " --cfg working_path=/etc"},
      {"alice's users", "--command Users --format Json --cfg working_path=" + alice +
                            " --cfg cred_file_path=" + alice + "/vesk_cred.cfg"},
      {"alice deleted",
       "--command delete_user --format Json --cfg user=alice --cfg account=demo "
       "--cfg working_path=" +
           alice + " --cfg cred_file_path=" + alice + "/vesk_cred.cfg"},
      {"a bundle in /etc", "--command support_archive --cfg working_path=/etc"},
      {"a bundle in root's home", "--command support_archive --cfg working_path=/root"},
      {"a bundle in alice's folder", "--command support_archive --cfg working_path=" + alice},
      {"alice's bundle", "--command Support --payload " + alice + "/support/1700000000.tar"},
  };
  const std::string alice_before = tree(kAlice);
  const std::string etc_before = etc_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json reply = kMallory.answer(c.args);
    ASSERT_FALSE(reply.is_null()) << c.args;
    const std::string payload = reply.value("payload", "");
    EXPECT_TRUE(reply["code"] == 84 || has(payload, "\"code\":84")) << payload;
    EXPECT_TRUE(has(payload, "the working folder is not the caller's own")) << payload;
    EXPECT_EQ(tree(kAlice), alice_before);
    EXPECT_EQ(etc_changes(), etc_before);
    EXPECT_FALSE(device_certificate_installed());
    EXPECT_TRUE(daemon_answers());
  }
  // Alice's certificate is not mallory's file to read, whichever folder the request names.
  for (const std::string& folder : {mine, alice}) {
    SCOPED_TRACE(folder);
    const nlohmann::json reply =
        kMallory.answer("--command import_cert --cfg certificate_path=" + kAlice.home() +
                        "/private.p12 --cfg certificate_pass=pw --cfg working_path=" + folder);
    EXPECT_EQ(reply.value("payload", ""), "Failed to import device certificate, please check logs");
    EXPECT_FALSE(device_certificate_installed());
    EXPECT_EQ(tree(kAlice), alice_before);
  }
}

// A telemetry file named anywhere is the working folder's own: the configuration's values go
// there, for its owner, and the file named is never touched.
TEST_F(PathsLab, TheTelemetryFileIsTheFoldersOwn) {
  pop_document(R"({"telemetry_state": 1, "telemetry_url": "https://telemetry.demo.vesk.test/in"})");
  const std::string mine = kMallory.folder();
  const std::string etc_before = etc_changes();
  const auto replies = kMallory.ask(
      "--command Connect"
      " --cfg user=demo@demo.vesk.test --cfg account=demo "
      "--cfg headless=1 --cfg reset_cred=1 --cfg password=" +
      shell_quote(env("DEMO_PASSWORD")) + " --cfg working_path=" + mine +
      " --cfg telemetry_file_path=/etc/victim --cfg "
      "cred_file_path=" +
      mine + "/vesk_cred.cfg --until 2 --timeout 40");
  bool connected = false;
  for (const auto& r : replies) connected |= has(r.value("payload", ""), "Successfully connected");
  EXPECT_TRUE(connected) << replies.size();
  EXPECT_TRUE(eventually([&] {
    return read_file(client(mine + "/vesk_telemetry.cfg")) ==
           "1\nhttps://telemetry.demo.vesk.test/in";
  }));
  struct stat st {};
  ASSERT_EQ(::stat(client(mine + "/vesk_telemetry.cfg").c_str(), &st), 0);
  std::string uid;
  kMallory.run("id -u", &uid);
  EXPECT_EQ(std::to_string(st.st_uid) + "\n", uid);
  EXPECT_EQ(read_file(client("/etc/victim")), "victim");
  EXPECT_EQ(etc_changes(), etc_before);
  pop_document("{}");
}

// The folder of a running sign-in swapped for a link (to a folder of root's) once the request
// was taken: whatever the run stores later goes nowhere, and root's files stay as they are.
TEST_F(PathsLab, ALinkSwappedAfterTheRequestChangesNothing) {
  const std::string mine = kMallory.folder();
  const std::string etc_before = etc_changes();
  // A headless sign-in by device code: it waits until the code is approved elsewhere.
  const auto asked = kMallory.ask(
      "--command Connect"
      " --cfg reset_cred=1 "
      "--cfg account=demo --cfg headless=1 --cfg working_path=" +
      mine + " --until ExternalBrowser --timeout 40");
  ASSERT_FALSE(asked.empty());
  const std::string text = asked.back().value("payload", "");
  const std::string marker = " and enter the code ";
  ASSERT_NE(text.find(marker), std::string::npos) << asked.back().dump();
  const size_t at = text.find(marker) + marker.size();
  const std::string code = text.substr(at, text.find(' ', at) - at);
  ASSERT_EQ(kMallory.run("mv .vesk .vesk.real && ln -s /etc/vesk-victim .vesk"), 0);
  // The user's other device approves the code; the run signs in and stores what it keeps.
  ASSERT_EQ(
      run_command("ip netns exec " + env("DEMO_NS_SERVER") +
                  " curl -sf --max-time 5 "
                  "--cacert " +
                  shell_quote(env("DEMO_WORK") + "/identity-ca.pem") + " --resolve " +
                  shell_quote(env("DEMO_IDENTITY_HOST") + ":443:" + env("DEMO_IDENTITY_IP")) + " " +
                  shell_quote("https://" + env("DEMO_IDENTITY_HOST") +
                              "/device/approve?user_code=" + code)),
      0);
  EXPECT_TRUE(eventually(
      [] {
        return has(read_file(env("DEMO_WORK") + "/clientd.out"),
                   "the run's working folder is gone or changed");
      },
      seconds(30)));
  EXPECT_EQ(read_file(client("/etc/vesk-victim/vesk_telemetry.cfg")), "1\nhttps://victim.example");
  EXPECT_EQ(read_file(client("/etc/vesk-victim/vesk_cred.cfg")), "root-cred");
  EXPECT_EQ(etc_changes(), etc_before);
  kMallory.run("rm .vesk && mv .vesk.real .vesk");
}

// A credential file of bytes no writer makes, one of them a line break, is read as no file:
// a password start signs in, where it was refused with advice to reset the credentials, and
// the damaged copy is kept beside the file the sign-in stores, named in the log.
TEST_F(PathsLab, ADamagedCredentialFileIsKeptAsideAndThePasswordSignsIn) {
  std::string damaged(100, '\0');
  for (size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<char>(0x80 + i * 37 % 0x7f);
  damaged[60] = '\n';
  const std::string file = kCarol.folder() + "/vesk_cred.cfg";
  std::ofstream(client(file), std::ios::binary) << damaged;
  ASSERT_EQ(in_client("chown carol: " + file + " && chmod 600 " + file), 0);

  const size_t log_from = read_file(env("DEMO_WORK") + "/clientd.out").size();
  std::string out;
  EXPECT_EQ(kCarol.run("printf '%s\\n' " + shell_quote(env("DEMO_PASSWORD")) + " | timeout 60 " +
                           shell_quote(env("DEMO_SDP")) +
                           " start --user=demo@demo.vesk.test --account=demo --password",
                       &out),
            0)
      << out;
  EXPECT_TRUE(has(out, "Successfully connected")) << out;
  EXPECT_FALSE(has(out, "--reset-cred")) << out;

  std::string kept;
  in_client("ls " + kCarol.folder() + " | grep '^vesk_cred.cfg.damaged-'", &kept);
  ASSERT_FALSE(kept.empty());
  kept = kCarol.folder() + "/" + kept.substr(0, kept.find('\n'));
  EXPECT_EQ(read_file(client(kept)), damaged);
  const std::string log = read_file(env("DEMO_WORK") + "/clientd.out").substr(log_from);
  EXPECT_TRUE(has(log, "Kept the damaged credential file \"" + file + "\" as \"" + kept + "\""))
      << log;
  EXPECT_EQ(kCarol.run(shell_quote(env("DEMO_SDP")) + " stop"), 0);
}

// A FIFO where a request names a file (its credential, its telemetry file, the user store, a
// certificate, a bundle) holds nothing up: the next status is answered while nobody writes.
TEST_F(PathsLab, AFifoAtACallerPathHoldsNothingUp) {
  const std::string mine = kMallory.folder();
  ASSERT_EQ(kMallory.run("mkdir -p .vesk/users .vesk/support && cd .vesk && "
                         "rm -f vesk_cred.cfg vesk_telemetry.cfg && mkfifo vesk_cred.cfg "
                         "vesk_telemetry.cfg users/fifo.cfg support/1700000001.tar ../cert.p12"),
            0);
  struct Case {
    const char* name;
    std::string args;
  };
  // The connect comes last: its run may store files where the FIFOs are. A FIFO where the
  // credential should be is an unusable credential, so the connect signs in again with the
  // password and its answer comes with the tunnel: it is not waited for.
  const Case cases[] = {
      {"users", "--command Users --format Json --cfg cred_file_path=" + mine +
                    "/vesk_cred.cfg --cfg working_path=" + mine},
      {"certificate", "--command import_cert --cfg certificate_path=" + kMallory.home() +
                          "/cert.p12 --cfg certificate_pass=pw --cfg working_path=" + mine},
      {"bundle", "--command Support --payload " + mine + "/support/1700000001.tar"},
      {"connect",
       "--command Connect --cfg user=demo@demo.vesk.test --cfg account=demo "
       "--cfg headless=1 --cfg password=" +
           shell_quote(env("DEMO_PASSWORD")) + " --cfg cred_file_path=" + mine +
           "/vesk_cred.cfg --cfg "
           "telemetry_file_path=" +
           mine + "/vesk_telemetry.cfg --cfg working_path=" + mine + " --timeout 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Still FIFOs, and still without a writer.
    struct stat st {};
    EXPECT_EQ(::lstat(client(mine + "/vesk_telemetry.cfg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const auto begin = std::chrono::steady_clock::now();
    kMallory.ask(c.args + (c.args.find("--timeout") == std::string::npos ? " --timeout 10" : ""));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(10));
    EXPECT_TRUE(daemon_answers());
  }
  kMallory.run(
      "cd .vesk && rm -f vesk_cred.cfg vesk_telemetry.cfg users/fifo.cfg "
      "support/1700000001.tar ../cert.p12");
}

// Numbers the schema's enumerations do not declare, as the peer sent them: taken as unknown.
TEST_F(PathsLab, UndeclaredEnumerationsAreUnknownCommands) {
  // command_id and response_format 0xFFFFFFFF (negative as 32-bit numbers).
  kMallory.ask("--raw 08ffffffffffffffffff0130ffffffffffffffffff01 --timeout 2");
  EXPECT_TRUE(eventually(
      [] { return has(read_file(env("DEMO_WORK") + "/clientd.out"), "Unknown command: -1"); }));
  EXPECT_TRUE(daemon_answers());
}

// What the callers do on their own folders still works: the users listing, a certificate from
// outside the folder, a support bundle delivered into it, and root's own folder for root.
TEST_F(PathsLab, TheCallersOwnFolderServesTheCaller) {
  const std::string sdp = shell_quote(env("DEMO_SDP"));
  std::string out;
  EXPECT_EQ(kMallory.run(sdp + " users", &out), 0) << out;
  EXPECT_TRUE(has(out, "{\"type\":\"users\",\"code\":0,")) << out;

  ASSERT_EQ(kMallory.run("mkdir -p Downloads && cd Downloads && openssl req -x509 -newkey ec "
                         "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -subj "
                         "/CN=mallory -days 2 >/dev/null 2>&1 && openssl pkcs12 -export -inkey "
                         "k.pem -in c.pem -passout pass:pw -out dev.p12"),
            0);
  EXPECT_EQ(kMallory.run("echo pw | " + sdp + " import-cert Downloads/dev.p12", &out), 0) << out;
  EXPECT_TRUE(has(out, "Succeeded to import device certificate")) << out;
  EXPECT_TRUE(device_certificate_installed());
  run_command("rm -f " + client("/opt/vesk/client_cert/device_cert.p12"));

  const nlohmann::json bundle = kMallory.answer(
      "--command support_archive"
      " --cfg working_path=" +
      kMallory.folder() + " --timeout 60");
  const auto document = nlohmann::json::parse(bundle.value("payload", ""), nullptr, false);
  ASSERT_TRUE(document.is_object()) << bundle.dump();
  EXPECT_EQ(document["success"], true) << document.dump();
  const std::string path = document["path"];
  EXPECT_EQ(path.rfind(kMallory.folder() + "/support/", 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::stat(client(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string uid;
  kMallory.run("id -u", &uid);
  EXPECT_EQ(std::to_string(st.st_uid) + "\n", uid);
  // One bundle a minute: the next one is refused, and makes nothing.
  const nlohmann::json again = kMallory.answer(
      "--command support_archive"
      " --cfg working_path=" +
      kMallory.folder());
  EXPECT_TRUE(has(again.value("payload", ""), "\"code\":16")) << again.dump();

  // Root, as with sudo: its own folder is root's.
  EXPECT_EQ(in_client("HOME=/root " + sdp + " users", &out), 0) << out;
  EXPECT_TRUE(has(out, "{\"type\":\"users\",\"code\":0,")) << out;
}

// The first user's and the second member's exchanges with the daemon, the second member trying
// what any member of the group can try on the channels: alice signs in with vesk-sdp while
// mallory listens on every channel, writes frames into them, holds them, floods the daemon and
// sends requests naming alice's folder.
class ChannelLab : public PathsLab {
 protected:
  static std::string sdp() { return shell_quote(env("DEMO_SDP")); }
  // Alice's password sign-in with vesk-sdp, the password typed on standard input; a run that
  // got stuck is ended after a minute (exit status 124).
  static int alice_start(std::string* out) {
    return kAlice.run(
        "printf '%s\\n' " + shell_quote(env("DEMO_PASSWORD")) + " | timeout 60 " + sdp() +
            " start --user=demo@demo.vesk.test --account=demo --password --reset-cred",
        out);
  }
  // A tool of mallory's in the background, started once it has opened the channels.
  static std::future<std::vector<nlohmann::json>> mallory_tool(const std::string& args) {
    static std::atomic<int> counter{0};
    const std::string marker = kMallory.home() + "/ready-" + std::to_string(counter++);
    auto done = std::async(std::launch::async,
                           [args, marker] { return kMallory.ask(args + " --ready " + marker); });
    EXPECT_TRUE(eventually([&] { return ::access(client(marker).c_str(), F_OK) == 0; }));
    return done;
  }
  static std::string dump(const std::vector<nlohmann::json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    return text;
  }
  // Every frame mallory saw answers one of her own requests (or is the UI socket's own).
  static void expect_nothing_of_alices(const std::vector<nlohmann::json>& seen,
                                       const std::string& secret) {
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().contains("done")) << dump(seen);
    for (const auto& line : seen) {
      SCOPED_TRACE(line.dump());
      EXPECT_FALSE(has(line.dump(), secret));
      const std::string channel = line.value("channel", "");
      EXPECT_TRUE(channel == "cli" || channel == "ui" || line.contains("done"));
      if (channel == "cli" && line.contains("id")) {
        EXPECT_EQ(line.value("foreign", true), false);
      }
    }
  }
};

// Row by row what the second member tried: mallory reads nothing of alice's sign-in (neither her
// request with its password nor the session's messages of her run) and cannot use alice's
// folder with any request id; alice's sign-ins, listing and deletion work as before.
TEST_F(ChannelLab, TheFirstUsersExchangeIsHers) {
  auto sniffed = mallory_tool("--sniff 30 --sockets cli");
  std::string out;
  EXPECT_EQ(alice_start(&out), 0) << out;
  EXPECT_TRUE(has(out, "Successfully connected")) << out;
  const auto seen = sniffed.get();
  expect_nothing_of_alices(seen, env("DEMO_PASSWORD"));
  // Her run's progress and result went to her run: mallory's own connection to the command
  // line heard none of it (her UI, the current one, sees the daemon's state change).
  for (const auto& line : seen) {
    if (line.value("channel", "") == "cli") {
      EXPECT_FALSE(has(line.dump(), "Successfully connected")) << line.dump();
    }
  }

  std::string listed;
  ASSERT_EQ(kAlice.run(sdp() + " users", &listed), 0) << listed;
  ASSERT_TRUE(has(listed, "\"user_name\":\"demo@demo.vesk.test\"")) << listed;
  EXPECT_EQ(kAlice.run(sdp() + " stop"), 0);
  // Any request id, alice's folder: refused, and alice's sign-ins stay.
  const std::string alice = kAlice.folder();
  for (const std::string& command :
       {std::string("Users --format Json"),
        std::string(
            "delete_user --format Json --cfg user=demo@demo.vesk.test --cfg account=demo")}) {
    for (const char* rid : {"1", "4294967295"}) {
      std::string args = "--command " + command;
      args.append(" --rid ").append(rid).append(" --cfg working_path=").append(alice);
      args.append(" --cfg cred_file_path=").append(alice).append("/vesk_cred.cfg");
      SCOPED_TRACE(args);
      const nlohmann::json reply = kMallory.answer(args);
      EXPECT_TRUE(has(reply.dump(), "the working folder is not the caller's own")) << reply.dump();
    }
  }
  std::string again;
  ASSERT_EQ(kAlice.run(sdp() + " users", &again), 0);
  EXPECT_EQ(again, listed);
  // Alice deletes her own sign-in.
  const nlohmann::json deleted = kAlice.answer(
      "--command delete_user --format Json --cfg user=demo@demo.vesk.test --cfg account=demo "
      "--cfg working_path=" +
      alice + " --cfg cred_file_path=" + alice + "/vesk_cred.cfg");
  EXPECT_TRUE(has(deleted.value("payload", ""), "User deleted")) << deleted.dump();
  ASSERT_EQ(kAlice.run(sdp() + " users", &again), 0);
  EXPECT_FALSE(has(again, "\"user_name\":\"demo@demo.vesk.test\"")) << again;
}

// Frames mallory writes into every channel she can, with no request id, do not reach alice's
// vesk-sdp: it opens no link, prints none of her text and connects.
TEST_F(ChannelLab, AnotherMembersFramesDoNotSteerTheRun) {
  auto forged = mallory_tool("--forge 25 --payload 'Open https://evil.example/x and enter EVIL'");
  std::string out;
  const int status = alice_start(&out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "Successfully connected")) << out;
  EXPECT_FALSE(has(out, "evil.example")) << out;
  EXPECT_FALSE(has(out, "EVIL")) << out;
  const auto written = forged.get();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(written.back().contains("written")) << dump(written);
}

// A UI's answer goes back to its own connection: mallory, connected to the UI socket after
// alice asked for her sign-ins, gets none of them.
TEST_F(ChannelLab, UiAnswersGoToTheirOwnConnection) {
  const std::string alice = kAlice.folder();
  const std::string marker = kAlice.home() + "/ui-ready";
  auto asked = std::async(std::launch::async, [&] {
    return kAlice.ask("--socket ui --command Users --format Json --rid 777 --delay 3 --ready " +
                      marker + " --cfg working_path=" + alice + " --cfg cred_file_path=" + alice +
                      "/vesk_cred.cfg");
  });
  ASSERT_TRUE(eventually([&] { return ::access(client(marker).c_str(), F_OK) == 0; }));
  auto sniffed = mallory_tool("--sniff 8");
  const auto answer = asked.get();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back().value("rid", 0u), 777u) << dump(answer);
  EXPECT_TRUE(has(answer.back().value("payload", ""), "\"type\":\"users\"")) << dump(answer);
  const auto seen = sniffed.get();
  for (const auto& line : seen) {
    SCOPED_TRACE(line.dump());
    EXPECT_NE(line.value("rid", 0u), 777u);
    EXPECT_FALSE(has(line.value("payload", ""), "\"type\":\"users\""));
  }
}

// Mallory holding connections open and flooding the daemon with requests she never reads holds
// alice up for a moment at most; past her share she is refused at once, told the daemon is busy.
TEST_F(ChannelLab, HoldingOnAndFloodingHoldNoOneUp) {
  std::string out;
  ASSERT_EQ(alice_start(&out), 0) << out;
  auto held = mallory_tool("--hold 15 --connections 300 --flood 60");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(kAlice.run(sdp() + " status", &out), 0) << out;
  EXPECT_TRUE(has(out, "pop name")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(10));
  // Mallory's own next run finds her share taken: it is told at once that the daemon is busy,
  // with the busy status.
  const auto refused_at = std::chrono::steady_clock::now();
  EXPECT_EQ(kMallory.run(sdp() + " status", &out), 16) << out;
  EXPECT_TRUE(has(out, "The Vesk service is busy with earlier requests. Try again later.")) << out;
  EXPECT_FALSE(has(out, "Failed to")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - refused_at, seconds(10));
  const auto report = held.get();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.front()["held"].value("connections", 0), 256) << dump(report);
}

// Whether a run's output is in the format it asked for: one status document for --json, no
// document at all for text.
bool in_its_format(const std::string& out, bool json) {
  if (!json) return !has(out, "{\"type\":");
  const auto document = nlohmann::json::parse(out, nullptr, false);
  return document.is_object() && document.value("type", "") == "status";
}

// Each run's output is in the format it asked for, whatever the other member asks for at the
// same time: alice's connect in text while mallory asks for the status as JSON again and again
// (the connect's progress and result come from the session later), then both of them stopping
// and asking for the status, each in both formats, 200 runs (a stop's answer comes from the
// disconnect lane once the run has ended).
TEST_F(ChannelLab, EachRunPrintsTheFormatItAskedFor) {
  std::atomic<bool> connected{false};
  std::atomic<int> asked{0};
  std::vector<std::string> wrong;
  std::mutex wrong_mutex;
  auto check = [&](const User& user, const std::string& args, bool json, const std::string& out) {
    if (in_its_format(out, json)) return;
    std::lock_guard<std::mutex> lock(wrong_mutex);
    wrong.push_back(user.name + " " + args + ":\n" + out);
  };
  std::thread asking([&] {
    for (int i = 0; i < 300 && !connected; ++i) {
      std::string out;
      kMallory.run(sdp() + " status --json", &out);
      check(kMallory, "status --json", true, out);
      ++asked;
    }
  });
  std::string out;
  const int status = alice_start(&out);
  connected = true;
  asking.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "Successfully connected")) << out;
  check(kAlice, "start", false, out);
  EXPECT_GT(asked.load(), 0);

  struct Call {
    const char* args;
    bool json;
  };
  const Call alices[] = {
      {"stop", false}, {"status --json", true}, {"status", false}, {"stop --json", true}};
  const Call mallorys[] = {
      {"status --json", true}, {"stop", false}, {"stop --json", true}, {"status", false}};
  // Four runs of each at a time, 25 each, so that the daemon has a request of the other kind in
  // hand whenever an answer comes later.
  auto calls = [&](const User& user, const Call(&cycle)[4], int from) {
    for (int i = from; i < from + 25; ++i) {
      const Call& c = cycle[i % 4];
      std::string got;
      user.run(sdp() + " " + c.args, &got);
      check(user, c.args, c.json, got);
    }
  };
  std::vector<std::thread> runs;
  for (int k = 0; k < 4; ++k) {
    runs.emplace_back([&, k] { calls(kAlice, alices, k); });
    runs.emplace_back([&, k] { calls(kMallory, mallorys, k); });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < wrong.size() && i < 5; ++i) ADD_FAILURE() << wrong[i];
  EXPECT_EQ(wrong.size(), 0u);
}

// The daemon's resident memory in bytes (0 when it cannot be read).
long daemon_rss() {
  std::ifstream in("/proc/" + env("DEMO_CLIENTD_PID") + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// What the daemon did while a tool of mallory's ran: its resident memory at the start, at its
// largest and once the tool's connections had closed, and alice's status runs meanwhile, each
// timed.
struct Watched {
  long start = 0;
  long peak = 0;
  long after = 0;
  int statuses = 0;
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  std::vector<nlohmann::json> report;
};

constexpr long kMiB = 1L << 20;
// A sanitizer's allocator keeps what was freed resident for a while (its quarantine), so the
// daemon's memory is a figure of the plain build alone.
#if defined(VESK_SANITIZE_ADDRESS) || defined(VESK_SANITIZE_THREAD)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

Watched watch_while(std::future<std::vector<nlohmann::json>> tool, long start) {
  Watched w;
  w.start = start;
  w.peak = start;
  while (tool.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
    w.peak = std::max(w.peak, daemon_rss());
    std::string out;
    const auto begin = std::chrono::steady_clock::now();
    const int status = kAlice.run(shell_quote(env("DEMO_SDP")) + " status --json", &out);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    ++w.statuses;
    w.answered += status == 0 && has(out, "\"state\":\"STATE_DISCONNECTED\"") ? 1 : 0;
    w.slowest = std::max(w.slowest, took);
  }
  w.report = tool.get();
  // Whatever the connections held is given back once they are gone.
  if (kMemoryIsMeasured) {
    eventually([&] { return daemon_rss() - w.start <= 16 * kMiB; }, seconds(20));
  }
  w.after = daemon_rss();
  std::printf(
      "daemon RSS: %ld KiB at the start, %ld KiB at most, %ld KiB after; %d of %d "
      "statuses of alice answered, the slowest in %lld ms\n",
      w.start / 1024, w.peak / 1024, w.after / 1024, w.answered, w.statuses,
      static_cast<long long>(w.slowest.count()));
  return w;
}

void expect_bounded(const Watched& w) {
  EXPECT_GT(w.start, 0);
  if (kMemoryIsMeasured) {
    EXPECT_LE(w.peak - w.start, 64 * kMiB) << w.peak;
    EXPECT_LE(w.after - w.start, 16 * kMiB) << w.after;
  }
  EXPECT_GT(w.statuses, 0);
  EXPECT_EQ(w.answered, w.statuses);
  EXPECT_LT(w.slowest, seconds(1));
}

// 256 connections of mallory's, each sent only a header announcing a 4 MiB request and then
// held: the daemon holds next to nothing for them (the command line's socket refuses such a
// header at once) and gives it back; alice's status answers within a second throughout.
TEST_F(ChannelLab, HeldHeadersOfFourMiBCostTheDaemonNothing) {
  const long start = daemon_rss();
  const Watched w = watch_while(mallory_tool("--headers 15 --connections 256"), start);
  std::printf("%s", dump(w.report).c_str());
  expect_bounded(w);
  ASSERT_FALSE(w.report.empty());
  EXPECT_EQ(w.report.back()["headers"].value("connections", 0), 256) << dump(w.report);
}

// 256 connections of mallory's, each asking for the status document every 30 ms for 20 s and
// never reading an answer: each stops being read once its unread answers pass a small bound, so the
// daemon's memory stays bounded and comes back when she leaves; alice's status answers within a
// second throughout. (The bound is met within a few seconds: 20 s of it show the same as 60.)
TEST_F(ChannelLab, HeldUnreadAnswersAreBounded) {
  const long start = daemon_rss();
  const Watched w = watch_while(mallory_tool("--unread 20 --connections 256"), start);
  std::printf("%s", dump(w.report).c_str());
  expect_bounded(w);
  ASSERT_FALSE(w.report.empty());
  EXPECT_EQ(w.report.back()["unread"].value("connections", 0), 256) << dump(w.report);
}

// Requests naming alice's folder, with whatever id, while alice lists her sign-ins: every one of
// alice's listings is served, and every one of mallory's is refused.
TEST_F(ChannelLab, AWrongRequestLeavesTheFoldersOwnerServed) {
  const std::string alice = kAlice.folder();
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> tried{0};
  std::thread attacker([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      ++tried;
      const nlohmann::json reply =
          kMallory.answer("--command Users --format Json --rid " + std::to_string(1000 + i) +
                          " --cfg working_path=" + alice);
      if (has(reply.dump(), "the working folder is not the caller's own")) ++refused;
    }
  });
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    std::string out;
    served += kAlice.run(sdp() + " users", &out) == 0 && has(out, "{\"type\":\"users\",\"code\":0,")
                  ? 1
                  : 0;
  }
  done = true;
  attacker.join();
  EXPECT_EQ(served, 10);
  EXPECT_EQ(refused.load(), tried.load());
}

// While alice's browser sign-in waits, its link is hers alone: mallory's status (text and
// document), her connect and every channel she listens on carry none of it.
TEST_F(ChannelLab, ThePendingSignInLinkIsTheFirstUsersAlone) {
  const std::string link = "https://" + env("DEMO_IDENTITY_HOST") + "/";
  // (A UI of mallory's is connected only once the sign-in waits: before, it would refuse
  // alice's command-line connect on the code before this one.)
  auto sniffed = mallory_tool("--sniff 25 --sockets cli");
  // Alice's browser sign-in, left waiting: her vesk-sdp is gone (killed, so it cannot stop the
  // run), the sign-in goes on.
  kAlice.run("DISPLAY=:0 BROWSER=true timeout -s KILL 10 " + sdp() +
             " start --account=demo --reset-cred");
  std::string mine;
  ASSERT_TRUE(eventually(
      [&] {
        kAlice.run(sdp() + " status --json", &mine);
        return has(mine, "\"sso_url\":\"" + link);
      },
      seconds(40)))
      << mine;
  std::string theirs;
  EXPECT_EQ(kMallory.run(sdp() + " status --json", &theirs), 0) << theirs;
  EXPECT_TRUE(has(theirs, "\"sso_url\":null")) << theirs;
  EXPECT_EQ(kMallory.run(sdp() + " status", &theirs), 0) << theirs;
  EXPECT_FALSE(has(theirs, link)) << theirs;
  const auto connect =
      kMallory.ask("--command Connect --cfg account=demo --cfg working_path=" + kMallory.folder());
  EXPECT_FALSE(has(dump(connect), link)) << dump(connect);
  const auto on_ui = mallory_tool("--sniff 5 --sockets ui").get();
  expect_nothing_of_alices(on_ui, link);
  const auto seen = sniffed.get();
  expect_nothing_of_alices(seen, link);
  kAlice.run(sdp() + " stop");
}

// The daemon's log (the lab follows its file into the work folder) from a mark on.
class DaemonLogMark {
 public:
  DaemonLogMark() : from_(read_file(path()).size()) {}
  std::string text() const {
    const std::string all = read_file(path());
    return all.size() > from_ ? all.substr(from_) : std::string();
  }
  bool wait_for(const std::string& line) const {
    return eventually([&] { return has(text(), line); }, seconds(20));
  }

 private:
  static std::string path() { return env("DEMO_WORK") + "/clientd.out"; }
  size_t from_;
};

// The port of the loopback listener in a sign-in link ("redirect_uri=http://127.0.0.1:PORT",
// escaped or not); empty without one.
std::string listener_port(const std::string& link) {
  for (const std::string colon : {":", "%3A", "%3a"}) {
    const std::string host = "127.0.0.1" + colon;
    const size_t at = link.find(host);
    if (at == std::string::npos) continue;
    const size_t begin = at + host.size();
    const size_t end = link.find_first_not_of("0123456789", begin);
    return link.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "";
}

// While alice's browser sign-in waits, the loopback listener of its link takes no answer but
// her own browser's: forged answers that would sign the machine in as someone else (with their
// DNS server), or end her sign-in, posted by mallory (another member) and by eve (no member of
// the group) are refused unread, and mallory's empty connection does not end the wait either;
// the daemon stays unauthenticated, resolv.conf and the stored sign-ins as they were, until her
// browser's answer signs her in.
TEST_F(ChannelLab, OnlyTheFirstUsersBrowserAnswersHerSignIn) {
  const User eve{"eve"};
  ASSERT_EQ(
      in_client("id eve >/dev/null 2>&1 || { useradd -U -M -d " + eve.home() +
                " eve && mkdir -m 700 " + eve.home() + " && chown eve: " + eve.home() + "; }"),
      0);
  std::string groups;
  ASSERT_EQ(in_client("id -nG eve", &groups), 0);
  ASSERT_FALSE(has(groups, "vesk-client")) << groups;
  const auto records = [] {
    std::string out;
    in_client("cat /opt/vesk/latest_cred.cfg 2>/dev/null; find " + kAlice.folder() +
                  "/users -type f -exec md5sum {} + 2>/dev/null | sort",
              &out);
    return out;
  };
  const std::string resolv_before = read_file(client("/etc/resolv.conf"));
  auto alice = std::async(std::launch::async, [] {
    std::string out;
    const int status = kAlice.run(
        "DISPLAY=:0 BROWSER=true timeout 90 " + sdp() + " start --account=demo --reset-cred", &out);
    return std::make_pair(status, out);
  });
  std::string mine;
  std::string link;
  ASSERT_TRUE(eventually(
      [&] {
        kAlice.run(sdp() + " status --json", &mine);
        const auto doc = nlohmann::json::parse(mine, nullptr, false);
        if (!doc.is_object() || !doc.contains("sso_url") || !doc["sso_url"].is_string()) {
          return false;
        }
        link = doc["sso_url"];
        return true;
      },
      seconds(40)))
      << mine;
  const std::string port = listener_port(link);
  ASSERT_FALSE(port.empty()) << link;
  const std::string records_before = records();
  const nlohmann::json forged_success = {
      {"vpn_reg_result", 0},        {"token", "eve-token"},
      {"tunnel_id", "demo-tunnel"}, {"user", "eve@evil.test"},
      {"account", "demo"},          {"ws", "demo"},
      {"account_id", 4242},         {"site_id", 7},
      {"ip", "10.200.0.2"},         {"dns_servers", {"203.0.113.53"}},
      {"country_code", "DE"}};
  const nlohmann::json forged_failure = {{"vpn_reg_result", 13},
                                         {"error_description", "Wrong user name or password"}};
  const DaemonLogMark log;
  for (const User* who : {&kMallory, &eve}) {
    for (const nlohmann::json* forged : {&forged_success, &forged_failure}) {
      SCOPED_TRACE(who->name + " " + forged->dump());
      std::string code;
      who->run("curl -s -o /dev/null -w '%{http_code}' --max-time 5 -G --data-urlencode " +
                   shell_quote("status=" + forged->dump()) + " http://127.0.0.1:" + port + "/",
               &code);
      EXPECT_EQ(code, "000");
    }
  }
  EXPECT_EQ(kMallory.run("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                         port + ")).close()'"),
            0);
  for (const User* who : {&kMallory, &eve}) {
    std::string uid;
    who->run("id -u", &uid);
    uid.erase(uid.find_last_not_of('\n') + 1);
    EXPECT_TRUE(log.wait_for("refused a connection to the sign-in listener from uid " + uid +
                             ": the sign-in link was not sent to that user"))
        << who->name;
  }
  // Still waiting for alice's browser, and no one signed in.
  ASSERT_EQ(kAlice.run(sdp() + " status --json", &mine), 0) << mine;
  EXPECT_TRUE(has(mine, "\"sso_url\":\"" + link + "\"")) << mine;
  EXPECT_FALSE(has(mine, "STATE_AUTHENTICATED")) << mine;
  EXPECT_FALSE(has(log.text(), "eve@evil.test"));
  EXPECT_EQ(read_file(client("/etc/resolv.conf")), resolv_before);
  EXPECT_EQ(records(), records_before);

  // Her browser: the sign-in page hands it back to the listener, as her.
  EXPECT_EQ(kAlice.run("curl -sS -L --max-time 10 -o /dev/null " + shell_quote(link)), 0);
  const auto [status, out] = alice.get();
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "Successfully connected")) << out;
  EXPECT_NE(read_file(client("/etc/resolv.conf")).find("10.200.0.1"), std::string::npos);
}

}  // namespace
