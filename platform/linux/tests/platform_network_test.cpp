// The platform network object: its validation (which touches nothing), and the connection's
// phases in a namespace with a veth uplink and a private /etc, as iproute2 and resolv.conf
// show them after each call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "LinuxPlatformNetwork.h"
#include "common/ipc.pb-c.h"
#include "lab.h"
#include "platform_fixture.h"
#include "test_support.h"
#include "vesk-dns.h"
#include "vesk-tun.h"

namespace {

using vesk::AuthenticatedNetworkConfiguration;
using vesk::Ipv4Route;
using vesk::LinuxPlatformNetwork;
using vesk::NetworkOperationResult;
using vesk::TrafficPolicy;
using vesk::UnauthenticatedNetworkConfiguration;
using vesk::platform_test::routes_here;
using vesk::test::read_file;

using vesk::platform_test::ip;

constexpr char kUserResolvConf[] = "nameserver 192.0.2.1\n";

// The inputs of an authenticated apply, with defaults that are valid together. A test changes a
// field and calls view() again, so consecutive applies differ in just that field.
struct Authenticated {
  uint32_t tunnel = ip("10.200.0.3");
  uint32_t server = ip("203.0.113.5");
  std::vector<uint32_t> dns = {ip("10.64.0.53"), ip("10.64.0.54"), ip("10.64.0.55")};
  std::vector<std::string_view> domains = {"corp.example"};
  TrafficPolicy policy = TrafficPolicy::ExcludeRoutes;
  std::vector<Ipv4Route> routes = {{ip("192.0.2.0"), 24}};

  AuthenticatedNetworkConfiguration view() const {
    return {tunnel, server, dns, domains, policy, routes, -1, 0};
  }
};

// Joins the error number and the description, so one comparison checks both: EIO with "Failed to
// configure DNS" reads "5 Failed to configure DNS".
std::string failure(const NetworkOperationResult& result) {
  return std::to_string(result.error.value()) + " " + result.description;
}

// No tunnel is ever opened on this object, so ENODEV marks a configuration that passed validation,
// while EINVAL shows that it was refused before the missing device was noticed.
TEST(PlatformNetworkValidation, RefusesBadConfigurationsBeforeLookingAtTheDevice) {
  LinuxPlatformNetwork network(60, false, 0);
  struct Case {
    const char* name;
    std::function<void(Authenticated&)> change;
    int error;
    const char* description;
  };
  const Case cases[] = {
      {"include without routes",
       [](Authenticated& a) {
         // Both changes are needed: the default policy is ExcludeRoutes, for which an empty route
         // list is accepted, as the last case shows.
         a.policy = TrafficPolicy::IncludeRoutes;
         a.routes.clear();
       },
       EINVAL, "Included traffic policy requires at least one route"},
      {"all traffic with a route", [](Authenticated& a) { a.policy = TrafficPolicy::AllTraffic; },
       EINVAL, "All-traffic policy does not accept individual routes"},
      {"unknown policy", [](Authenticated& a) { a.policy = static_cast<TrafficPolicy>(3); }, EINVAL,
       "Invalid authenticated traffic policy"},
      {"NUL inside a domain",
       [](Authenticated& a) { a.domains = {std::string_view("corp\0evil", 9)}; }, EINVAL,
       "DNS search domain contains a NUL character"},
      {"line break inside a domain",
       [](Authenticated& a) { a.domains = {"corp.example\nnameserver 203.0.113.66"}; }, EINVAL,
       "DNS search domain is not a host name"},
      {"prefix 33",
       [](Authenticated& a) {
         // One more than the 32 bits of an IPv4 address; the later case with 32 is the accepted
         // edge.
         a.routes = {{ip("192.0.2.0"), 33}};
       },
       EINVAL, "Invalid IPv4 prefix length"},
      {"valid, but no device", [](Authenticated&) {}, ENODEV, "No active local tunnel"},
      {"prefix 32 and an empty domain are fine",
       [](Authenticated& a) {
         // Two accepted edges in one case: a single-host route and a search domain of length zero.
         a.routes = {{ip("192.0.2.1"), 32}};
         a.domains = {""};
       },
       ENODEV, "No active local tunnel"},
      {"exclude with no routes is fine", [](Authenticated& a) { a.routes.clear(); }, ENODEV,
       "No active local tunnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticated a;
    // The change is made to a fresh set of defaults, so no case inherits the damage of the one
    // before it.
    c.change(a);
    NetworkOperationResult result = network.applyAuthenticatedConfiguration(a.view());
    // Comparing error codes compares their categories too, so the same number from another
    // category would fail here.
    EXPECT_EQ(result.error, std::error_code(c.error, std::generic_category()));
    EXPECT_EQ(result.description, c.description);
    EXPECT_FALSE(result.tunnelDescriptor.has_value());
  }
  EXPECT_STREQ(network.tunnelDeviceName(), "");
  // Office mode without a device only reverts.
  NetworkOperationResult office =
      network.updateOfficeModeAddress({ip("10.200.0.9"), 0, {}, {}, -1});
  EXPECT_FALSE(office.error);
  EXPECT_FALSE(office.tunnelDescriptor.has_value());
}

// Gives each test a client node whose default route leads over a veth pair to a second node. Test
// bodies go through run(), which executes them in a forked child inside the client's namespace,
// and compare the whole main table with initial_ plus the routes they expect.
class PlatformNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab_);
    link_ = lab_.link(client_, "10.1.0.1/24", up_, "10.1.0.2/24");
    ASSERT_TRUE(client_.route("default via 10.1.0.2 metric 100"));
    initial_ = vesk::platform_test::routes_of(client_);
  }
  // The body works on the child's copy of memory, so variables it changes keep their old values in
  // the parent; the checks have to be made inside the body.
  void run(const std::function<void()>& body) {
    EXPECT_EQ(vesk::platform_test::in_private_system(client_.netns(),
                                                     [&] {
                                                       // Unlinking first removes the name itself, even
                                                       // where it is a symbolic link, so the write below
                                                       // creates a new file with known content.
                                                       unlink(kResolvConf);
                                                       vesk::test::write_file(kResolvConf,
                                                                              kUserResolvConf);
                                                       body();
                                                     }),
              "ok");
  }
  // The result describes the complete table, so comparing with it catches routes left behind as
  // well as routes that are missing.
  std::set<std::string> with(std::initializer_list<std::string> added) const {
    std::set<std::string> expected = initial_;
    expected.insert(added.begin(), added.end());
    return expected;
  }

  // The lab has to be declared before the node references, because members are initialised in
  // declaration order and both references are taken from it.
  vesk::lab::Lab lab_{"pn"};
  vesk::lab::Node& client_ = lab_.node("c");
  vesk::lab::Node& up_ = lab_.node("u");
  vesk::lab::Link link_;
  std::set<std::string> initial_;
};

