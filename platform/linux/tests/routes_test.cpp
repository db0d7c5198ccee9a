// The route manager and the route set-ups against the kernel's main table in a namespace with
// a veth uplink (10.1.0.1 behind the gateway 10.1.0.2) and a tun, as `ip -j route` shows it.
#include <arpa/inet.h>
#include <net/if.h>

#include <set>
#include <string>
#include <vector>

#include "lab.h"
#include "platform_fixture.h"
#include "test_support.h"
#include "vesk-routes.h"

namespace {

using vesk::platform_test::routes_of;

using vesk::platform_test::ip;

// Drives the route functions inside the client node's namespace. The route manager's list lives in
// the test process and is kept between calls, so setup, change and restore act on the same
// entries, and snapshots can be taken outside client_.run. Kernel work has to go through it.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab_);
    link_ = lab_.link(client_, "10.1.0.1/24", up_, "10.1.0.2/24");
    // The tunnel device has to exist before initial_ is read and before setup() names it as the
    // device of its routes.
    ASSERT_GE(client_.open_tun("vtun0"), 0);
    ASSERT_TRUE(client_.route("default via 10.1.0.2 metric 100"));
    uplink_ = link_.a_if;
    initial_ = routes_of(client_);
  }
  // The uplink's routes and the given ones.
  std::set<std::string> with(std::initializer_list<std::string> added) {
    std::set<std::string> expected = initial_;
    expected.insert(added.begin(), added.end());
    return expected;
  }
  // Returns null on success or the error text. The starting text makes a body that never ran look
  // like a failure and not like success.
  const char* setup(uint32_t metric = 50) {
    const char* error = "not run";
    client_.run([&] {
      error = vesk_setup_routes(ip("203.0.113.5"), "vtun0", ip("10.64.0.0"), 10, ip("10.64.0.53"),
                                ip("10.64.0.54"), metric);
    });
    return error;
  }
  // Replaces the subnet routes: in include mode the given subnets go through the tunnel, in
  // exclude mode they go through the uplink and the tunnel gets a default route. Takes the vector
  // by value because the call is given a pointer to its elements.
  const char* change(std::vector<route_subnet> subnets, bool exclude, uint32_t metric = 50) {
    const char* error = "not run";
    client_.run([&] {
      error =
          vesk_change_tun_routes("vtun0", subnets.data(), subnets.size(), exclude, metric, true);
    });
    return error;
  }
  void restore() {
    client_.run([] { restore_routing_table(); });
  }

  vesk::lab::Lab lab_{"rt"};
  vesk::lab::Node& client_ = lab_.node("c");
  vesk::lab::Node& up_ = lab_.node("u");
  vesk::lab::Link link_;
  std::string uplink_;
  std::set<std::string> initial_;
  vesk::test::LogCapture log_;
};

TEST_F(Routes, AuthenticatedSetIsInstalledOnceAndRestoreReturnsTheTable) {
  ASSERT_EQ(setup(), nullptr) << route_manager_error();
  std::set<std::string> authenticated =
      with({"203.0.113.5 via 10.1.0.2 dev " + uplink_ + " metric 50 proto 86",
            "10.64.0.53 dev vtun0 metric 50 proto 86", "10.64.0.54 dev vtun0 metric 50 proto 86",
            "10.64.0.0/10 dev vtun0 metric 50 proto 86"});
  EXPECT_EQ(routes_of(client_), authenticated);
  EXPECT_EQ(route_manager_last_apply_requests(), 4u);

  // The same set again: every route is already there, so nothing is sent.
  ASSERT_EQ(setup(), nullptr);
  EXPECT_EQ(route_manager_last_apply_requests(), 0u);
  EXPECT_EQ(routes_of(client_), authenticated);

  int interface = 0;
  int uplink = 0;
  client_.run([&] {
    interface = vesk_get_default_route_ifindex();
    // Looked up inside the namespace, because interface names and their numbers belong to a
    // namespace.
    uplink = static_cast<int>(if_nametoindex(uplink_.c_str()));
  });
  EXPECT_EQ(interface, uplink);

  restore();
  EXPECT_EQ(routes_of(client_), initial_);
  route_entry entries[8];
  EXPECT_EQ(route_manager_snapshot(entries, 8), 0u);
  client_.run([&] { interface = vesk_get_default_route_ifindex(); });
  // The kernel still has its default route here, as the table check above shows; -2 says that the
  // set-up's record of it was dropped by the restore.
  EXPECT_EQ(interface, -2);
}

