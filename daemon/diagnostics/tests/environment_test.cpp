// The diagnostic environment on the real system: commands as child processes (exit codes,
// signals, missing programs, output limits, time-outs, what the child inherits), ping, routes and
// interfaces in the lab's namespaces, the network manager's and resolved's answers from
// recording stand-ins first on PATH (neither NetworkManager nor systemd-resolved runs here),
// resolver files in a private /etc, and the platform's identity.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiagEnvironmentLinux.h"
#include "EnvironmentParsers.h"
#include "diagnostics-build-config.h"
#include "probe_lab.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

using std::chrono::steady_clock;
using test::msSince;

Command sh(const std::string& line) { return {"/bin/sh", "-c", line}; }

TEST(DiagCommand, StatusesAndOutput) {
  const DiagEnvironmentLinux env;
  struct Case {
    const char* name;
    Command command;
    size_t readSize;
    int32_t exitCode;
    std::string output;
  };
  const std::string long_output(5000, 'x');
  const std::vector<Case> cases = {
      {"exit 0", sh("printf out"), 256, 0, "out"},
      {"exit 3", sh("printf three; exit 3"), 256, 3, "three"},
      {"exit 255", sh("exit 255"), 256, 255, ""},
      // The raw wait status of SIGKILL: never 0.
      {"killed", sh("printf before; kill -9 $$"), 256, SIGKILL, "before"},
      {"missing program", {"no-such-program-vesk"}, 256, 127, ""},
      {"output beyond the read size", sh("printf '%5000s' '' | tr ' ' x"), 16, 0, long_output},
      {"standard input is empty", {"cat"}, 256, 0, ""},
      {"standard input and error on /dev/null", sh("readlink /proc/$$/fd/0 /proc/$$/fd/2"), 256, 0,
       "/dev/null\n/dev/null\n"},
      {"arguments stay whole", {"printf", "%s|", "a b", ";c", "'d'"}, 256, 0, "a b|;c|'d'|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = env.runCommand(c.command, c.readSize);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(DiagCommand, LimitsWhatAChildTakes) {
  const DiagEnvironmentLinux env;
  // 2 MiB of output: the first MiB is kept, the rest read and dropped, so the child never blocks.
  const CommandResult big = env.runCommand(sh("head -c 2097152 /dev/zero"), 8192);
  EXPECT_EQ(big.exitCode, 0);
  EXPECT_EQ(big.output.size(), DiagEnvironmentBase::kCommandOutputLimit);

  // A descriptor of the daemon that is not close-on-exec still stays out of the child.
  vesk::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  const std::string fd = std::to_string(leaked.get());
  EXPECT_EQ(
      env.runCommand(sh("test -e /proc/$$/fd/" + fd + " && echo open || echo closed"), 64).output,
      "closed\n");

  // A command that never ends is ended at its limit, with what it started.
  const auto start = steady_clock::now();
  const CommandResult stuck =
      env.runCommand(sh("sleep 60 & echo $!; wait"), 256, std::chrono::milliseconds(300));
  EXPECT_GE(msSince(start), 290);
  EXPECT_LT(msSince(start), 3000);
  EXPECT_EQ(stuck.exitCode, SIGKILL);
  const int background_pid = std::atoi(stuck.output.c_str());
  ASSERT_GT(background_pid, 0) << stuck.output;
  const std::string background = "/proc/" + std::to_string(background_pid) + "/stat";
  EXPECT_TRUE(vesk::test::eventually([&] {
    const std::string stat = vesk::test::read_file(background);
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the background sleep outlived its group";
}

TEST(DiagCommand, FilesAndMissingPieces) {
  const DiagEnvironmentLinux env;
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("hosts"), std::string(100, 'h'));
  EXPECT_EQ(env.readFile(dir.file("hosts"), 10), std::string(10, 'h'));
  EXPECT_EQ(env.readFile(dir.file("hosts"), 65536), std::string(100, 'h'));
  EXPECT_FALSE(env.readFile(dir.file("absent"), 10).has_value());
  // A FIFO where a file should be answers at once.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(env.readFile(dir.file("fifo"), 10), "");

  // A process of a name of its own: pgrep -x finds it while it runs.
  const std::string sleeper = dir.file("vesk-dgsleep");
  ASSERT_EQ(vesk::test::run_command("cp /bin/sleep " + sleeper), 0);
  {
    vesk::test::Child child;
    ASSERT_TRUE(child.start(sleeper + " 30", dir.file("sleeper.out")));
    EXPECT_TRUE(vesk::test::eventually([&] { return env.processRunning("vesk-dgsleep"); }));
  }
  EXPECT_FALSE(env.processRunning("no-such-process-vesk"));
}

TEST(DiagPing, ArgumentsAndARealEcho) {
  const DiagEnvironmentLinux env;
  for (const auto& [timeout, wait] : std::vector<std::pair<int64_t, const char*>>{
           {1000, "1"}, {1001, "2"}, {2500, "3"}, {0, "1"}, {-5, "1"}}) {
    EXPECT_EQ(env.pingCommand("h", 3, timeout), (Command{"ping", "-c", "3", "-W", wait, "--", "h"}))
        << timeout;
  }
  vesk::test::TempDir dir;
  const std::string marker = dir.file("marker");
  const CommandResult hostile = env.runPing("127.0.0.1; touch " + marker + " 'x'", 1, 1000);
  EXPECT_NE(hostile.exitCode, 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a shell saw the host";

  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  lab.inClient([&] {
    const CommandResult echo = env.runPing(test::kServerAddress, 1, 1000);
    EXPECT_EQ(echo.exitCode, 0) << echo.output;
    EXPECT_NE(echo.output.find("1 packets transmitted, 1 received"), std::string::npos)
        << echo.output;
    EXPECT_NE(echo.output.find("rtt min/avg/max/mdev"), std::string::npos);
  });
}

TEST(DiagRoutes, DefaultRouteTexts) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> gateway;
    std::optional<std::string> interfaceName;
  };
  const std::vector<Case> cases = {
      {"gateway and device", "default via 192.168.1.1 dev wlan0 proto dhcp metric 600 \n",
       "192.168.1.1", "wlan0"},
      {"the first line wins",
       "default via 10.0.0.1 dev eth0 metric 600 \ndefault via 10.1.0.1 dev eth1 metric 100 \n",
       "10.0.0.1", "eth0"},
      {"point-to-point", "default dev ppp0 scope link \n", std::nullopt, "ppp0"},
      {"device at the end", "default dev ppp0", std::nullopt, "ppp0"},
      {"device before another line", "default dev ppp0\ndefault via 10.0.0.1 dev eth0 \n",
       "10.0.0.1", "ppp0"},
      {"gateway ends the text", "default via 10.0.0.1", std::nullopt, std::nullopt},
      {"BSD route",
       "   route to: default\ndestination: default\n       mask: default\n"
       "    gateway: 10.0.0.1\n  interface: en0\n      flags: <UP,GATEWAY,DONE>\n",
       "10.0.0.1", "en0"},
      {"too short", "abc", std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DefaultRoute route = parseDefaultRoute(c.text);
    EXPECT_EQ(route.gateway, c.gateway);
    EXPECT_EQ(route.interfaceName, c.interfaceName);
  }

  const auto candidates = parseDefaultRouteCandidates(
      "default via 192.168.1.1 dev wlan0 proto dhcp metric 600 \n"
      "10.0.0.0/8 dev eth9 metric 5\n"
      "default via 10.0.0.1 dev eth0 metric 100 \n"
      "default dev ppp0 scope link\n"
      "default via 10.0.0.2 dev eth1 metric 100 \n");
  std::vector<std::pair<std::string, long>> order;
  order.reserve(candidates.size());
  for (const auto& candidate : candidates)
    order.emplace_back(candidate.interfaceName, candidate.metric);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, long>>{
                       {"ppp0", 0}, {"eth0", 100}, {"eth1", 100}, {"wlan0", 600}}));
}

TEST(DiagRoutes, RealRoutesAndThePhysicalAdapter) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  vesk::lab::Node& client = lab.client();
  vesk::lab::Lab second_lab("dg2");
  vesk::lab::Node& other = second_lab.node("o");
  // Two links to the outside, a tunnel with the lowest metric.
  const vesk::lab::Link wired = lab.link();
  std::string out;
  ASSERT_EQ(vesk::test::run_command("ip link add dgw0 netns " + client.netns() +
                                        " type veth peer name dgw1 netns " + other.netns(),
                                    &out),
            0)
      << out;
  ASSERT_TRUE(client.sh("ip link set dgw0 up && ip addr add 10.72.0.1/24 dev dgw0"));
  ASSERT_TRUE(other.sh("ip link set dgw1 up && ip addr add 10.72.0.2/24 dev dgw1"));
  ASSERT_GE(client.open_tun("tun0", "10.73.0.1/24"), 0);
  ASSERT_TRUE(client.route("default via 10.71.0.2 dev " + wired.a_if + " metric 600"));
  ASSERT_TRUE(client.route("default via 10.72.0.2 dev dgw0 metric 100"));
  ASSERT_TRUE(client.route("default dev tun0 metric 50"));

  EXPECT_EQ(vesk::test::in_private_system(
                client.netns(),
                [&] {
                  vesk::test::write_file("/etc/resolv.conf", "nameserver 10.9.9.9\n");
                  const DiagEnvironmentLinux env;
                  // The kernel prints the routes by metric: the tunnel first, without a gateway.
                  const DefaultRoute route = env.defaultRoute();
                  EXPECT_EQ(route.interfaceName, "tun0");
                  EXPECT_EQ(route.gateway, "10.72.0.2");
                  EXPECT_EQ(route.interfaceAddress, "10.73.0.1");
                  EXPECT_NE(env.routes().find("default via 10.71.0.2 dev " + wired.a_if),
                            std::string::npos);

                  // The tunnel is passed over; metric 100 before 600.
                  auto adapter = env.physicalAdapter();
                  ASSERT_TRUE(adapter.has_value());
                  EXPECT_EQ(adapter->address, "10.72.0.1");
                  EXPECT_EQ(adapter->dnsServers, std::vector<std::string>{"10.9.9.9"});
                }),
            "ok");

  // Up but not running (its peer went down): the next candidate.
  ASSERT_TRUE(other.sh("ip link set dgw1 down"));
  EXPECT_EQ(vesk::test::in_private_system(client.netns(),
                                          [&] {
                                            vesk::test::write_file("/etc/resolv.conf",
                                                                   "nameserver 10.9.9.9\n");
                                            const DiagEnvironmentLinux env;
                                            EXPECT_TRUE(vesk::test::eventually([&] {
                                              auto next = env.physicalAdapter();
                                              return next && next->address == "10.71.0.1";
                                            }));
                                          }),
            "ok");
}

TEST(DiagInterfaces, TheInterfaceTable) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  vesk::lab::Node& client = lab.client();
  const std::string veth = lab.link().a_if;
  ASSERT_TRUE(
      client.sh("ip link set " + veth + " down && ip link set " + veth +
                " name vesk0 && ip link set vesk0 up && ip addr add 10.71.0.9/24 dev vesk0"));
  ASSERT_GE(client.open_tun("tun0", "fd74::1/64"), 0);
  lab.inClient([] {
    const DiagEnvironmentLinux env;
    std::vector<std::tuple<std::string, std::string, std::string, bool>> seen;
    for (const NetworkInterfaceInfo& info : env.interfaces()) {
      seen.emplace_back(info.name, info.description, info.ipv4Address, info.up);
    }
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, std::string, bool>>{
                        {"lo", "lo", "127.0.0.1", true},
                        {"vesk0", "vesk0", "10.71.0.1", true},
                        {"tun0", "tun0", "", true}}));
    const auto tunnel = env.veskAdapter();
    ASSERT_TRUE(tunnel.has_value());
    EXPECT_EQ(tunnel->name, "vesk0");
  });

  for (const char* name : {"vesk0", "tun0", "utun3", "WinTun", "myTUNnel"}) {
    EXPECT_TRUE(isVeskAdapterName(name)) << name;
  }
  for (const char* name : {"eth0", "wlan0", ""}) EXPECT_FALSE(isVeskAdapterName(name)) << name;
}

