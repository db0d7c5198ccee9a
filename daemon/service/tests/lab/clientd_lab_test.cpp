// The real vesk-clientd of the demo's lab, connected by vesk-sdp through a test PoP to the
// identity stand-in behind it, seen from outside: what the telemetry service receives of a
// connect, the web UI and the status page in a browser on the PoP's side (the PoP relays its
// requests to the client's local server through the tunnel), and a throughput test that the
// PoP's session ending interrupts. Run by scripts/demo --lab-only BUILD -- this program; the
// lab's facts come in the environment (DEMO_*), and without them every test is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"
#include "test_support.h"

namespace vesk::test {
namespace {

using std::chrono::seconds;

constexpr char kUser[] = "demo@demo.vesk.test";
// The server behind the PoPs (scripts/demo), and the PoPs' addresses on the client's side.
constexpr char kServer[] = "10.60.0.1";
const char* const kPops[] = {"10.77.1.10", "10.77.2.10"};
// The port of the browser relay the tests open on each PoP.
constexpr char kRelayPort[] = "8080";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct LabFacts {
  std::string holder;  // the process that holds the client's namespaces
  std::string work;    // the lab's work folder (PoP logs and control FIFOs)
  std::string sdp;
  std::string ns_client;
  std::string ns_server;
  std::string password;

  static LabFacts from_environment() {
    return {env_or_empty("DEMO_HOLDER_PID"), env_or_empty("DEMO_WORK"),
            env_or_empty("DEMO_SDP"),        env_or_empty("DEMO_NS_CLIENT"),
            env_or_empty("DEMO_NS_SERVER"),  env_or_empty("DEMO_PASSWORD")};
  }
  bool complete() const {
    return !holder.empty() && !work.empty() && !sdp.empty() && !ns_client.empty() &&
           !ns_server.empty() && ns_client.rfind("vesk-democ-", 0) == 0;
  }
  // The namespace of PoP k (1 or 2), named as the demo names it after the client's.
  std::string ns_pop(int k) const {
    const size_t from = std::string("vesk-democ-").size();
    const std::string tag = ns_client.substr(from, ns_client.rfind('-') - from);
    return "vesk-demop" + std::to_string(k) + "-" + tag + "-" + std::to_string(k);
  }
  std::string pop_log(int k) const { return read_file(work + "/pop" + std::to_string(k) + ".out"); }
  // Writes a control line to PoP k.
  void pop_control(int k, const std::string& line) const {
    std::ofstream(work + "/pop" + std::to_string(k) + ".ctl") << line << "\n";
  }
  // Tunnel sessions the PoPs have seen come up so far.
  size_t sessions_up() const {
    return count_of(pop_log(1), "pop: session up") + count_of(pop_log(2), "pop: session up");
  }
};

const LabFacts& lab() {
  static const LabFacts facts = LabFacts::from_environment();
  return facts;
}

// A shell line that runs a command on the client side (as root).
std::string in_client(const std::string& command) {
  return "nsenter -t " + lab().holder + " -m -n -- " + command;
}

// vesk-sdp as the demo's user runs it: nobody, a member of the client's group.
int sdp(const std::string& args, std::string* output = nullptr, const std::string& input = "") {
  std::string out;
  const int status =
      run_command("printf '%s' " + shell_quote(input) + " | " +
                      in_client("setpriv --reuid=nobody --regid=nogroup --groups=vesk-client env "
                                "HOME=/root/demo-user " +
                                shell_quote(lab().sdp) + " " + args),
                  &out);
  if (output != nullptr) *output = out;
  return status;
}

// The daemon's status as vesk-sdp status --json gives it (null when it gives none).
nlohmann::json status() {
  std::string out;
  sdp("status --json", &out);
  return nlohmann::json::parse(out, nullptr, false);
}

std::string state() {
  const nlohmann::json s = status();
  return s.is_object() ? s.value("state", "") : "";
}

// The PoP (1 or 2) that holds the tunnel's session, 0 for none.
int session_pop() {
  const nlohmann::json s = status();
  if (!s.is_object() || !s.contains("connection")) return 0;
  const std::string address = s["connection"].value("pop_address", "");
  for (int k = 1; k <= 2; ++k) {
    if (address == kPops[k - 1]) return k;
  }
  return 0;
}

class ClientdLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab().complete()) GTEST_SKIP() << "runs in the demo's lab (scripts/demo --lab-only)";
  }

  // Every test leaves the daemon disconnected, whatever it did.
  void TearDown() override {
    if (!lab().complete()) return;
    EXPECT_TRUE(eventually(
        [&] {
          sdp("stop");
          return state() == "STATE_DISCONNECTED";
        },
        seconds(30)));
  }

  // Connects as the demo's user with the password; the PoP that took the session.
  int connect() {
    std::string out;
    const int status = sdp(std::string("start --user=") + kUser + " --account=demo --password",
                           &out, lab().password + "\n");
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(has(out, "Successfully connected")) << out;
    EXPECT_EQ(state(), "STATE_AUTHENTICATED") << out;
    return session_pop();
  }

  // Opens the browser relay on both PoPs (their own addresses) once.
  static void open_relays() {
    for (int k = 1; k <= 2; ++k) {
      if (has(lab().pop_log(k), "pop: http relay listening")) continue;
      lab().pop_control(k, std::string("http relay ") + kPops[k - 1] + " " + kRelayPort);
      ASSERT_TRUE(eventually([&] { return has(lab().pop_log(k), "pop: http relay listening"); }))
          << lab().pop_log(k);
    }
  }

  // The relay's URL of a path on PoP k: the client's local server through the tunnel.
  static std::string relayed(int k, const std::string& path) {
    return std::string("http://") + kPops[k - 1] + ":" + kRelayPort + path;
  }
};

