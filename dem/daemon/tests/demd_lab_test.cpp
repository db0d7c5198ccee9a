// vesk-demd as a process in a lab namespace (`ip netns exec`, so with the namespace's own
// resolv.conf), with DemPeer in the client daemon's role and the in-tunnel API's stand-in
// (tests/https) at the address its built-in name resolves to: the configuration of 120 probes
// comes from there, as it does through the tunnel. A stop of monitoring while every kind of
// probe is under way, traceroute tries queued on the prober's worker thread among them, ends
// the module at once and never the daemon; SIGTERM ends the daemon within a second while the
// system's resolver waits for a name server that never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TunnelApi.h"
#include "dem_peer.h"
#include "dembus.pb.h"
#include "dns_responder.h"
#include "https_server.h"
#include "lab.h"
#include "scripted_dns_responder.h"
#include "test_support.h"

extern char** environ;

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesk::test::eventually;
using vesk::test::http_answer;
using vesk::test::read_file;

constexpr const char* kClient = "10.1.0.1";
constexpr const char* kPeer = "10.1.0.2";
// An address of the server's that drops everything sent to it: tries and attempts there wait
// out their time-outs.
constexpr const char* kSilent = "10.1.0.3";

std::uint32_t hostOrder(const char* dotted) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &address), 1) << dotted;
  return ntohl(address.s_addr);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

std::string message(dembus::Sdp2DemMsg::MsgType type) {
  dembus::Sdp2DemMsg envelope;
  envelope.set_type(type);
  return envelope.SerializeAsString();
}

// The update of a connected client whose gateway and PoP are the peer, traceroute on.
std::string connectedUpdate(bool connected) {
  dembus::Sdp2DemMsg envelope;
  envelope.set_type(dembus::Sdp2DemMsg::update);
  dembus::SdpUpdate& update = *envelope.mutable_sdp_update();
  update.set_tunnel_state(connected ? dembus::connected : dembus::disconnected);
  update.set_tunnel_interface_address(hostOrder(kClient));
  update.set_oot_adapter_address(hostOrder(kClient));
  update.set_oot_gw_address(hostOrder(kPeer));
  update.set_pop_address(hostOrder(kPeer));
  update.set_pop_id(1);
  update.set_configure_interval(10);
  update.mutable_enablers()->set_traceroute(true);
  return envelope.SerializeAsString();
}

// 24 destinations of each kind, every 5 s: ping, TCP connect and traceroute half to the peer
// and half to the silent address, HTTP to the peer's web server, DNS of a name dnsmasq knows.
std::string manyProbes() {
  std::string destinations;
  const auto add = [&](const std::string& fields) {
    if (!destinations.empty()) destinations += ",";
    destinations += R"({"transport": "internet", "interval_user": 5, )" + fields + "}";
  };
  for (int i = 0; i < 24; ++i) {
    const std::string host = i % 2 == 0 ? kPeer : kSilent;
    add(R"("host": ")" + host + R"(", "monitor_type": "icmp")");
    add(R"("host": ")" + host + R"(", "monitor_type": "tcp", "dst_port_ho": 443)");
    add(R"("host": ")" + host + R"(", "monitor_type": "traceroute")");
    add(R"("host": ")" + std::string(kPeer) + R"(", "monitor_type": "http")");
    add(R"("host": "peer.test", "monitor_type": "dns")");
  }
  return R"({"proto.SyntheticProbingConfig": {"enabled": true, "report_interval": 10,
      "destinations": [)" +
         destinations + "]}}";
}

// One vesk-demd with its socket directory, and the peer that plays the client daemon.
struct Demd {
  vesk::test::TempDir dir;
  pid_t pid = -1;
  std::unique_ptr<vesk::test::DemPeer> bus;

  std::string log() const { return read_file(dir.file("demd.log")); }
  // The module's log of one monitoring session (each init names a directory of its own).
  std::string moduleLog(int session) const {
    return read_file(dir.file("session" + std::to_string(session) + "/vesk_dem_svc.log"));
  }
  // False once the daemon has ended; what ended it is then in ended.
  bool alive() {
    if (pid > 0 && ::waitpid(pid, &ended, WNOHANG) == pid) pid = -1;
    return pid > 0;
  }
  std::string end() const {
    if (WIFSIGNALED(ended)) return "the daemon ended by signal " + std::to_string(WTERMSIG(ended));
    return "the daemon ended with status " + std::to_string(WEXITSTATUS(ended));
  }
  int ended = 0;
};