// An unchanged number is the tests' sign that the file was not replaced by a new one. If stat
// fails, the zeroed struct gives 0.
ino_t inode(const char* path) {
  struct stat st {};
  stat(path, &st);
  return st.st_ino;
}

// Relies on the wording of the route log messages. The capture has to be created just before the
// call under test, or messages of earlier calls would count as well.
bool touched_routes(const vesk::test::LogCapture& log) {
  return log.contains("creating route") || log.contains("deleting route");
}

// Walks one object through the whole life of a connection. The steps build on each other: every
// expected set is derived from the one before, and the same Authenticated object collects the
// changes.
TEST_F(PlatformNetwork, PhasesOfAConnection) {
  run([&] {
    LinuxPlatformNetwork network(60, false, 0);
    NetworkOperationResult unauth = network.applyUnauthenticatedConfiguration(
        {ip("10.200.0.2"), ip("203.0.113.10"), {}, {}, -1});
    ASSERT_FALSE(unauth.error) << failure(unauth);
    ASSERT_TRUE(unauth.tunnelDescriptor.has_value());
    int fd = *unauth.tunnelDescriptor;
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_STREQ(network.tunnelDeviceName(), "tun0");
    // The metric 60 is the first constructor argument. At this stage one host route through the
    // tunnel is added and the user's DNS file stays as it was.
    EXPECT_EQ(routes_here(), with({"203.0.113.10 dev tun0 metric 60 proto 86"}));
    EXPECT_EQ(read_file(kResolvConf), kUserResolvConf);

    // First authenticated apply: everything.
    Authenticated a;
    NetworkOperationResult full = network.applyAuthenticatedConfiguration(a.view());
    ASSERT_FALSE(full.error) << failure(full);
    EXPECT_EQ(full.tunnelDescriptor, fd);
    EXPECT_EQ(vesk_get_tun_ip(), ip("10.200.0.3"));
    const std::set<std::string> authenticated = with({
        "203.0.113.5 via 10.1.0.2 dev " + link_.a_if + " metric 60 proto 86",
        "10.64.0.53 dev tun0 metric 60 proto 86",
        "10.64.0.54 dev tun0 metric 60 proto 86",
        "192.0.2.0/24 via 10.1.0.2 dev " + link_.a_if + " metric 60 proto 86",
        "default dev tun0 metric 60 proto 86",
    });
    EXPECT_EQ(routes_here(), authenticated);
    EXPECT_EQ(read_file(kResolvConf),
              "# Generated by Vesk client\nnameserver 10.64.0.53\nnameserver 10.64.0.54\n"
              "nameserver 10.64.0.55\nsearch corp.example \n");

    // The same again changes nothing.
    ino_t dns_file = inode(kResolvConf);
    // Created after the full apply, so the route messages of that apply are not in it.
    vesk::test::LogCapture same_log;
    NetworkOperationResult same = network.applyAuthenticatedConfiguration(a.view());
    ASSERT_FALSE(same.error) << failure(same);
    EXPECT_EQ(same.tunnelDescriptor, fd);
    EXPECT_FALSE(touched_routes(same_log));
    EXPECT_EQ(inode(kResolvConf), dns_file);

    // DNS only: the third server.
    a.dns[2] = ip("10.64.0.56");
    vesk::test::LogCapture dns_log;
    ASSERT_FALSE(network.applyAuthenticatedConfiguration(a.view()).error);
    EXPECT_FALSE(touched_routes(dns_log));
    EXPECT_NE(read_file(kResolvConf).find("nameserver 10.64.0.56\n"), std::string::npos);
    EXPECT_EQ(routes_here(), authenticated);

    // Routes only: another excluded subnet.
    a.routes.push_back({ip("198.51.100.0"), 24});
    // Read again because the DNS change above wrote the file, so the earlier number may no longer
    // be the current one.
    dns_file = inode(kResolvConf);
    ASSERT_FALSE(network.applyAuthenticatedConfiguration(a.view()).error);
    EXPECT_EQ(inode(kResolvConf), dns_file);
    std::set<std::string> more = authenticated;
    more.insert("198.51.100.0/24 via 10.1.0.2 dev " + link_.a_if + " metric 60 proto 86");
    EXPECT_EQ(routes_here(), more);

    // A new first DNS server rebuilds the host routes.
    a.dns[0] = ip("10.64.0.60");
    ASSERT_FALSE(network.applyAuthenticatedConfiguration(a.view()).error);
    std::set<std::string> rebuilt = more;
    rebuilt.erase("10.64.0.53 dev tun0 metric 60 proto 86");
    rebuilt.insert("10.64.0.60 dev tun0 metric 60 proto 86");
    EXPECT_EQ(routes_here(), rebuilt);
    EXPECT_EQ(read_file(kResolvConf).find("10.64.0.53"), std::string::npos);

    // Office mode keeps the device but nothing else.
    NetworkOperationResult office =
        network.updateOfficeModeAddress({ip("10.200.0.9"), 0, {}, {}, -1});
    ASSERT_FALSE(office.error) << failure(office);
    EXPECT_EQ(office.tunnelDescriptor, fd);
    EXPECT_STREQ(network.tunnelDeviceName(), "tun0");
    EXPECT_EQ(vesk_get_tun_ip(), ip("10.200.0.9"));
    // The tunnel is still up with its new address, yet the table is back to its starting state:
    // even the server's host route is gone.
    EXPECT_EQ(routes_here(), initial_);
    EXPECT_EQ(read_file(kResolvConf), kUserResolvConf);

    // After office mode the next authenticated apply is a full one again.
    ASSERT_FALSE(network.applyAuthenticatedConfiguration(a.view()).error);
    // The object a still holds the added subnet and the changed DNS servers, so a full apply must
    // arrive at the last expected set and not at the first one.
    EXPECT_EQ(routes_here(), rebuilt);

    network.teardown();
    EXPECT_STREQ(network.tunnelDeviceName(), "");
    EXPECT_EQ(routes_here(), initial_);
    EXPECT_EQ(read_file(kResolvConf), kUserResolvConf);
    // A non-zero exit status from ip means that no interface of that name exists.
    EXPECT_NE(vesk::test::run_command("ip link show tun0"), 0) << "the device is gone";
  });
}

