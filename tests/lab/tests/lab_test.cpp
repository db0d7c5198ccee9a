#include "lab.h"

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

bool netns_exists(const std::string& name) {
  std::string list;
  vesk::test::run_command("ip netns list", &list);
  return list.find(name) != std::string::npos;
}

TEST(Lab, EverythingGoesWithTheLab) {
  VESK_NEED_ROOT();
  std::string a_name, b_name;
  {
    vesk::lab::Lab lab("gone");
    auto& a = lab.node("a");
    auto& b = lab.node("b");
    auto link = lab.link(a, "10.70.0.1/24", b, "10.70.0.2/24");
    ASSERT_TRUE(lab.ok());
    ASSERT_GE(a.open_tun("labtun0", "10.71.0.1/24"), 0);
    ASSERT_TRUE(a.unreachable("10.72.0.0/16"));
    ASSERT_TRUE(a.sh("ping -c 1 -W 2 10.70.0.2"));
    ASSERT_TRUE(b.drop("ip saddr 10.70.0.1 icmp type echo-request"));
    EXPECT_NE(a.try_sh("ping -c 1 -W 1 10.70.0.2"), 0);
    ASSERT_TRUE(b.clear_drops());
    EXPECT_TRUE(a.sh("ping -c 1 -W 2 10.70.0.2"));
    std::string links;
    a.sh("ip -o link show", &links);
    EXPECT_NE(links.find(link.a_if), std::string::npos);
    EXPECT_NE(links.find("labtun0"), std::string::npos);
    a_name = a.netns();
    b_name = b.netns();
    EXPECT_TRUE(netns_exists(a_name));
  }
  EXPECT_FALSE(netns_exists(a_name));
  EXPECT_FALSE(netns_exists(b_name));
}

TEST(Lab, DelayedLinkHoldsFramesBack) {
  VESK_NEED_ROOT();
  vesk::lab::Lab lab("delay");
  auto& a = lab.node("a");
  auto& b = lab.node("b");
  lab.delayed_link(a, "10.73.0.1/24", b, "10.73.0.2/24", 40);
  ASSERT_TRUE(lab.ok());
  std::string out;
  // The first ping also waits for ARP; the second measures the wire alone.
  ASSERT_TRUE(a.sh("ping -c 2 -i 0.2 -W 3 10.73.0.2", &out)) << out;
  std::smatch m;
  std::regex last_rtt("icmp_seq=2 ttl=\\d+ time=([0-9.]+) ms");
  ASSERT_TRUE(std::regex_search(out, m, last_rtt)) << out;
  // 40 ms each way; the wire's millisecond timer may release a frame up to a millisecond early
  // on each leg (79.7 ms was seen).
  double rtt = std::stod(m[1]);
  EXPECT_GE(rtt, 76.0);
  EXPECT_LT(rtt, 400.0);
}

TEST(Lab, SweepsNamespacesOfDeadProcesses) {
  VESK_NEED_ROOT();
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // A lab's namespace and a plain Netns one of the dead process go; one of this process stays.
  const std::string stale = "vesk-labstale-" + std::to_string(child) + "-0";
  const std::string plain = "vesk-t-" + std::to_string(child) + "-1";
  const std::string mine = "vesk-labmine-" + std::to_string(getpid()) + "-0";
  for (const std::string& name : {stale, plain, mine}) {
    ASSERT_EQ(vesk::test::run_command("ip netns add " + name), 0) << name;
  }
  ASSERT_EQ(vesk::test::run_command("mkdir -p /etc/netns/" + plain), 0);
  // So does a terminal server such a test left running. Every lab sweeps as it starts, so a lab
  // test running beside this one may end the server, or the tmux that starts it, first.
  const std::string terminal = "vesk-sdp-test-" + std::to_string(child) + "-0";
  const int started =
      vesk::test::run_command("tmux -L " + terminal + " -f /dev/null new-session -d sleep 60");
  ASSERT_TRUE(started == 0 || started == 128 + SIGKILL) << started;
  vesk::test::sweep_stale_namespaces();
  EXPECT_TRUE(vesk::test::eventually(
      [&] { return vesk::test::run_command("tmux -L " + terminal + " has-session 2>/dev/null") != 0; }));
  EXPECT_FALSE(netns_exists(stale));
  EXPECT_FALSE(netns_exists(plain));
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + plain));
  EXPECT_TRUE(netns_exists(mine));  // its process still runs
  vesk::test::run_command("ip netns del " + mine);
}

}  // namespace