TEST_F(Routes, SplitTunnelSwitchReplacesOnlyTheSubnetRoutes) {
  EXPECT_STREQ(change({{ip("192.0.2.0"), 24}}, true), "Failed to find default route")
      << "exclude mode needs the PoP route of a set-up";
  ASSERT_EQ(setup(), nullptr);
  std::set<std::string> hosts = {"203.0.113.5 via 10.1.0.2 dev " + uplink_ + " metric 50 proto 86",
                                 "10.64.0.53 dev vtun0 metric 50 proto 86",
                                 "10.64.0.54 dev vtun0 metric 50 proto 86"};

  ASSERT_EQ(change({{ip("10.10.0.0"), 16}, {ip("10.20.0.0"), 16}}, false), nullptr);
  std::set<std::string> include = initial_;
  include.insert(hosts.begin(), hosts.end());
  include.insert(
      {"10.10.0.0/16 dev vtun0 metric 50 proto 86", "10.20.0.0/16 dev vtun0 metric 50 proto 86"});
  EXPECT_EQ(routes_of(client_), include);

  ASSERT_EQ(change({{ip("192.0.2.0"), 24}}, true), nullptr);
  std::set<std::string> exclude = initial_;
  exclude.insert(hosts.begin(), hosts.end());
  // The tunnel default has metric 50 and the uplink default 100, so both can stand in the table
  // and the tunnel one is preferred.
  exclude.insert({"192.0.2.0/24 via 10.1.0.2 dev " + uplink_ + " metric 50 proto 86",
                  "default dev vtun0 metric 50 proto 86"});
  EXPECT_EQ(routes_of(client_), exclude);
  EXPECT_EQ(route_manager_last_apply_requests(), 4u) << "two subnets out, two routes in";

  // Include mode with no routes leaves the host routes alone.
  ASSERT_EQ(change({}, false), nullptr);
  std::set<std::string> none = initial_;
  none.insert(hosts.begin(), hosts.end());
  EXPECT_EQ(routes_of(client_), none);
}

TEST_F(Routes, RoutesThatAlreadyExistedAreAdoptedAndLeftInPlace) {
  // An administrator's route equal to one the tunnel wants, and a route of the daemon's own
  // protocol left behind by a run that did not clean up.
  ASSERT_TRUE(client_.route("10.10.0.0/16 dev vtun0 metric 50"));
  ASSERT_TRUE(client_.route("198.51.100.0/24 dev vtun0 proto 86"));
  // Holds the kernel's text for both routes before the manager sees them. The comparison at the
  // end therefore also shows that the adopted route kept its original protocol.
  std::set<std::string> before = routes_of(client_);
  ASSERT_EQ(setup(), nullptr);
  ASSERT_EQ(change({{ip("10.10.0.0"), 16}}, false), nullptr);
  route_entry entries[8];
  size_t n = route_manager_snapshot(entries, 8);
  bool adopted = false;
  for (size_t i = 0; i < n; ++i) {
    if (entries[i].destination == ip("10.10.0.0")) {
      adopted = (entries[i].flags & ROUTE_FLAG_ADOPTED) != 0;
    }
  }
  EXPECT_TRUE(adopted);

  // Restore removes what the manager installed, but an entry flagged as adopted was in the kernel
  // first and has to survive.
  restore();
  std::set<std::string> after = before;
  after.erase("198.51.100.0/24 dev vtun0 proto 86");
  EXPECT_EQ(routes_of(client_), after) << "the adopted route stays, the stale one goes";
  EXPECT_TRUE(log_.contains("removed 1 routes left by an earlier run"));
}

