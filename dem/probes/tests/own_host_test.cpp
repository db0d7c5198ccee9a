// No probe sends anything to this machine itself: names that resolve to loopback or to the
// unspecified address (dnsmasq in the lab), a redirect there, a DNS destination that would knock
// on another port of the machine's own resolver. Local servers and an nftables counter on the
// client's loopback interface show that nothing went there; each probe says so once, without
// the host. The probes measure from no particular address, so that nothing but the refusal
// keeps their traffic off loopback.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DNSProbe.h"
#include "HTTPProbe.h"
#include "HTTPSProbe.h"
#include "PingProbe.h"
#include "PrivateIP.h"
#include "TCPConnectProbe.h"
#include "TracerouteProbe.h"
#include "http_peers.h"
#include "https_server.h"
#include "probe_lab.h"

namespace vesk::dem::test {
namespace {

using vesk::test::http_answer;
using vesk::test::HttpsServer;
using vesk::test::HttpsServerOptions;

constexpr std::uint32_t kLocalPort = 8099;

HttpsServerOptions local(const lab::Node& node, bool tls, int port) {
  HttpsServerOptions options;
  options.tls = tls;
  options.names = kServerNames;
  options.address = "127.0.0.1";
  options.port = port;
  options.netns = node.netns();
  return options;
}

class OwnHostLab : public ProbeLabTest {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    trustedTestPki();
    buildLab(0, false);
    // "mixed.test" has the neighbour's address and this machine's.
    vesk::test::write_file(files.file("hosts"),
                           kServerAddress + " mixed.test\n127.0.0.1 mixed.test\n");
    dns = serveDns({{"loop.test", "127.0.0.1"},
                    {"six.test", "::1"},
                    {"zero.test", "0.0.0.0"},
                    {"self.test", kClientAddress}},
                   {"--addn-hosts=" + files.file("hosts")});
    startLoopWith(*dns);
    interfaces.oot_interface_ip = boost::asio::ip::make_address("0.0.0.0");
    // What leaves the client for its own loopback interface.
    ASSERT_TRUE(
        client.sh("nft add table inet own && nft add chain inet own out '{ type filter hook "
                  "output priority 0; }' && nft add rule inet own out oif lo counter"));
  }

  std::uint64_t loopbackPackets() {
    std::string out;
    EXPECT_TRUE(client.sh("nft list chain inet own out", &out));
    const std::size_t at = out.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 8));
  }

  // Two runs of one probe: no record either time, and one warning for both.
  template <typename Probe>
  void refusedTwice(const proto::SyntheticProbingDestinations& d, const char* className) {
    refusedTwice(makeProbe<Probe>(d), className);
  }
  template <typename Probe>
  void refusedTwice(const std::shared_ptr<Probe>& probe, const char* className) {
    const proto::SyntheticProbingDestinations& d = probe->probeDestination();
    SCOPED_TRACE(std::string(className) + " " + d.host());
    logs.sink().clear();
    EXPECT_FALSE(runProbeOnce(probe).has_value());
    EXPECT_FALSE(runProbeOnce(probe).has_value());
    const std::string warning = std::string(className) +
                                ": the destination resolves to an address of this machine "
                                "itself: not probed";
    EXPECT_EQ(logs.sink().count(warning), 1U) << logs.sink().text();
    for (const auto& line : logs.sink().lines()) {
      // (A traceroute run also warns that it measures from no particular address.)
      if (line.level >= spdlog::level::warn &&
          line.text.find("interface_ip not IPv4") == std::string::npos) {
        EXPECT_EQ(line.text.find(d.host()), std::string::npos) << line.text;
      }
    }
  }

  std::unique_ptr<vesk::test::DnsResponder> dns;
};

TEST_F(OwnHostLab, NoProbeSendsToAnAddressOfThisMachine) {
  HttpsServer web(local(client, false, 80));
  HttpsServer secure(local(client, true, 443));
  HttpsServer other(local(client, false, kLocalPort));
  ASSERT_TRUE(web.start() && secure.start() && other.start());

  for (const char* host : {"loop.test", "six.test", "zero.test"}) {
    refusedTwice<TCPConnectProbe>(destination(host, proto::tcp, proto::internet, kLocalPort),
                                  "TCPConnectProbe");
    refusedTwice<HTTPProbe>(destination(host, proto::http), "HTTPProbe");
    refusedTwice<HTTPSProbe>(destination(host, proto::https), "HTTPSProbe");
  }
  for (const char* host : {"loop.test", "zero.test", "127.0.0.1", "0.0.0.0"}) {
    refusedTwice<PingProbe>(destination(host, proto::icmp), "PingProbe");
    refusedTwice<TracerouteProbe>(destination(host, proto::traceroute), "TracerouteProbe");
  }
  EXPECT_EQ(web.connections() + secure.connections() + other.connections(), 0);
  EXPECT_EQ(loopbackPackets(), 0U);
  // The counter does see what goes there.
  client.try_sh("ping -c 1 -W 1 127.0.0.1");
  EXPECT_GT(loopbackPackets(), 0U);
}