// An environment of scripted answers, for the base class's own rules.
class ScriptedEnvironment : public DiagEnvironmentBase {
 public:
  explicit ScriptedEnvironment(
      std::unique_ptr<IDiagnosticProbeUtils> probes = std::make_unique<DiagnosticProbeUtils>())
      : DiagEnvironmentBase(std::move(probes)) {}
  std::vector<CaptivePortalProbeUrl> captivePortalProbeUrls() const override { return {}; }
  std::string hostsFilePath() const override { return {}; }
  DefaultRoute defaultRoute() const override { return {}; }
  std::string routes() const override { return {}; }
  WifiStatus wifiStatus() const override { return {}; }
  std::vector<NetworkInterfaceInfo> interfaces() const override { return table; }
  std::optional<NetworkInterfaceInfo> veskAdapter() const override { return tunnel; }
  bool processRunning(const std::string&) const override { return false; }
  PlatformInfo platformInfo() const override { return {}; }
  Command pingCommand(const std::string&, int32_t, int64_t) const override { return {}; }
  CommandHandle openCommand(const Command&, std::chrono::milliseconds) const override {
    return nullptr;
  }
  int32_t closeCommand(CommandHandle) const override { return -1; }

  std::vector<NetworkInterfaceInfo> table;
  std::optional<NetworkInterfaceInfo> tunnel;
};

