// Device information: ids and interface lookups from interfaces made in a namespace, the OS
// details from release-file fixtures (as texts, and as files in a private /etc).
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "linux-device-info.h"
#include "lab.h"
#include "platform_fixture.h"
#include "register-messages.h"
#include "test_support.h"

namespace {

// Fixture with two nodes in a lab: d, whose interfaces the tests query, and p, which only serves
// as the far end of d's links. The queries go through node_.run, because interface names, indexes
// and addresses belong to a network namespace.
class DeviceIds : public ::testing::Test {
 protected:
  void SetUp() override { VESK_NEED_LAB(lab_); }
  vesk::lab::Lab lab_{"dev"};
  // Both references are initialised from lab_, so lab_ has to stay declared above them.
  vesk::lab::Node& node_ = lab_.node("d");
  vesk::lab::Node& peer_ = lab_.node("p");
};

TEST_F(DeviceIds, IdIsTheFirstInterfacesMacAndItsTextComesBack) {
  vesk::lab::Link link = lab_.link(node_, "10.1.0.1/24", peer_, "");
  ASSERT_TRUE(node_.sh("ip link set " + link.a_if + " address aa:bb:cc:dd:ee:ff"));
  uint64_t id = 0;
  int index = 0;
  node_.run([&] {
    id = vesk_get_linux_device_id();
    index = static_cast<int>(if_nametoindex(link.a_if.c_str()));
  });
  // The MAC's bytes fill the id from the lowest byte up: aa is bits 0 to 7, ff is bits 40 to 47,
  // and the two top bytes stay zero. The text form has to undo exactly this order.
  EXPECT_EQ(id, 0x0000ffeeddccbbaaULL);
  char visible[50];
  register_visible_device_id(id, visible);
  EXPECT_STREQ(visible, "aa:bb:cc:dd:ee:ff");

  // Room for exactly 17 characters of text and the terminator. The failing calls below reuse this
  // buffer after the good one, so the comparison after the run also shows that a refused call
  // leaves the earlier text in place.
  char mac[18] = "";
  int rc = 0;
  sockaddr_storage address{};
  int address_rc = -1;
  int none_rc = 0;
  node_.run([&] {
    rc = vesk_get_interface_mac_address(index, mac, sizeof(mac));
    // One byte short: the text would fit but not its terminator, and that is refused rather than
    // cut.
    EXPECT_EQ(vesk_get_interface_mac_address(index, mac, 17), -28);
    EXPECT_EQ(vesk_get_interface_mac_address(0, mac, sizeof(mac)), -22);
    // An index that no interface has (-2) is told apart from index 0, which no interface can have
    // (-22).
    EXPECT_EQ(vesk_get_interface_mac_address(999, mac, sizeof(mac)), -2);
    address_rc = vesk_get_interface_ipv4_address(index, &address);
    none_rc = vesk_get_interface_ipv4_address(1, &address);  // loopback has 127.0.0.1
    EXPECT_EQ(vesk_get_interface_ipv4_address(0, &address), -22);
    // This variant has no separate return code, so an unknown interface shows as address 0.
    EXPECT_EQ(vesk_get_interface_ipv4(999), 0u);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(address_rc, 0);
  EXPECT_EQ(none_rc, 0);
}

TEST_F(DeviceIds, WithoutAnyHardwareAddressTheFallbackIdIsUsed) {
  // A tun has no link-layer address, so its interface entry carries none and is passed over.
  ASSERT_GE(node_.open_tun("vtun0", "10.200.0.2/32"), 0);
  uint64_t id = 0;
  int rc = 0;
  node_.run([&] {
    id = vesk_get_linux_device_id();
    char mac[18];
    rc = vesk_get_interface_mac_address(static_cast<int>(if_nametoindex("vtun0")), mac, 18);
  });
  // The node has loopback and the tun at this point, so the fallback also shows that loopback does
  // not supply an id.
  EXPECT_EQ(id, kFallbackDeviceId);
  // Seven letters and the terminator make the eight bytes of the id, so the fallback reads as a C
  // string in memory.
  EXPECT_EQ(std::memcmp(&id, "UNKNOWN", 8), 0);
  // The interface exists, since a failed name lookup would pass index 0 and give -22. The -2
  // therefore stands for the missing MAC.
  EXPECT_EQ(rc, -2);

  // A link without an IPv4 address on node_'s end: enough for an id, but an address lookup on it
  // has to fail.
  vesk::lab::Link link = lab_.link(node_, "", peer_, "");
  ASSERT_TRUE(node_.sh("ip link set " + link.a_if + " address 02:00:00:00:00:01"));
  int no_address = 0;
  sockaddr_storage address{};
  node_.run([&] {
    id = vesk_get_linux_device_id();
    no_address = vesk_get_interface_ipv4_address(
        static_cast<int>(if_nametoindex(link.a_if.c_str())), &address);
  });
  // 02 lands in the lowest byte and 01 in bits 40 to 47; the four zero bytes between them are
  // ordinary parts of the address. The tun is still there and no longer matters.
  EXPECT_EQ(id, 0x0000010000000002ULL);
  EXPECT_EQ(no_address, -2);
}

TEST(OsRelease, ValuesVersionAndBlock) {
  char value[50] = "untouched";
  // A missing key returns false and leaves the caller's buffer as it was.
  EXPECT_FALSE(os_release_value("NAME=x\n", "ID", value));
  EXPECT_STREQ(value, "untouched");
  EXPECT_TRUE(os_release_value("ID=debian\nNAME=\"Debian GNU/Linux\"\n", "NAME", value));
  EXPECT_STREQ(value, "Debian GNU/Linux");
  EXPECT_TRUE(os_release_value("VERSION_ID=1\nID=x", "ID", value)) << "only at a line start";
  EXPECT_STREQ(value, "x");

  char version[20];
  os_version_from_texts("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", nullptr, nullptr,
                        version, sizeof(version));
  EXPECT_STREQ(version, "Debian GNU/Linux 12");  // cut to 19 characters
  // Without a PRETTY_NAME the next text is used. The cut at 19 characters falls just after a
  // space, which is kept.
  os_version_from_texts("NAME=x\n", "Red Hat Enterprise Linux release 9.3 (Plow)\n", nullptr,
                        version, sizeof(version));
  EXPECT_STREQ(version, "Red Hat Enterprise ");
  char wide[80];
  os_version_from_texts(nullptr, nullptr, "Fedora release 39 (Thirty Nine)\n", wide, sizeof(wide));
  EXPECT_STREQ(wide, "Fedora release 39 (Thirty Nine)");
  os_version_from_texts(nullptr, nullptr, nullptr, wide, sizeof(wide));
  EXPECT_STREQ(wide, "UNKNOWN");
  // An empty PRETTY_NAME counts as none, so the result is the same as with no texts at all.
  os_version_from_texts("PRETTY_NAME=\"\"\n", nullptr, nullptr, wide, sizeof(wide));
  EXPECT_STREQ(wide, "UNKNOWN");

  struct Case {
    const char* version_id;
    const char* major;
    const char* minor;
    const char* patch;
  };
  // Parsing stops at the first part that is not a number: in "1..2" the 2 does not move up to
  // minor, and in "3.x.1" the 1 is dropped. A fourth part is ignored. The patch stays empty for
  // "22.04" although PRETTY_NAME says 22.04.3, so the parts come from VERSION_ID alone.
  const Case cases[] = {
      {"\"22.04\"", "22", "04", ""}, {"12", "12", "", ""},  {"1.2.3", "1", "2", "3"},
      {"rolling", "", "", ""},       {"1..2", "1", "", ""}, {"3.x.1", "3", "", ""},
      {"4.5.6.7", "4", "5", "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_id);
    char block[DEVICE_INFO_OS_INFO_COUNT][kOsInfoFieldSize] = {};
    os_info_from_os_release(
        (std::string("NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=") +
         c.version_id + "\n")
            .c_str(),
        block);
    EXPECT_STREQ(block[OS_INFO_NAME], "Ubuntu");
    EXPECT_STREQ(block[OS_INFO_FULL_VERSION], "Ubuntu 22.04.3 LTS");
    EXPECT_STREQ(block[OS_INFO_MAJOR], c.major);
    EXPECT_STREQ(block[OS_INFO_MINOR], c.minor);
    EXPECT_STREQ(block[OS_INFO_PATCH], c.patch);
  }
}

TEST(OsRelease, ReadFromTheSystemsFiles) {
  VESK_NEED_ROOT();
  vesk::test::Netns netns("osr");
  ASSERT_TRUE(netns.ok());
  auto body = [] {
    // On many distributions this path is a symbolic link out of /etc. Removing it first makes the
    // write create a file here instead of following the link.
    unlink("/etc/os-release");
    vesk::test::write_file("/etc/os-release",
                           "NAME=\"Fixture OS\"\nVERSION_ID=\"7.1\"\n"
                           "PRETTY_NAME=\"Fixture OS 7.1 (Test)\"\n");
    char block[DEVICE_INFO_OS_INFO_COUNT][kOsInfoFieldSize];
    // Filled with a non-zero byte so that the empty fields expected below can only come from the
    // call writing a terminator there.
    std::memset(block, 'x', sizeof(block));
    vesk_fill_linux_os_info(block);
    utsname name;
    uname(&name);
    char host[256] = "";
    gethostname(host, sizeof(host));
    EXPECT_STREQ(block[OS_INFO_FULL_VERSION], "Fixture OS 7.1 (Test)");
    EXPECT_STREQ(block[OS_INFO_NAME], "Fixture OS");
    EXPECT_STREQ(block[OS_INFO_MAJOR], "7");
    EXPECT_STREQ(block[OS_INFO_MINOR], "1");
    EXPECT_STREQ(block[OS_INFO_PATCH], "");
    EXPECT_STREQ(block[OS_INFO_OS_ARCHITECTURE], name.machine);
    EXPECT_STREQ(block[OS_INFO_HOST_NAME], host);
    EXPECT_STREQ(block[OS_INFO_BUILD], "") << "left empty";

    char version[20];
    vesk_get_linux_os_version(version, sizeof(version));
    EXPECT_STREQ(version, "Fixture OS 7.1 (Tes");
    // With PRETTY_NAME gone, the version comes from the redhat-release file; NAME alone is not
    // used for it.
    vesk::test::write_file("/etc/os-release", "NAME=x\n");
    vesk::test::write_file("/etc/redhat-release", "CentOS Stream release 9\n");
    char wide[64];
    vesk_get_linux_os_version(wide, sizeof(wide));
    EXPECT_STREQ(wide, "CentOS Stream release 9");

    char text[20];
    vesk_get_linux_device_type(text, sizeof(text));
    EXPECT_STREQ(text, "Linux");
    vesk_get_linux_cpu_architecture(text, sizeof(text));
    EXPECT_STREQ(text, name.machine);
    EXPECT_EQ(vesk_get_linux_conn_type(), 3);
    EXPECT_EQ(vesk_get_linux_device_category(), 4);
    // Despite the function's name the value is a point in time, in seconds since the epoch, not a
    // duration. It is read before the current time, which is therefore its upper bound.
    uint64_t boot = vesk_get_linux_device_uptime();
    EXPECT_GT(boot, 1500000000u);
    EXPECT_LE(boot, static_cast<uint64_t>(time(nullptr)));
  };
  EXPECT_EQ(vesk::platform_test::in_private_system(netns.name(), body), "ok");
}

}  // namespace
