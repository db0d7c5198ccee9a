// The module over its real in-tunnel configuration source and report sink, in a lab of two
// namespaces: the HTTPS stand-in of the API at 10.1.0.2 (its name resolved by dnsmasq) is also the
// out-of-tunnel gateway, so the built-in gateway ping crosses the link and its result must come
// back in an upload the stand-in receives. Disconnected, the module asks nothing for two report
// periods; connected again, it fetches and probes anew. A configuration that names this machine
// itself gets none of those destinations probed, while the gateway and the PoP are. About 40 s
// each.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DEMModule.h"
#include "VeskdCommConfig.h"
#include "VeskdCommReport.h"
#include "dem_logs.h"
#include "https_server.h"
#include "notifications.pb.h"
#include "test_support.h"
#include "tunnel_api_lab.h"

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using vesk::test::http_answer;

sockaddr_storage ipv4(const char* text) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, text, &address->sin_addr), 1) << text;
  return storage;
}

// An upload of the last-mile report that holds a sampled result of the gateway.
bool holdsGatewayResult(const std::string& body) {
  ::proto::tunnel_last_mile_info report;
  if (!report.ParseFromString(body)) return false;
  for (const auto& stats : report.last_mile_stats()) {
    for (const auto& destination : stats.destinations()) {
      if (destination.destination() == "10.1.0.2" && destination.sample_count() > 0) return true;
    }
  }
  return false;
}

// The destinations of an upload with a sampled result, by destination type.
std::multimap<int, std::string> sampledDestinations(const std::string& body) {
  std::multimap<int, std::string> sampled;
  ::proto::tunnel_last_mile_info report;
  if (!report.ParseFromString(body)) return sampled;
  for (const auto& stats : report.last_mile_stats()) {
    for (const auto& destination : stats.destinations()) {
      if (destination.sample_count() > 0) {
        sampled.emplace(destination.spm_destination_type(), destination.destination());
      }
    }
  }
  return sampled;
}

// The module's configuration and reports through the real API client, at the lab's API.
DEMModuleOptions apiOptions(uint16_t port) {
  const TunnelApiHost api{"api.test", port};
  DEMModuleOptions options;
  options.config_source = [api](bool ignore) {
    return std::make_shared<VeskdCommConfig>(ignore, api);
  };
  options.report_sink = [api](uint64_t device, const std::optional<std::string>& name,
                              bool ignore) {
    return std::make_unique<VeskdCommReport>(device, name, ignore, api);
  };
  return options;
}

TEST(DemModuleLab, TheGatewayPingReachesItsPeerAndLandsInTheNextUpload) {
  test::TunnelApiLab lab("dmod");
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  lab.server().route("/office_info", http_answer(200, R"({"acc": 7, "revision_dem": "1",
      "gw_ip": "10.1.0.2", "enable_dem_in_office_mode": false, "user_id": "42", "site_id": "9"})"));
  lab.server().route("/dem_configuration.json",
                     http_answer(200, R"({"proto.SyntheticProbingConfig": {"enabled": true,
                         "report_interval": 10, "destinations": []}})"));
  lab.server().route("/client_upload", http_answer(200));
  test::DemLogs logs;
  const auto uploaded = [&] {
    for (const auto& request : lab.server().requests()) {
      if (request.path == "/client_upload" && holdsGatewayResult(request.body)) return true;
    }
    return false;
  };

  lab.runClient([&] {
    DEMModule module({}, apiOptions(lab.port()));
    module.init(42, kNoLogDirectory, "6.0.1", true, std::string("lab-client"), std::nullopt);
    module.spm_enabled(true);
    module.start();
    SdpState state;
    state.tunnel_state = dembus::connected;
    state.tunnel_interface_address = ipv4("10.1.0.1");
    state.oot_adapter_address = ipv4("10.1.0.1");
    state.oot_gw_address = ipv4("10.1.0.2");
    state.pop_address = ipv4("10.1.0.2");
    state.pop_id = 1;
    state.configure_interval = 10;
    module.update(state, false);
    // The ping's first run comes 15 s after the set is built, the upload at the next period.
    ASSERT_TRUE(vesk::test::eventually(uploaded, 45s));

    // Disconnected: no request at all for two report periods.
    state.tunnel_state = dembus::disconnected;
    module.update(state, false);
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return logs.sink().count("connected/office -> disconnected returning") == 1; }));
    (void)module.view();
    const std::size_t asked = lab.server().requests().size();
    std::this_thread::sleep_for(20s);  // the quiet time is what is measured
    EXPECT_EQ(lab.server().requests().size(), asked);

    // Connected again: the fetch starts at once and the probes and uploads restart.
    state.tunnel_state = dembus::connected;
    module.update(state, false);
    EXPECT_TRUE(vesk::test::eventually([&] {
      return logs.sink().count(
                 "restarting probes/reporting: oot_changed=false mac_changed=false "
                 "tunnel_changed=false connected_transition=true") == 1 &&
             lab.server().requests().size() > asked;
    }));
    module.stop();
  });
  EXPECT_EQ(logs.sink().count("disabled -> enabled"), 1u);
}

