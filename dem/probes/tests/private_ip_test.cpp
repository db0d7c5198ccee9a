// Which addresses count as private for the in-tunnel API gate, and which as this machine's own
// network for the web probes' redirects.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrivateIP.h"

namespace vesk::dem::test {
namespace {

std::uint32_t networkOrder(const std::string& dotted) {
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &parsed), 1) << dotted;
  return parsed.s_addr;
}

struct AddressCase {
  const char* address;
  bool isPrivate;   // isPrivateIP (IPv4 only)
  bool isInternal;  // isInternalAddress
};

TEST(PrivateIP, TheGateRangesAndThisMachinesNetworks) {
  const std::vector<AddressCase> cases = {
      {"10.0.0.1", true, true},         {"10.255.255.255", true, true},
      {"169.254.0.1", true, true},      {"172.16.0.0", true, true},
      {"172.31.255.255", true, true},   {"192.168.1.1", true, true},
      {"172.15.255.255", false, false}, {"172.32.0.0", false, false},
      {"169.253.1.1", false, false},    {"192.169.0.1", false, false},
      {"11.0.0.1", false, false},       {"100.64.0.1", false, false},
      {"224.0.0.1", false, false},      {"127.0.0.1", false, true},
      {"0.0.0.0", false, true},         {"0.1.2.3", false, true},
      {"93.184.216.34", false, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isPrivateIP(networkOrder(c.address)), c.isPrivate);
    EXPECT_EQ(isInternalAddress(boost::asio::ip::make_address(c.address)), c.isInternal);
  }
  // The same number read in the other byte order is another address: 10.0.0.1 backwards starts
  // with 1.
  EXPECT_FALSE(isPrivateIP(ntohl(networkOrder("10.0.0.1"))));

  const std::vector<std::pair<const char*, bool>> v6 = {
      {"::1", true},          {"::", true},
      {"fe80::1", true},      {"fd00::1", true},
      {"fc00::1", true},      {"::ffff:10.1.2.3", true},
      {"2001:db8::1", false}, {"::ffff:8.8.8.8", false},
      {"ff02::1", false},
  };
  for (const auto& [address, internal] : v6) {
    SCOPED_TRACE(address);
    EXPECT_EQ(isInternalAddress(boost::asio::ip::make_address(address)), internal);
  }
}

}  // namespace
}  // namespace vesk::dem::test