class DemdLab : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    const lab::Link link =
        lab.link(client, std::string(kClient) + "/24", server, std::string(kPeer) + "/24");
    ASSERT_TRUE(lab.ok());
    ASSERT_TRUE(server.address(link.b_if, std::string(kSilent) + "/24"));
    ASSERT_TRUE(server.drop("ip daddr " + std::string(kSilent)));
  }

  void TearDown() override {
    for (const auto& demd : daemons) {
      demd->bus.reset();
      if (demd->alive()) {
        ::kill(demd->pid, SIGKILL);
        ::waitpid(demd->pid, nullptr, 0);
      }
    }
  }

  // The API's stand-in on the peer, serving the office information, the configuration and the
  // uploads; and a web server there for the HTTP probes.
  void serveApi(const std::string& configuration) {
    const TunnelApiHost& host = tunnelApiHost();
    vesk::test::HttpsServerOptions options;
    options.names = {host.host};
    options.address = "0.0.0.0";
    options.port = host.port.value_or(443);
    options.netns = server.netns();
    api = std::make_unique<vesk::test::HttpsServer>(options);
    ASSERT_TRUE(api->start());
    api->route("/office_info", http_answer(200, R"({"acc": 7, "revision_dem": "1",
        "gw_ip": "10.1.0.2", "enable_dem_in_office_mode": false, "user_id": "42",
        "site_id": "9"})"));
    api->route("/dem_configuration.json", http_answer(200, configuration));
    api->route("/client_upload", http_answer(200));
    web = std::make_unique<vesk::test::HttpsServer>(
        vesk::test::HttpsServerOptions{false, {"localhost"}, "0.0.0.0", 80, server.netns()});
    ASSERT_TRUE(web->start());
    web->route("/", http_answer(200, "up"));
  }

  // vesk-demd in the client namespace, its bus in a directory of its own, and the peer
  // connected to it.
  void startDemd(Demd& demd) {
    const std::string socketDir = "VESK_IPC_SOCKET_DIR=" + demd.dir.path();
    const std::string trust = "SSL_CERT_FILE=" + (api ? api->ca_file() : std::string());
    // A thread-sanitizer build would sleep a second at exit, which the exit's time must not hold.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string sanitizer =
        "TSAN_OPTIONS=" + std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0";
    std::vector<std::string> words{
        "/usr/sbin/ip", "netns",   "exec",       client.netns(),           "env", socketDir, trust,
        sanitizer,      VESK_DEMD, "--log-file", demd.dir.file("demd.log")};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t output;
    ASSERT_EQ(::posix_spawn_file_actions_init(&output), 0);
    ::posix_spawn_file_actions_addopen(&output, STDOUT_FILENO, demd.dir.file("demd.out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&output, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&demd.pid, argv[0], &output, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&output);
    ASSERT_EQ(spawned, 0);
    demd.bus =
        std::make_unique<vesk::test::DemPeer>(demd.dir.path(), vesk::test::DemPeer::Side::Client);
    ASSERT_TRUE(demd.bus->connect_within(10s)) << demd.log();
  }

  // What the client daemon sends when the tunnel comes up: the module made for a session whose
  // log goes to a directory of its own, probing on, started, connected.
  static void beginSession(Demd& demd, int session) {
    const std::string logs = demd.dir.file("session" + std::to_string(session));
    ASSERT_TRUE(std::filesystem::create_directory(logs));
    dembus::Sdp2DemMsg init;
    init.set_type(dembus::Sdp2DemMsg::init);
    init.mutable_dem_init()->set_device_id(42);
    init.mutable_dem_init()->set_log_directory(logs);
    init.mutable_dem_init()->set_version("6.0.1");
    dembus::Sdp2DemMsg spm;
    spm.set_type(dembus::Sdp2DemMsg::spmEnabled);
    spm.mutable_spm_enabled()->set_enabled(true);
    ASSERT_TRUE(demd.bus->send(init.SerializeAsString()));
    ASSERT_TRUE(demd.bus->send(spm.SerializeAsString()));
    ASSERT_TRUE(demd.bus->send(message(dembus::Sdp2DemMsg::start)));
    ASSERT_TRUE(demd.bus->send(connectedUpdate(true)));
  }

  // What `vesk-sdp stop` makes the client daemon send: the disconnected update, then stop.
  static void endSession(Demd& demd) {
    ASSERT_TRUE(demd.bus->send(connectedUpdate(false)));
    ASSERT_TRUE(demd.bus->send(message(dembus::Sdp2DemMsg::stop)));
  }

  // SIGTERM, then the wait for the daemon's end: its status and how long it took.
  static int terminate(Demd& demd, Clock::duration* took) {
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(::kill(demd.pid, SIGTERM), 0);
    int status = -1;
    EXPECT_EQ(::waitpid(demd.pid, &status, 0), demd.pid);
    *took = Clock::now() - sent;
    demd.pid = -1;
    return status;
  }

  lab::Lab lab{"demd"};
  lab::Node& client = lab.node("c");
  lab::Node& server = lab.node("s");
  std::unique_ptr<vesk::test::HttpsServer> api;
  std::unique_ptr<vesk::test::HttpsServer> web;
  // Made with add(): each keeps its directory where it was made.
  Demd& add() { return *daemons.emplace_back(std::make_unique<Demd>()); }
  std::vector<std::unique_ptr<Demd>> daemons;
};

// Five daemons at once, four sessions each: twenty stops, each while the 120 probes run (every
// walk begun, their tries queued on the worker thread, those to the silent address 3 s each).
// Each stop ends its module within a few seconds, no daemon ends, and each ends in order on
// SIGTERM at the end.
TEST_F(DemdLab, AStopWhileManyProbesRunNeverEndsTheDaemon) {
  constexpr int kDaemons = 5;
  constexpr int kSessions = 4;
  vesk::test::DnsResponderOptions dnsOptions;
  const vesk::test::DnsResponder dns(
      client.ns(), {{tunnelApiHost().host, kPeer}, {"peer.test", kPeer}}, dnsOptions);
  ASSERT_TRUE(dns.ok());
  ASSERT_NO_FATAL_FAILURE(serveApi(manyProbes()));
  for (int i = 0; i < kDaemons; ++i) ASSERT_NO_FATAL_FAILURE(startDemd(add()));

  for (int session = 1; session <= kSessions; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    for (const auto& demd : daemons) ASSERT_NO_FATAL_FAILURE(beginSession(*demd, session));
    // The probes start 15 s after the set is built: every walk begun (their tries queued on
    // the worker, the silent ones 3 s each) and a first result tell they run.
    for (const auto& demd : daemons) {
      ASSERT_TRUE(eventually(
          [&] {
            const std::string log = demd->moduleLog(session);
            return occurrences(log, "] Traceroute: ") == 24 &&
                   occurrences(log, "] Adding stat: ") > 0;
          },
          40s))
          << (demd->alive() ? demd->moduleLog(session) : demd->end());
    }
    const Clock::time_point stopped = Clock::now();
    for (const auto& demd : daemons) ASSERT_NO_FATAL_FAILURE(endSession(*demd));
    for (const auto& demd : daemons) {
      EXPECT_TRUE(eventually(
          [&] { return demd->moduleLog(session).find("DEM Module Stopped") != std::string::npos; },
          40s))
          << demd->moduleLog(session);
      EXPECT_LT(Clock::now() - stopped, 5s);
      ASSERT_TRUE(demd->alive()) << demd->end() << "\n" << demd->log();
      EXPECT_EQ(demd->moduleLog(session).find("did not stop"), std::string::npos);
    }
  }
  for (const auto& demd : daemons) {
    demd->bus.reset();
    Clock::duration took{};
    const int status = terminate(*demd, &took);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << demd->log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Both of the namespace's name servers are silent (the system's resolver waits 10 s for each):
// the configuration fetch's lookup of the API is under way when SIGTERM comes, and the daemon
// ends within a second all the same, in order.
TEST_F(DemdLab, ExitsWithinASecondOfSigtermWhileTheResolverWaits) {
  const auto silent = [](const vesk::test::DnsQuery&) {
    return std::vector<vesk::test::DnsReply>{};
  };
  vesk::test::ScriptedDnsResponder first(kPeer, 53, silent, &server.ns());
  vesk::test::ScriptedDnsResponder second(kSilent, 53, silent, &server.ns());
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(server.clear_drops());
  // What `ip netns exec` mounts as the daemon's resolv.conf, there only while it starts.
  struct NetnsEtc {
    std::filesystem::path path;
    ~NetnsEtc() { std::filesystem::remove_all(path); }
  } etc{"/etc/netns/" + client.netns()};
  std::filesystem::create_directories(etc.path);
  vesk::test::write_file((etc.path / "resolv.conf").string(),
                         std::string("nameserver ") + kPeer + "\nnameserver " + kSilent +
                             "\noptions timeout:10 attempts:1\n");
  Demd& demd = add();
  ASSERT_NO_FATAL_FAILURE(startDemd(demd));
  ASSERT_NO_FATAL_FAILURE(beginSession(demd, 1));
  ASSERT_TRUE(eventually([&] { return !first.queries().empty(); }, 15s)) << demd.log();
  std::this_thread::sleep_for(500ms);  // well inside the first server's 10 s

  Clock::duration took{};
  const int status = terminate(demd, &took);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << demd.log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 1s) << demd.log();
  EXPECT_NE(demd.log().find("demapp exit."), std::string::npos) << demd.log();
  EXPECT_NE(demd.moduleLog(1).find("DEM Module Stopped"), std::string::npos);
}

}  // namespace
}  // namespace vesk::dem