// The addresses of this machine's own interfaces are refused as loopback is: its LAN address,
// as a literal and as a name, a public address it holds and an IPv6 one, also as redirect
// targets. Servers on every address of the client see no connection and nothing goes to the
// loopback interface (where the kernel delivers what the machine sends itself), while the LAN
// neighbour is probed as before. The interfaces are read at each run: an address that moves
// from the neighbour to this machine is probed, then refused.
TEST_F(OwnHostLab, NoProbeSendsToAnAddressOfThisMachinesInterfaces) {
  ASSERT_TRUE(client.address(link.a_if, "203.0.113.9/32"));
  ASSERT_TRUE(client.sh("ip addr add fd00:1::1/64 dev " + link.a_if + " nodad"));
  const auto everywhere = [&](bool tls, int port) {
    HttpsServerOptions options = local(client, tls, port);
    options.address = "0.0.0.0";
    return options;
  };
  HttpsServer web(everywhere(false, 80));
  HttpsServer secure(everywhere(true, 443));
  HttpsServer other(everywhere(false, kLocalPort));
  HttpsServer site(HttpsServerOptions{false, kServerNames, kServerAddress, 80, server.netns()});
  ASSERT_TRUE(web.start() && secure.start() && other.start() && site.start());

  for (const char* host : {"10.1.0.1", "self.test", "203.0.113.9", "fd00:1::1"}) {
    refusedTwice<TCPConnectProbe>(destination(host, proto::tcp, proto::internet, kLocalPort),
                                  "TCPConnectProbe");
    refusedTwice<HTTPProbe>(destination(host, proto::http), "HTTPProbe");
    refusedTwice<HTTPSProbe>(destination(host, proto::https), "HTTPSProbe");
  }
  for (const char* host : {"10.1.0.1", "self.test", "203.0.113.9"}) {
    refusedTwice<PingProbe>(destination(host, proto::icmp), "PingProbe");
    refusedTwice<TracerouteProbe>(destination(host, proto::traceroute), "TracerouteProbe");
  }
  for (const std::string location : {"http://10.1.0.1:8099/", "http://self.test:8099/",
                                     "http://203.0.113.9:8099/", "http://[fd00:1::1]:8099/"}) {
    SCOPED_TRACE(location);
    site.route("/", http_answer(302, "", {{"Location", location}}));
    EXPECT_EQ(statsOf(run<HTTPProbe>(destination(kServerAddress, proto::http))).packet_loss(), 0U);
  }
  EXPECT_EQ(site.connections(), 4);
  EXPECT_EQ(web.connections() + secure.connections() + other.connections(), 0);

  // The neighbour's address, then this machine's.
  ASSERT_TRUE(server.address(link.b_if, "10.1.0.9/24"));
  auto moved = makeProbe<PingProbe>(destination("10.1.0.9", proto::icmp));
  EXPECT_EQ(statsOf(runProbeOnce(moved)).packet_loss(), 0U);
  ASSERT_TRUE(server.sh("ip addr del 10.1.0.9/24 dev " + link.b_if));
  ASSERT_TRUE(client.address(link.a_if, "10.1.0.9/24"));
  refusedTwice(moved, "PingProbe");
  EXPECT_EQ(loopbackPackets(), 0U);
}

// A name that resolves to the neighbour and to this machine is not probed at all, whichever of
// its addresses a probe would take.
TEST_F(OwnHostLab, ANameAlsoResolvingHereIsNotProbed) {
  HttpsServer here(local(client, false, kLocalPort));
  HttpsServer there(
      HttpsServerOptions{false, kServerNames, kServerAddress, kLocalPort, server.netns()});
  ASSERT_TRUE(here.start() && there.start());
  refusedTwice<TCPConnectProbe>(destination("mixed.test", proto::tcp, proto::internet, kLocalPort),
                                "TCPConnectProbe");
  auto web = destination("mixed.test", proto::http);
  web.set_dst_port_ho(kLocalPort);
  refusedTwice<HTTPProbe>(web, "HTTPProbe");
  refusedTwice<PingProbe>(destination("mixed.test", proto::icmp), "PingProbe");
  EXPECT_EQ(here.connections() + there.connections(), 0);
  EXPECT_EQ(loopbackPackets(), 0U);
}

