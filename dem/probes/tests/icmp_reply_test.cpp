// What the ping probe reads from its raw socket, on datagrams the kernel made (an echo reply,
// a router's host-unreachable, the request itself when pinging this host) and damaged ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IcmpReply.h"

namespace vesk::dem {
namespace {

std::vector<std::uint8_t> bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Captured from a raw socket: 10.5.0.2 answering echo 1 of identifier 0x1234; 10.5.0.2 (a
// router) reporting echo 2 to 10.6.0.7 unreachable; echo 3 sent to 127.0.0.1 seen on the way in.
const std::string kEchoReply =
    "4500002a42b800004001240f0a0500020a05000100008d1b123400017665736b2064656d2070696e672e";
const std::string kHostUnreachable =
    "45c0004642b90000400123320a0500020a0500010301fcfe000000004500002a93ee4000400192d20a0500010a"
    "0600070800851a123400027665736b2064656d2070696e672e";
const std::string kOwnRequest =
    "4500002a4b9240004001f13e7f0000017f00000108008519123400037665736b2064656d2070696e672e";

TEST(IcmpReply, NamesTheEchoItIsAbout) {
  const auto reply = readIcmpReply(bytes(kEchoReply));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, kIcmpEchoReply);
  EXPECT_EQ(reply->source.to_string(), "10.5.0.2");
  EXPECT_EQ(reply->ttl, 64);
  EXPECT_EQ(reply->ipHeaderLength, 20U);
  ASSERT_TRUE(reply->echo.has_value());
  EXPECT_EQ(reply->echo->target.to_string(), "10.5.0.2");
  EXPECT_EQ(reply->echo->identifier, 0x1234);
  EXPECT_EQ(reply->echo->sequence, 1);

  // The router's message leaves its own identifier and sequence 0; the quoted request names
  // where the echo went and which it was.
  const auto unreachable = readIcmpReply(bytes(kHostUnreachable));
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_EQ(unreachable->type, 3);
  EXPECT_EQ(unreachable->code, 1);
  EXPECT_EQ(unreachable->source.to_string(), "10.5.0.2");
  ASSERT_TRUE(unreachable->echo.has_value());
  EXPECT_EQ(unreachable->echo->target.to_string(), "10.6.0.7");
  EXPECT_EQ(unreachable->echo->identifier, 0x1234);
  EXPECT_EQ(unreachable->echo->sequence, 2);

  const auto own = readIcmpReply(bytes(kOwnRequest));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->type, kIcmpEchoRequest);
  EXPECT_FALSE(own->echo.has_value());
}

TEST(IcmpReply, DamagedDatagramsAreNotRead) {
  const std::vector<std::uint8_t> whole = bytes(kEchoReply);
  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> copy = whole;
    copy[at] = value;
    return copy;
  };
  EXPECT_FALSE(readIcmpReply(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 27)));
  EXPECT_FALSE(readIcmpReply(changed(0, 0x65)));  // not IPv4
  EXPECT_FALSE(readIcmpReply(changed(0, 0x44)));  // a header shorter than 20 bytes
  EXPECT_FALSE(readIcmpReply(changed(0, 0x4f)));  // options the datagram does not hold
  EXPECT_TRUE(readIcmpReply(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 28)));

  // An error message whose quote is cut, or quotes something other than an echo request.
  std::vector<std::uint8_t> cut = bytes(kHostUnreachable);
  cut.resize(20 + 8 + 20 + 7);
  ASSERT_TRUE(readIcmpReply(cut).has_value());
  EXPECT_FALSE(readIcmpReply(cut)->echo.has_value());
  std::vector<std::uint8_t> udp = bytes(kHostUnreachable);
  udp[20 + 8 + 9] = 17;
  EXPECT_FALSE(readIcmpReply(udp)->echo.has_value());
}

TEST(IcmpReply, EchoRequestAndTypeNames) {
  // The request the kernel answered above, as the probe writes it: its checksum is 0x0800
  // more than the reply's, whose type is 0 where the request's is 8.
  const auto request = echoRequest(0x1234, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()),
            bytes("0800851b123400017665736b2064656d2070696e672e"));
  EXPECT_EQ(icmpTypeName(0), "echo_reply");
  EXPECT_EQ(icmpTypeName(3), "destination_unreachable");
  EXPECT_EQ(icmpTypeName(11), "time_exceeded");
  EXPECT_EQ(icmpTypeName(18), "address_reply");
  EXPECT_EQ(icmpTypeName(7), "unknown");
  EXPECT_EQ(icmpTypeName(200), "unknown");
}

}  // namespace
}  // namespace vesk::dem