// A connect through the daemon reaches the telemetry service the configuration names: the
// uploads carry the connect, steering and connect-time events. The manager uploads once a
// minute, so the events may come over more than one upload (up to two minutes here).
TEST_F(ClientdLab, AConnectReachesTheTelemetryService) {
  HttpsServerOptions options;
  options.names = {kServer};
  options.address = kServer;
  options.port = 8443;
  options.netns = lab().ns_server;
  HttpsServer service(options);
  service.route("/pub/update", http_answer(200));
  ASSERT_TRUE(service.start());
  // The service's CA, trusted on the client side only (its private /etc).
  ASSERT_EQ(run_command("cat " + shell_quote(service.ca_file()) + " | " +
                        in_client("sh -c 'cat >>/etc/ssl/certs/ca-certificates.crt'")),
            0);
  // The PoPs hand out a configuration that names the service.
  TempDir dir;
  const std::string document = dir.file("configuration.json");
  write_file(document, std::string("{\"revision_account\": 41, \"revision_site\": 42, ") +
                           "\"telemetry_url\": \"" + service.url("") + "\"}");
  for (int k = 1; k <= 2; ++k) {
    lab().pop_control(k, "cp document " + document);
    lab().pop_control(k, "cp revision 41 42");
  }
  ASSERT_NE(connect(), 0);

  const std::set<std::string> wanted = {"CONNECT_SUCCEED", "STEERING_DISCOVERY",
                                        "CLIENT_TIME_INFO"};
  std::set<std::string> seen;
  size_t decoded = 0;
  const bool all = eventually(
      [&] {
        const std::vector<HttpRequest> uploads = service.requests();
        for (; decoded < uploads.size(); ++decoded) {
          const HttpRequest& upload = uploads[decoded];
          EXPECT_EQ(upload.method, "POST");
          EXPECT_EQ(upload.header("Authorization").rfind("Client ", 0), 0u);
          const std::string text = protoc_decode("proto.client_notifications.ClientNotifications",
                                                 "client_notifications.proto", upload.body);
          for (const std::string& type : wanted) {
            if (has(text, "event_type: " + type + "\n")) seen.insert(type);
          }
        }
        return seen == wanted;
      },
      seconds(150));
  EXPECT_TRUE(all) << decoded << " uploads, events seen: " << seen.size();
}