TEST_F(Routes, DefaultRouteWithTheSameMetricFailsWithItsExplanation) {
  // A route with another metric is a separate route, so this adds a default with metric 0 beside
  // the one with metric 100.
  ASSERT_TRUE(client_.sh("ip route replace default via 10.1.0.2 metric 0"));
  ASSERT_EQ(setup(0), nullptr);
  // Exclude mode with no subnets wants just the tunnel's default route, and at metric 0 that
  // collides with the one added above. The set-up before it succeeds at the same metric because
  // its routes have other destinations.
  const char* error = change({}, true, 0);
  const std::string text =
      "Failed to connect: Cannot create VPN default route: A default route with metric 0 already "
      "exists on this system. To fix this: change the default routes metric to a value greater "
      "than 0. ";
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error), text);
  EXPECT_TRUE(log_.contains(text));
}

TEST_F(Routes, DeletionsThatFailAreKeptAndRetried) {
  ASSERT_EQ(setup(), nullptr);
  // A route the kernel lost already (deleted behind the manager's back) counts as removed.
  ASSERT_TRUE(client_.sh("ip route del 10.64.0.53"));
  client_.run([&] {
    // Without the capability the kernel refuses every deletion. It is raised again in the same
    // body because it belongs to the calling thread, and the retry below needs it.
    ASSERT_TRUE(vesk::platform_test::set_net_admin(false));
    restore_routing_table();
    ASSERT_TRUE(vesk::platform_test::set_net_admin(true));
  });
  EXPECT_TRUE(log_.contains("failed to remove some routes"));
  // Every refused deletion is still tracked, marked for removal.
  route_entry entries[8];
  size_t tracked = route_manager_snapshot(entries, 8);
  // The route deleted by hand is among the four: the request for it was refused for lack of
  // permission, so the manager could not learn that it was gone.
  EXPECT_EQ(tracked, 4u);
  for (size_t i = 0; i < tracked; ++i) {
    // Both flags have to be set: one says that the entry should go, the other that the kernel is
    // still thought to have it.
    EXPECT_EQ(entries[i].flags & (ROUTE_FLAG_REMOVE | ROUTE_FLAG_INSTALLED),
              ROUTE_FLAG_REMOVE | ROUTE_FLAG_INSTALLED);
  }
  // The retry deletes them; the one the kernel lost already counts as deleted.
  bool applied = false;
  client_.run([&] { applied = route_manager_apply(); });
  EXPECT_TRUE(applied) << route_manager_error();
  EXPECT_EQ(route_manager_snapshot(entries, 8), 0u);
  EXPECT_EQ(routes_of(client_), initial_);
}

TEST_F(Routes, DisabledRoutesLeaveTheKernelAndComeBack) {
  ASSERT_EQ(setup(), nullptr);
  std::set<std::string> authenticated = routes_of(client_);
  client_.run([] { vesk_disable_all_routes(); });
  EXPECT_EQ(routes_of(client_), initial_);
  route_entry entries[8];
  EXPECT_EQ(route_manager_snapshot(entries, 8), 4u) << "disabled entries stay in the list";
  client_.run([] {
    // The entries were kept with their gateways and metrics, so enabling them and applying
    // rebuilds the table without a new set-up.
    route_manager_enable_all();
    EXPECT_TRUE(route_manager_apply());
  });
  EXPECT_EQ(routes_of(client_), authenticated);
}

TEST_F(Routes, DefaultRouteFactsBeforeAnySetUp) {
  // Starts at a value that is not a valid result, so the later 0 has to come from the call.
  uint32_t gateway = 1;
  int interface = 0;
  int uplink = 0;
  client_.run([&] {
    vesk_get_default_route(&gateway, &interface);
    uplink = static_cast<int>(if_nametoindex(uplink_.c_str()));
  });
  EXPECT_EQ(gateway, ip("10.1.0.2")) << "looked up afresh";
  EXPECT_EQ(interface, uplink);
  ASSERT_TRUE(client_.sh("ip route del default"));
  client_.run([&] { vesk_get_default_route(&gateway, &interface); });
  EXPECT_EQ(gateway, 0u);
  // Without a default route the pair is gateway 0 and interface -2, never a stale copy of the
  // values read before.
  EXPECT_EQ(interface, -2);
  // Starts as true so that the false below must come from the call. No default route and no set-up
  // to compare with does not count as a move.
  bool moved = true;
  int from = 0;
  int to = 0;
  client_.run([&] { moved = vesk_default_route_moved(&from, &to); });
  EXPECT_FALSE(moved);
}

}  // namespace