TEST(DiagEnvironmentBase, DefaultsWithoutAPlatform) {
  ScriptedEnvironment env;
  env.table = {{"lo", "lo", "127.0.0.1", true},        {"vesk0", "vesk0", "10.5.0.2", true},
               {"eth1", "eth1", "169.254.1.1", true},  {"eth2", "eth2", "", true},
               {"eth3", "eth3", "192.168.1.5", false}, {"eth0", "eth0", "192.168.1.9", true}};
  env.tunnel = env.table[1];
  // 127.0.0.1 is usable too: the base default only leaves out the tunnel, zero and link-local.
  EXPECT_EQ(env.physicalAdapter()->address, "127.0.0.1");
  env.table.erase(env.table.begin());
  EXPECT_EQ(env.physicalAdapter()->address, "192.168.1.9");
  EXPECT_TRUE(env.physicalAdapter()->dnsServers.empty());
  env.table.pop_back();
  EXPECT_FALSE(env.physicalAdapter().has_value());

  EXPECT_TRUE(env.supportsCheck("local.default_route"));
  const CommandResult ping = env.runPing("h", 1, 1000);
  EXPECT_EQ(ping.exitCode, -1);
  EXPECT_EQ(ping.output, "Ping diagnostic command is not implemented for this platform.");
  const CommandResult none = env.runCommand({"true"}, 256);
  EXPECT_EQ(none.exitCode, -1);
  EXPECT_EQ(none.output, "Failed to execute command");

  try {
    ScriptedEnvironment without(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Diagnostic probe utils must be provided");
  }
}

// Recording stand-ins for resolvectl and nmcli, first on PATH: each logs its arguments and
// prints the file named after it, when there is one.
class ToolStandIns {
 public:
  ToolStandIns() {
    for (const char* tool : {"resolvectl", "nmcli"}) {
      const std::string script = dir_.file(tool);
      vesk::test::write_file(script, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " +
                                         log() + "\ncat " + dir_.file(std::string(tool) + ".out") +
                                         " 2>/dev/null\n");
      ::chmod(script.c_str(), 0755);
    }
    setenv("PATH", (dir_.path() + ":" + getenv("PATH")).c_str(), 1);
  }
  void answer(const std::string& tool, const std::string& text) {
    if (text.empty()) {
      ::unlink(dir_.file(tool + ".out").c_str());
    } else {
      vesk::test::write_file(dir_.file(tool + ".out"), text);
    }
  }
  std::string log() const { return dir_.file("calls.log"); }
  std::string takeCalls() {
    std::string calls = vesk::test::read_file(log());
    ::unlink(log().c_str());
    return calls;
  }

 private:
  vesk::test::TempDir dir_;
};

void putFile(const char* path, const std::string& content) {
  if (content.empty()) {
    ::unlink(path);
  } else {
    vesk::test::write_file(path, content);
  }
}

TEST(DiagLinuxTools, DnsServersAndWifiFromTheirSources) {
  VESK_NEED_ROOT();
  vesk::test::Netns netns("dgdns");
  ASSERT_TRUE(netns.ok());
  EXPECT_EQ(
      vesk::test::in_private_system(
          netns.name(),
          [] {
            ToolStandIns tools;
            const DiagEnvironmentLinux env;
            struct Case {
              const char* name;
              std::string interfaceName;
              std::string resolvectl, nmcli, backup, resolvConf;
              std::vector<std::string> servers;
              std::string calls;
            };
            const std::string both = "resolvectl dns eth0\nnmcli -t -f IP4.DNS dev show eth0\n";
            const std::vector<Case> cases = {
                {"resolved first",
                 "eth0",
                 "Link 2 (eth0): 10.0.0.53 fe80::1 127.0.0.53\n",
                 "IP4.DNS[1]:10.1.1.1\n",
                 "",
                 "nameserver 10.3.3.3\n",
                 {"10.0.0.53"},
                 "resolvectl dns eth0\n"},
                {"network manager, duplicates dropped",
                 "eth0",
                 "",
                 "IP4.DNS[1]:10.1.1.1\nIP4.DNS[2]:10.1.1.1\nIP4.DNS[3]:10.1.1.2\n",
                 "",
                 "nameserver 10.3.3.3\n",
                 {"10.1.1.1", "10.1.1.2"},
                 both},
                {"the backup before the file",
                 "eth0",
                 "",
                 "",
                 "nameserver 10.2.2.2\n",
                 "nameserver 10.3.3.3\n",
                 {"10.2.2.2"},
                 both},
                {"the file",
                 "wlan0:1",
                 "",
                 "",
                 "",
                 "nameserver 169.254.1.1\nnameserver 0.0.0.0\nnameserver 10.3.3.3\n",
                 {"10.3.3.3"},
                 "resolvectl dns wlan0:1\nnmcli -t -f IP4.DNS dev show wlan0:1\n"},
                {"only the local stub", "eth0", "", "", "", "nameserver 127.0.0.53\n", {}, both},
                {"a backup with no server",
                 "eth0",
                 "",
                 "",
                 "# nothing\n",
                 "nameserver 10.3.3.3\n",
                 {"10.3.3.3"},
                 both},
                {"16 characters", "abcdefghijklmnop", "", "", "", "nameserver 10.3.3.3\n", {}, ""},
                {"a blank", "eth 0", "", "", "", "nameserver 10.3.3.3\n", {}, ""},
                {"a slash", "eth/0", "", "", "", "nameserver 10.3.3.3\n", {}, ""},
                {"a semicolon", "eth0;reboot", "", "", "", "nameserver 10.3.3.3\n", {}, ""},
            };
            for (const Case& c : cases) {
              SCOPED_TRACE(c.name);
              tools.answer("resolvectl", c.resolvectl);
              tools.answer("nmcli", c.nmcli);
              putFile("/etc/resolv.conf.before_vesk", c.backup);
              putFile("/etc/resolv.conf", c.resolvConf);
              EXPECT_EQ(env.dnsServers(c.interfaceName), c.servers);
              EXPECT_EQ(tools.takeCalls(), c.calls);
            }

            tools.answer("nmcli", "no:Other:20\nyes:Office WLAN:78\nyes:Second:50\n");
            const WifiStatus wifi = env.wifiStatus();
            EXPECT_TRUE(wifi.connected);
            EXPECT_EQ(wifi.ssid, "Office WLAN");
            EXPECT_EQ(wifi.signal, 78);
            EXPECT_EQ(tools.takeCalls(), "nmcli -t -f active,ssid,signal dev wifi\n");
            tools.answer("nmcli", "");
            EXPECT_FALSE(env.wifiStatus().connected);
          }),
      "ok");
}

TEST(DiagLinuxTools, WifiLines) {
  struct Case {
    const char* text;
    bool connected;
    std::string ssid;
    int32_t signal;
  };
  const std::vector<Case> cases = {
      {"Office:78\n", true, "Office", 78},
      {"Cafe:", true, "Cafe", 0},
      {"NoColon", true, "NoColon", 0},
      {"", false, "", 0},
      {" \n", false, "", 0},
      {"a:b:55", true, "a:b", 55},
      {" net: 40 \n", true, "net", 40},
      {"x:abc", true, "x", 0},
      {"x:99999999999", true, "x", 0},
      {"x:-5dBm", true, "x", -5},
  };
  for (const Case& c : cases) {
    const WifiStatus status = parseWifiStatus(c.text);
    EXPECT_EQ(status.connected, c.connected) << c.text;
    EXPECT_EQ(status.ssid, c.ssid) << c.text;
    EXPECT_EQ(status.signal, c.signal) << c.text;
  }
}

TEST(DiagLinuxEnvironment, IdentityAndProbeList) {
  const DiagEnvironmentLinux env;
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  const PlatformInfo info = env.platformInfo();
  EXPECT_EQ(info.os, "Linux");
  EXPECT_EQ(info.osVersion, system.release);
  EXPECT_EQ(info.hostname, host);

  const auto probes = env.captivePortalProbeUrls();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].url, config::kCaptivePortalProbeUrl1);
  EXPECT_EQ(probes[0].url.substr(probes[0].url.rfind('/')), "/connecttest.txt");
  EXPECT_FALSE(probes[0].expectedBody.empty());
  EXPECT_EQ(probes[1].url.substr(probes[1].url.find("/captiveportal/")),
            "/captiveportal/generate_204");
  EXPECT_EQ(probes[1].expectedBody, "");
  EXPECT_EQ(env.hostsFilePath(), "/etc/hosts");
}

}  // namespace
}  // namespace vesk::diag