// Covers a failure in each of the two phases. Both must end without a device, because a
// half-configured tunnel would otherwise stay in the child's namespace.
TEST_F(PlatformNetwork, FailedStepsUndoWhatTheyMust) {
  run([&] {
    LinuxPlatformNetwork network(60, false, 0);
    // Without a default route the service address is unroutable: nothing may stay behind.
    ASSERT_EQ(vesk::test::run_command("ip route del default"), 0);
    NetworkOperationResult refused = network.applyUnauthenticatedConfiguration(
        {ip("10.200.0.2"), ip("203.0.113.10"), {}, {}, -1});
    EXPECT_EQ(failure(refused), "5 Failed to configure unauthenticated routes");
    EXPECT_STREQ(network.tunnelDeviceName(), "") << "torn down";
    EXPECT_NE(vesk::test::run_command("ip link show tun0"), 0);
    // Restored with the same metric, since the last check compares the table with initial_, which
    // contains this route.
    ASSERT_EQ(vesk::test::run_command("ip route add default via 10.1.0.2 metric 100"), 0);

    // A DNS file that cannot be read fails the first apply and tears everything down.
    ASSERT_FALSE(
        network
            .applyUnauthenticatedConfiguration({ip("10.200.0.2"), ip("203.0.113.10"), {}, {}, -1})
            .error);
    // The first phase does not touch the DNS file, so removing it between the phases makes the
    // authenticated apply the one that fails.
    unlink(kResolvConf);
    Authenticated a;
    NetworkOperationResult dns = network.applyAuthenticatedConfiguration(a.view());
    EXPECT_EQ(failure(dns), "5 Failed to configure DNS");
    EXPECT_STREQ(network.tunnelDeviceName(), "");
    // The routes of the successful first phase must go too, not just those of the failed apply.
    EXPECT_EQ(routes_here(), initial_);
  });
}