// The API's configuration names this machine six ways: three loopback and unspecified
// literals, a name that resolves to loopback (dnsmasq), the client's own LAN address and a name
// that resolves to that; a web destination on the LAN neighbour redirects to the LAN address.
// None of them is probed: nothing of TCP or ICMP goes to the client's loopback interface (an
// nftables counter; the kernel delivers there what the machine sends to any of its addresses,
// and the lab's dnsmasq answers there over UDP), a server on every address of the client sees
// no connection, no upload carries them, and the log names their positions, never their hosts.
// The gateway, the PoP and the web destination, all on the LAN neighbour, are probed and
// uploaded as before.
TEST(DemModuleLab, AConfigurationNamingThisMachineProbesNoneOfIt) {
  test::TunnelApiLab lab("dself");
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  auto& client = lab.lab().node("c");
  ASSERT_TRUE(client.sh(
      "nft add table inet own && nft add chain inet own out '{ type filter hook output priority "
      "0; }' && nft add rule inet own out oif lo meta l4proto '{ tcp, icmp, ipv6-icmp }' counter"));
  const auto loopbackPackets = [&] {
    std::string out;
    EXPECT_TRUE(client.sh("nft list chain inet own out", &out));
    const std::size_t at = out.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 8));
  };
  lab.server().route("/office_info", http_answer(200, R"({"acc": 7, "revision_dem": "1",
      "gw_ip": "10.1.0.2", "enable_dem_in_office_mode": false, "user_id": "42", "site_id": "9"})"));
  const std::vector<std::string> hosts = {"127.0.0.1", "::1",      "0.0.0.0",
                                          "loop.test", "10.1.0.1", "self.test"};
  vesk::test::HttpsServer own(
      vesk::test::HttpsServerOptions{false, {"localhost"}, "0.0.0.0", 8099, client.netns()});
  vesk::test::HttpsServer web(vesk::test::HttpsServerOptions{
      false, {"localhost"}, "10.1.0.2", 80, lab.lab().node("s").netns()});
  ASSERT_TRUE(own.start() && web.start());
  web.route("/", http_answer(302, "", {{"Location", "http://10.1.0.1:8099/"}}));
  lab.server().route("/dem_configuration.json",
                     http_answer(200, R"({"proto.SyntheticProbingConfig": {
      "enabled": true, "report_interval": 10, "destinations": [
        {"host": "127.0.0.1", "monitor_type": "tcp", "transport": "internet", "interval_user": 5,
         "dst_port_ho": 8099},
        {"host": "::1", "monitor_type": "http", "transport": "internet", "interval_user": 5,
         "dst_port_ho": 8099},
        {"host": "0.0.0.0", "monitor_type": "icmp", "transport": "internet", "interval_user": 5},
        {"host": "loop.test", "monitor_type": "tcp", "transport": "internet", "interval_user": 5,
         "dst_port_ho": 8099},
        {"host": "10.1.0.1", "monitor_type": "tcp", "transport": "internet", "interval_user": 5,
         "dst_port_ho": 8099},
        {"host": "self.test", "monitor_type": "tcp", "transport": "internet", "interval_user": 5,
         "dst_port_ho": 8099},
        {"host": "10.1.0.2", "monitor_type": "http", "transport": "internet", "interval_user": 5,
         "destination_type": "internet_dest"}]}})"));
  lab.server().route("/client_upload", http_answer(200));
  test::DemLogs logs;
  // Every destination an upload carried a sampled result of, by type.
  const auto uploaded = [&] {
    std::multimap<int, std::string> all;
    for (const auto& request : lab.server().requests()) {
      if (request.path == "/client_upload") all.merge(sampledDestinations(request.body));
    }
    return all;
  };
  const auto has = [](const std::multimap<int, std::string>& sampled, int type) {
    const auto found = sampled.find(type);
    return found != sampled.end() && found->second == "10.1.0.2";
  };

  lab.runClient([&] {
    DEMModule module({}, apiOptions(lab.port()));
    module.init(42, kNoLogDirectory, "6.0.1", true, std::string("lab-client"), std::nullopt);
    module.spm_enabled(true);
    module.pop_probe_enabled(true, false);
    module.start();
    SdpState state;
    state.tunnel_state = dembus::connected;
    state.tunnel_interface_address = ipv4("10.1.0.1");
    state.oot_adapter_address = ipv4("10.1.0.1");
    state.oot_gw_address = ipv4("10.1.0.2");
    state.pop_address = ipv4("10.1.0.2");
    state.pop_id = 1;
    state.configure_interval = 10;
    module.update(state, false);
    // The probes' first runs come 15 s after the set is built, the upload at the next period.
    EXPECT_TRUE(vesk::test::eventually(
        [&] {
          const auto sampled = uploaded();
          return has(sampled, ::proto::lan_gw_dest) && has(sampled, ::proto::pop_dest) &&
                 has(sampled, ::proto::internet_dest) && web.connections() > 0 &&
                 logs.sink().count(
                     "TCPConnectProbe: the configured destination 4 resolves to an "
                     "address of this machine itself: not probed") == 1 &&
                 logs.sink().count(
                     "TCPConnectProbe: the configured destination 6 resolves to an "
                     "address of this machine itself: not probed") == 1;
        },
        45s))
        << logs.sink().text();
    module.stop();
  });
  for (int position : {1, 2, 3, 5}) {
    EXPECT_EQ(
        logs.sink().count("Not probing the configured destination " + std::to_string(position) +
                          ": its host is an address of this machine itself"),
        1U);
  }
  for (const auto& [type, destination] : uploaded()) {
    EXPECT_EQ(std::find(hosts.begin(), hosts.end(), destination), hosts.end()) << destination;
  }
  for (const auto& line : logs.sink().lines()) {
    if (line.level < spdlog::level::warn) continue;
    for (const std::string& host : hosts) {
      EXPECT_EQ(line.text.find("loop.test"), std::string::npos) << line.text;
      if (line.text.starts_with("Not probing") || line.text.starts_with("TCPConnectProbe")) {
        EXPECT_EQ(line.text.find(host), std::string::npos) << line.text;
      }
    }
  }
  EXPECT_EQ(loopbackPackets(), 0U);
  EXPECT_EQ(own.connections(), 0);
}

}  // namespace
}  // namespace vesk::dem