// A browser on the PoP's side opens the web UI and the status page of the connected client:
// the UI shows the daemon's own registration, and the status page the tunnel's address, with
// counters that move when traffic crosses the tunnel.
TEST_F(ClientdLab, TheWebUiAndTheStatusPageShowTheLiveConnection) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const int pop = connect();
  ASSERT_NE(pop, 0);
  open_relays();
  TempDir profile;
  const auto browse = [&](const std::string& path) {
    std::string dom;
    run_command("ip netns exec " + lab().ns_pop(pop) +
                    " timeout 60 /usr/bin/chromium --headless --disable-gpu --no-first-run "
                    "--disable-background-networking --disable-component-update --disable-sync "
                    "--no-sandbox --user-data-dir=" +
                    profile.path() + " --virtual-time-budget=10000 --dump-dom " +
                    shell_quote(relayed(pop, path)) + " 2>" + profile.file("stderr.txt"),
                &dom);
    return dom;
  };
  const nlohmann::json connected = status();
  ASSERT_TRUE(connected.contains("connection")) << connected.dump();
  const std::string internal_ip = connected["connection"].value("internal_ip", "");
  ASSERT_FALSE(internal_ip.empty());

  const std::string ui = browse("/ui/index.html#status");
  EXPECT_TRUE(has(ui, "class=\"brand\">VeskLib<")) << ui;
  EXPECT_TRUE(has(ui, "<td>Tunnel transport</td><td>DTLS over UDP</td>")) << ui;
  EXPECT_TRUE(has(ui, "<td>Platform</td><td>Linux</td>")) << ui;
  char host[256] = "";
  gethostname(host, sizeof(host));
  EXPECT_TRUE(has(ui, std::string("<td>Device name</td><td>") + host + "</td>")) << ui;
  EXPECT_FALSE(has(read_file(profile.file("stderr.txt")), "Uncaught"));

  // The status page as the browser shows it: the JSON text in the page.
  const auto status_page = [&] {
    const std::string dom = browse("/getstatus.json");
    const size_t from = dom.find('{'), to = dom.rfind('}');
    return from == std::string::npos || to == std::string::npos
               ? nlohmann::json()
               : nlohmann::json::parse(dom.substr(from, to - from + 1), nullptr, false);
  };
  const nlohmann::json before = status_page();
  ASSERT_TRUE(before.contains("stats")) << before.dump();
  EXPECT_EQ(before["info"].value("internal_ip", ""), internal_ip);
  EXPECT_EQ(before["info"].value("pop_address", ""), kPops[pop - 1]);
  EXPECT_EQ(before["stats"].value("state", ""), "STATE_AUTHENTICATED");
  ASSERT_EQ(run_command(in_client(std::string("ping -c 5 -i 0.2 -W 2 ") + kServer)), 0);
  const nlohmann::json after = status_page();
  ASSERT_TRUE(after.contains("stats")) << after.dump();
  EXPECT_EQ(after["info"].value("internal_ip", ""), internal_ip);
  for (const char* counter : {"bio_rx_bytes", "bio_tx_bytes", "rx_packets", "tx_packets"}) {
    EXPECT_GE(after["stats"].value(counter, 0ull), before["stats"].value(counter, 0ull) + 5)
        << counter;
  }
}

