// The tun device in a namespace, as iproute2 and the namespace's sysfs show it.
#include <arpa/inet.h>
#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "lab.h"
#include "platform_fixture.h"
#include "test_support.h"
#include "vesk-tun.h"
#include "vesk-unique.h"

namespace {

using vesk::platform_test::ip;

class Tun : public ::testing::Test {
 protected:
  void SetUp() override { VESK_NEED_LAB(lab_); }
  nlohmann::json link(const std::string& name) {
    std::string out;
    if (node_.try_sh("ip -d -j link show " + name, &out) != 0) return nullptr;
    return nlohmann::json::parse(out)[0];
  }
  std::string addresses(const std::string& name) {
    std::string out;
    node_.sh("ip -j addr show " + name, &out);
    nlohmann::json shown = nlohmann::json::parse(out);
    std::string text;
    for (const auto& a : shown[0]["addr_info"]) {
      if (a["family"] != "inet") continue;
      text += a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()) + " ";
    }
    return text;
  }

  vesk::lab::Lab lab_{"tun"};
  vesk::lab::Node& node_ = lab_.node("t");
};

TEST_F(Tun, CreatedUpWithItsMtuAndAddressAndClosedTwice) {
  char name[IFNAMSIZ] = "";
  int fd = -1;
  node_.run([&] { fd = vesk_create_tun_dev(name, ip("10.200.0.2")); });
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(name, "tun0") << "the kernel's choice comes back";
  nlohmann::json shown = link(name);
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["mtu"], 1370);
  EXPECT_EQ(shown["linkinfo"]["info_kind"], "tun");
  EXPECT_EQ(shown["linkinfo"]["info_data"]["pi"], false);
  EXPECT_NE(shown["flags"].dump().find("\"UP\""), std::string::npos) << shown["flags"];
  // RUNNING is what the kernel reports through the interface flags, not through iproute2.
  short flags = 0;
  node_.run([&] {
    vesk::UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(probe.get(), SIOCGIFFLAGS, &request) == 0) flags = request.ifr_flags;
  });
  EXPECT_EQ(flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
  EXPECT_EQ(addresses(name), "10.200.0.2/32 ");
  EXPECT_EQ(vesk_get_tun_ip(), ip("10.200.0.2"));

  int rc = -1;
  node_.run([&] { rc = vesk_set_tun_ip(ip("10.200.0.7")); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(addresses(name), "10.200.0.7/32 ");
  // A multicast address is refused; the last good one stays.
  node_.run([&] { rc = vesk_set_tun_ip(ip("224.0.0.9")); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(vesk_get_tun_ip(), ip("10.200.0.7"));

  vesk_close_tun_dev(fd);
  EXPECT_TRUE(link(name).is_null()) << "the device goes with its descriptor";
  EXPECT_EQ(vesk_get_tun_ip(), 0u);
  vesk_close_tun_dev(-1);
  node_.run([&] { rc = vesk_set_tun_ip(ip("10.200.0.8")); });
  EXPECT_EQ(rc, -1) << "no interface after close";
}

TEST_F(Tun, RequestedNameIsCutToFifteenCharacters) {
  char name[IFNAMSIZ + 8] = "vesk-tunnel-device-x";
  int fd = -1;
  node_.run([&] { fd = vesk_create_tun_dev(name, ip("10.200.0.2")); });
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(name, "vesk-tunnel-dev");
  EXPECT_FALSE(link("vesk-tunnel-dev").is_null());
  vesk_close_tun_dev(fd);
}

}  // namespace
