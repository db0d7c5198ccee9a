// The probes' lab: a client and a server namespace joined by one link (a veth, or a vde wire
// that delays every frame), a DualContext whose loop thread runs inside the client namespace
// (every probe socket is the client's), the loggers "main" and "prob", and tshark capturing on
// an interface of the lab to judge what went on the wire. Needs root; tests skip otherwise.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DualContext.h"
#include "InterfaceAddresses.h"
#include "ProbeResult.h"
#include "dem_logs.h"
#include "dns_responder.h"
#include "enums.pb.h"
#include "lab.h"
#include "notifications.pb.h"
#include "probe_run.h"
#include "spm.pb.h"
#include "test_support.h"

namespace vesk::dem::test {

inline const std::string kClientAddress = "10.1.0.1";
inline const std::string kServerAddress = "10.1.0.2";

inline proto::SyntheticProbingDestinations destination(
    const std::string& host, proto::spm_monitor_type type,
    proto::spm_transport_type transport = proto::internet, std::uint32_t port = 0) {
  proto::SyntheticProbingDestinations d;
  d.set_host(host);
  d.set_monitor_type(type);
  d.set_transport(transport);
  d.set_destination_type(proto::wan_dest);
  d.set_interval_user(60);
  if (port != 0) d.set_dst_port_ho(port);
  return d;
}

// The statistics record of a run, or a test failure when there is none.
inline proto::wan_monitor_dst_stats statsOf(const ProbeResult& result) {
  if (!result || result->index() != 1) {
    ADD_FAILURE() << "the run gave no statistics record";
    return {};
  }
  return std::get<proto::wan_monitor_dst_stats>(*result);
}

// tshark on one interface of a lab node, printing the given fields ("-e ip.src -e icmp.seq") of
// every packet that passes the capture filter, one tab-separated line each, as its dissectors
// read them. Stopped on destruction.
class WireCapture {
 public:
  WireCapture(const lab::Node& node, const std::string& interface, const std::string& filter,
              const std::string& fields) {
    output_ = dir_.file("packets");
    ok_ = tshark_.start("ip netns exec " + node.netns() + " sh -c \"tshark -l -n -i " + interface +
                            " -f '" + filter + "' -T fields " + fields + " 2>" +
                            dir_.file("tshark.err") + "\"",
                        output_);
    if (!ok_) ADD_FAILURE() << "tshark did not start";
  }

  // tshark says it captures a little before it does: live once a packet that poke() sends (it
  // is called again until then) has been printed.
  bool live(const std::function<void()>& poke) {
    const bool seen = ok_ && vesk::test::eventually(
                                 [&] {
                                   poke();
                                   return !lines().empty();
                                 },
                                 std::chrono::seconds(20));
    if (!seen)
      ADD_FAILURE() << "tshark captures nothing: "
                    << vesk::test::read_file(dir_.file("tshark.err"));
    return seen;
  }

  std::vector<std::string> lines() const {
    const std::string out = vesk::test::read_file(output_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The printed lines that pass keep, once there are count of them (or after timeout).
  std::vector<std::string> waitFor(std::size_t count,
                                   const std::function<bool(const std::string&)>& keep,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::string> kept;
    vesk::test::eventually(
        [&] {
          kept.clear();
          for (const std::string& line : lines()) {
            if (keep(line)) kept.push_back(line);
          }
          return kept.size() >= count;
        },
        timeout);
    return kept;
  }

 private:
  vesk::test::TempDir dir_;
  vesk::test::Child tshark_;
  std::string output_;
  bool ok_ = false;
};

class ProbeLabTest : public ::testing::Test {
 protected:
  // The client (10.1.0.1) and the server (10.1.0.2) on one link: a veth for delay 0, otherwise
  // a vde wire holding every frame back by delayMs each way. The context's loop starts in the
  // client namespace unless the test starts it itself (startLoopWith).
  void buildLab(int delayMs, bool startLoop = true) {
    link = delayMs == 0 ? lab.link(client, kClientAddress + "/24", server, kServerAddress + "/24")
                        : lab.delayed_link(client, kClientAddress + "/24", server,
                                           kServerAddress + "/24", delayMs);
    ASSERT_TRUE(lab.ok());
    // The link is ready once the server answers (a vde wire takes a moment to join).
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return client.try_sh("ping -c 1 -W 1 " + kServerAddress) == 0; }));
    if (startLoop) client.run([&] { context.run(); });
  }

  // The loop thread (and the lookups it starts) in the client namespace with the resolver
  // configuration that names the responder.
  void startLoopWith(const vesk::test::DnsResponder& dns) {
    dns.run_client([&] {
      context.run();
      return 0;
    });
  }

  // dnsmasq on the server's address with these records (and options), named by the client's
  // resolver configuration.
  std::unique_ptr<vesk::test::DnsResponder> serveDns(
      const std::map<std::string, std::string>& records,
      const std::vector<std::string>& extraOptions = {}) {
    vesk::test::DnsResponderOptions options;
    options.listen_address = kServerAddress;
    options.client = &client.ns();
    options.extra_options = extraOptions;
    auto dns = std::make_unique<vesk::test::DnsResponder>(server.ns(), records, options);
    EXPECT_TRUE(dns->ok());
    return dns;
  }

  // socat accepting connections on the port on every address of the server (IPv4 and IPv6).
  void listenTcp(std::uint32_t port) {
    const std::string text = std::to_string(port);
    ASSERT_TRUE(tcpListener.start("ip netns exec " + server.netns() + " socat TCP6-LISTEN:" + text +
                                      ",ipv6only=0,fork,reuseaddr,backlog=256 OPEN:/dev/null",
                                  files.file("socat.out")));
    ASSERT_TRUE(vesk::test::eventually([&] {
      return server.try_sh("ss -Hltn 'sport = :" + text + "' | grep -q LISTEN") == 0;
    })) << tcpListener.output();
  }

  template <typename Probe>
  std::shared_ptr<Probe> makeProbe(proto::SyntheticProbingDestinations d) {
    return std::make_shared<Probe>(context, interfaces, std::move(d), [](const ProbeResult&) {});
  }

  template <typename Probe>
  ProbeResult run(proto::SyntheticProbingDestinations d) {
    return runProbeOnce(makeProbe<Probe>(std::move(d)));
  }

  DemLogs logs;
  lab::Lab lab{"probe"};
  lab::Node& client = lab.node("c");
  lab::Node& server = lab.node("s");
  lab::Link link;
  InterfaceAddresses interfaces{boost::asio::ip::make_address(kClientAddress),
                                boost::asio::ip::make_address("0.0.0.0")};
  DualContext context;
  vesk::test::TempDir files;
  vesk::test::Child tcpListener;
};

}  // namespace vesk::dem::test