// The server is in this machine's network, so its redirects may lead anywhere there, but not
// onto the machine itself: such a redirect ends the run with the answer that asked for it.
TEST_F(OwnHostLab, ARedirectToThisMachineIsNotFollowed) {
  HttpsServer there(local(client, false, kLocalPort));
  HttpsServer site(HttpsServerOptions{false, kServerNames, kServerAddress, 80, server.netns()});
  ASSERT_TRUE(there.start() && site.start());
  for (const std::string location : {"http://127.0.0.1:8099/", "http://loop.test:8099/",
                                     "http://[::1]:8099/", "http://0.0.0.0:8099/"}) {
    SCOPED_TRACE(location);
    site.route("/", http_answer(302, "", {{"Location", location}}));
    const auto stats = statsOf(run<HTTPProbe>(destination(kServerAddress, proto::http)));
    EXPECT_EQ(stats.packet_loss(), 0U);
  }
  EXPECT_EQ(there.connections(), 0);
  EXPECT_EQ(loopbackPackets(), 0U);
}

// With the machine's own resolver among the servers, a DNS destination asks port 53 only:
// another port there is some other local service.
TEST_F(OwnHostLab, ADnsProbeKnocksOnNoOtherPortOfTheLocalResolver) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  std::shared_ptr<DNSProbe> probe;
  vesk::test::run_with_resolv_conf(client.ns(), dir.file("resolv.conf"), [&] {
    probe =
        makeProbe<DNSProbe>(destination("example.test", proto::dns, proto::internet, kLocalPort));
    return 0;
  });
  ASSERT_TRUE(probe);
  EXPECT_FALSE(runProbeOnce(probe).has_value());
  EXPECT_FALSE(runProbeOnce(probe).has_value());
  EXPECT_EQ(logs.sink().count("DNSProbe: the destination names another port than 53 while a DNS "
                              "server is this machine itself: not probed"),
            1U)
      << logs.sink().text();
  EXPECT_EQ(loopbackPackets(), 0U);
}

struct AddressCase {
  const char* host;
  bool literal;
  bool probeable;
};

TEST(OwnHost, WhichAddressesAreThisMachine) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1", true, false},
      {"127.255.0.9", true, false},
      {"127.1", true, false},
      {"0x7f.0.0.1", true, false},
      {"2130706433", true, false},
      {"0.0.0.0", true, false},
      {"0.1.2.3", true, false},
      {"0", true, false},
      {"::1", true, false},
      {"::", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:0.0.0.0", true, false},
      {"::1%lo", true, false},
      {"10.1.0.1", true, false},
      {"::ffff:10.1.0.1", true, false},
      {"fe80::5%eth0", true, false},
      {"2001:db8::7", true, false},
      {"10.1.0.2", true, true},
      {"169.254.1.3", true, true},
      {"192.168.1.1", true, true},
      {"169.254.1.1", true, true},
      {"172.16.0.1", true, true},
      {"100.64.0.1", true, true},
      {"8.8.8.8", true, true},
      {"fe80::1%eth0", true, true},
      {"fd00::1", true, true},
      {"::ffff:10.0.0.1", true, true},
      {"2001:db8::1", true, true},
      {"localhost", false, true},
      {"loop.test", false, true},
      {"1.2.3.4.example", false, true},
  };
  // The interfaces of a machine on 10.1.0.1 with a link-local and a global IPv6 address.
  const OwnAddresses own({boost::asio::ip::make_address("10.1.0.1"),
                          boost::asio::ip::make_address("fe80::5"),
                          boost::asio::ip::make_address("2001:db8::7")});
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.host);
    const auto address = addressLiteral(c.host);
    EXPECT_EQ(address.has_value(), c.literal);
    if (address) {
      EXPECT_EQ(isProbeableAddress(*address, own), c.probeable);
    }
  }
  // Read from the kernel, the machine's interfaces hold its loopback address.
  EXPECT_TRUE(OwnAddresses::now().holds(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(OwnAddresses::now().holds(boost::asio::ip::make_address("::ffff:127.0.0.1")));
}

}  // namespace
}  // namespace vesk::dem::test