// Serialises the connect settings as the connection receives them. The has_ flags are needed
// because protobuf-c leaves out an optional number whose flag is unset. Padding goes into a string
// field to reach a wanted message size, and with padding 0 that field is absent.
std::string packed(uint32_t metric, uint32_t append, bool resolved, size_t padding = 0) {
  IPCCfg cfg = IPC__CFG__INIT;
  cfg.has_route_metric = true;
  cfg.route_metric = metric;
  cfg.has_dns_append = true;
  cfg.dns_append = append;
  cfg.has_use_systemd_resolv = true;
  cfg.use_systemd_resolv = resolved;
  // Must live until the pack call below, because the message holds a pointer into it.
  std::string filler(padding, 'p');
  if (padding > 0) cfg.user_defined_cc = filler.data();
  std::string out(ipc__cfg__get_packed_size(&cfg), '\0');
  ipc__cfg__pack(&cfg, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

TEST_F(PlatformNetwork, PrepareConnectionTakesTheConnectSettings) {
  run([&] {
    LinuxPlatformNetwork network(60, false, 0);
    const std::error_code invalid(EINVAL, std::generic_category());
    // Both values are the highest accepted: the refused calls further down use metric 65536 and
    // append 3.
    ASSERT_FALSE(network.prepareConnection(packed(65535, 2, false)));
    // A second call before any tunnel exists replaces the settings of the first, so the route
    // below has metric 70 and not 65535.
    ASSERT_FALSE(network.prepareConnection(packed(70, 0, false)));
    ASSERT_FALSE(
        network
            .applyUnauthenticatedConfiguration({ip("10.200.0.2"), ip("203.0.113.10"), {}, {}, -1})
            .error);
    EXPECT_EQ(routes_here(), with({"203.0.113.10 dev tun0 metric 70 proto 86"}));

    // Refused configurations change nothing, and leave the open tunnel alone.
    EXPECT_EQ(network.prepareConnection(packed(65536, 0, false)), invalid);
    EXPECT_EQ(network.prepareConnection(packed(50, 3, false)), invalid);
    // Bytes of 0xff have the continuation bit set, so the first tag never ends and the text is not
    // a protobuf message.
    EXPECT_EQ(network.prepareConnection("\xff\xff\xff"), invalid);
    // The padding's own length prefix grows with it, so the sizes are found by trying.
    auto of_size = [](size_t size) {
      // Returns the first message that is at least as large as asked. A size can be skipped where
      // the length prefix grows: going from 127 to 128 padding bytes adds two bytes to the
      // message. That is why the callers assert the exact size.
      size_t padding = 1;
      while (packed(50, 0, false, padding).size() < size) ++padding;
      return packed(50, 0, false, padding);
    };
    std::string exact = of_size(4096);
    ASSERT_EQ(exact.size(), 4096u);
    std::string over = of_size(4097);
    ASSERT_EQ(over.size(), 4097u);
    // With 4096 bytes accepted below and 4097 refused here, the limit is shown to include 4096.
    EXPECT_EQ(network.prepareConnection(over), invalid);
    EXPECT_STREQ(network.tunnelDeviceName(), "tun0");
    EXPECT_EQ(routes_here(), with({"203.0.113.10 dev tun0 metric 70 proto 86"}));

    // An accepted one starts the connection afresh with its metric.
    ASSERT_FALSE(network.prepareConnection(exact));
    // Accepting new settings closes the tunnel that was open and removes its route, so the caller
    // has to apply the unauthenticated configuration again.
    EXPECT_STREQ(network.tunnelDeviceName(), "");
    EXPECT_EQ(routes_here(), initial_);
    ASSERT_FALSE(
        network
            .applyUnauthenticatedConfiguration({ip("10.200.0.2"), ip("203.0.113.10"), {}, {}, -1})
            .error);
    EXPECT_EQ(routes_here(), with({"203.0.113.10 dev tun0 metric 50 proto 86"}));
  });
}

}  // namespace