// A throughput test started through the status pages runs through the tunnel; the PoP ends the
// session in the middle of it. The daemon connects again, the interrupted test ends, and the
// next one runs and answers its result.
// Disconnected with a stored sign-in while the office check cannot reach its API (the lab's
// network names it nowhere): many callers at once are all answered, none waiting behind the
// check, which the daemon runs apart from them.
TEST_F(ClientdLab, ParallelStatusesAnswerWhileTheOfficeCheckFails) {
  ASSERT_NE(connect(), 0);
  ASSERT_EQ(sdp("stop"), 0);
  ASSERT_EQ(state(), "STATE_DISCONNECTED");
  const std::string log = "/proc/" + lab().holder + "/root/var/log/vesk-clientd.log";
  const size_t failed_before = count_of(read_file(log), "Failed to detect office mode");
  ASSERT_EQ(sdp("status"), 0);
  ASSERT_TRUE(eventually(
      [&] { return count_of(read_file(log), "Failed to detect office mode") > failed_before; },
      seconds(30)));

  constexpr int kCallers = 50;
  struct Call {
    int status = -1;
    std::string output;
    double seconds = 0;
  };
  std::vector<Call> calls(kCallers);
  std::vector<std::thread> threads;
  threads.reserve(calls.size());
  for (Call& call : calls) {
    threads.emplace_back([&call] {
      const auto began = std::chrono::steady_clock::now();
      call.status = sdp("status", &call.output);
      call.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Call& call : calls) {
    EXPECT_EQ(call.status, 0) << call.output;
    EXPECT_TRUE(has(call.output, "Vesk client is disconnected")) << call.output;
    // Callers still take turns on the pipes; the check behind them would cost a second each.
    EXPECT_LT(call.seconds, 10.0);
  }
}

TEST_F(ClientdLab, IperfRunsAgainAfterThePopEndsTheSessionMidTest) {
  TempDir dir;
  Child server;
  ASSERT_TRUE(server.start(
      "ip netns exec " + lab().ns_server + " iperf3 -s --forceflush -B " + kServer + " -p 5201",
      dir.file("iperf3.log")));
  ASSERT_TRUE(server.wait_output("Server listening", seconds(5)));
  const int pop = connect();
  ASSERT_NE(pop, 0);
  open_relays();
  // Ten seconds, the shortest test the page takes.
  const std::string query = std::string("/run_iperf.json?server_ip=") + kServer +
                            "&server_port=5201&is_tcp=1&duration_sec=10";
  // curl on the PoP's side asks the client's page; what the page answers (or the relay, when
  // the session went meanwhile).
  const auto ask = [&](int k, const std::string& target, std::string* answer) {
    return run_command("ip netns exec " + lab().ns_pop(k) + " curl -sS --max-time 60 " +
                           shell_quote(relayed(k, target)),
                       answer);
  };

  std::string first;
  std::thread interrupted([&] { ask(pop, query, &first); });
  const bool under_way = server.wait_output("connected to", seconds(20));
  const size_t sessions = lab().sessions_up();
  lab().pop_control(pop, "close");
  interrupted.join();
  ASSERT_TRUE(under_way) << server.output() << "the page answered: " << first;
  EXPECT_TRUE(has(lab().pop_log(pop), "pop: session down (closed by control)"));

  ASSERT_TRUE(eventually([&] { return lab().sessions_up() > sessions; }, seconds(60)))
      << lab().pop_log(1) << lab().pop_log(2);
  ASSERT_TRUE(eventually([&] { return state() == "STATE_AUTHENTICATED"; }, seconds(30)));
  const int now = session_pop();
  ASSERT_NE(now, 0);
  // Until the interrupted test has ended, a new one is refused as one too many, and until the
  // iperf3 server has given up on the interrupted client, it answers that it is busy; then the
  // test runs.
  nlohmann::json result;
  std::string answer;
  const bool ran = eventually(
      [&] {
        ask(now, query, &answer);
        result = nlohmann::json::parse(answer, nullptr, false);
        if (result.is_object() && result.contains("end") && result["end"].is_object() &&
            result["end"].contains("sum_received")) {
          return true;
        }
        EXPECT_TRUE(has(answer, "ANOTHER_IPERF_TEST_INSTANCE_IS_ALREADY_RUNNING") ||
                    has(answer, "the server is busy"))
            << answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // asking paced, not a wait
        return false;
      },
      seconds(60));
  ASSERT_TRUE(ran) << answer;
  EXPECT_GT(result["end"]["sum_received"].value("bytes", 0ull), 0ull) << answer;
  EXPECT_EQ(result["start"]["connecting_to"].value("host", ""), kServer);
}

}  // namespace
}  // namespace vesk::test
