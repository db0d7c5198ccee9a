// A chain of namespaces for the traceroute walk, client - r1 - r2 - server, whose two routers
// forward and answer with time exceeded at once (no rate limit). Shared by the traceroute tests
// and the benchmark.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "probe_lab.h"
#include "proto/dataflow/measures/measures.pb.h"
#include "proto/dataflow/measures/producers/traceroute_measure.pb.h"

namespace vesk::dem::test {

inline const std::string kChainClient = "10.2.1.1";
inline const std::string kChainTarget = "10.2.3.2";
// Who answers each time to live: r1 and r2 from the side facing the client, then the server.
inline const std::vector<std::string> kChainPath = {"10.2.1.2", "10.2.2.2", kChainTarget};

inline std::uint32_t hostOrder(const std::string& dotted) {
  return boost::asio::ip::make_address_v4(dotted).to_uint();
}

class RouteLabTest : public ProbeLabTest {
 public:
  using Measure = ::proto::dataflow::measures::producers::TracerouteMeasure;

 protected:

  // The chain, each link delayed by delayMs each way (0: plain veths); the context's loop in
  // the client with a resolver configuration that names nothing (a name that is not an address
  // fails at once). The hop prober's worker thread joins the network namespace of the thread
  // that makes the first try, so one process walks in one chain only: ctest runs each test in a
  // process of its own.
  void buildChain(int delayMs = 0) {
    auto join = [&](lab::Node& a, const std::string& aCidr, lab::Node& b,
                    const std::string& bCidr) {
      return delayMs == 0 ? lab.link(a, aCidr, b, bCidr)
                          : lab.delayed_link(a, aCidr, b, bCidr, delayMs);
    };
    link = join(client, kChainClient + "/24", r1, "10.2.1.2/24");
    join(r1, "10.2.2.1/24", r2, "10.2.2.2/24");
    join(r2, "10.2.3.1/24", server, kChainTarget + "/24");
    ASSERT_TRUE(lab.ok());
    for (lab::Node* router : {&r1, &r2}) {
      ASSERT_TRUE(router->sh("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0"));
    }
    ASSERT_TRUE(client.route("10.2.0.0/16 via 10.2.1.2"));
    ASSERT_TRUE(r1.route("10.2.3.0/24 via 10.2.2.2"));
    ASSERT_TRUE(r2.route("10.2.1.0/24 via 10.2.2.1"));
    ASSERT_TRUE(server.route("10.2.0.0/16 via 10.2.3.1"));
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return client.try_sh("ping -c 1 -W 1 " + kChainTarget) == 0; }));
    vesk::test::write_file(chainDir.file("resolv.conf"), "nameserver 127.0.0.1\n");
    vesk::test::run_with_resolv_conf(client.ns(), chainDir.file("resolv.conf"), [&] {
      context.run();
      return 0;
    });
    interfaces.oot_interface_ip = boost::asio::ip::make_address(kChainClient);
  }

  static proto::SyntheticProbingDestinations traced(
      const std::string& host, std::uint32_t id,
      proto::spm_transport_type transport = proto::internet) {
    proto::SyntheticProbingDestinations d = destination(host, proto::traceroute, transport);
    d.set_id(id);
    return d;
  }

  static Measure measureOf(const ProbeResult& result) {
    if (!result || result->index() != 0) {
      ADD_FAILURE() << "the run gave no measure";
      return {};
    }
    return std::get<::proto::dataflow::measures::Measures>(*result).traceroute();
  }

  lab::Node& r1 = lab.node("r1");
  lab::Node& r2 = lab.node("r2");
  vesk::test::TempDir chainDir;
};

}  // namespace vesk::dem::test
