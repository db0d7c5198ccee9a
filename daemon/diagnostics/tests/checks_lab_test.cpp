// The checks through their run entry point on the Linux environment, against real peers in the
// lab's namespaces: routes and a tun device, real ping, /etc/hosts of the test's own, dnsmasq
// and unbound as DNS64, HTTP stand-ins for the captive-portal pages, the tests' HTTPS server for
// the provider's services and the office information, openssl s_server for the TLS cases, socat
// listeners and dnsmasq for the transport ports.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaptivePortalChecks.h"
#include "CheckCatalogue.h"
#include "DiagEnvironmentLinux.h"
#include "DiagnosticEndpoints.h"
#include "DiagnosticProbeUtils.h"
#include "DiagnosticRunner.h"
#include "InternetChecks.h"
#include "LocalNetworkChecks.h"
#include "OfficeChecks.h"
#include "diagnostics-build-config.h"
#include "dns64_resolver.h"
#include "dns_responder.h"
#include "https_server.h"
#include "probe_lab.h"
#include "steering-build-config.h"
#include "test_ca.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

using std::chrono::steady_clock;
using test::kClientAddress;
using test::kSecondServerAddress;
using test::kServerAddress;
using test::msSince;

// A check of the catalogue by its id, bound to environment.
std::shared_ptr<IDiagnosticCheck> catalogueCheck(DiagEnvironmentBase* environment,
                                                 const std::string& id) {
  for (auto& check : builtinDiagnosticChecks(environment)) {
    if (check->id() == id) return check;
  }
  ADD_FAILURE() << "no check " << id;
  return nullptr;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The host of a URL "scheme://host/...".
std::string urlHost(const std::string& url) {
  const size_t start = url.find("://") + 3;
  return url.substr(start, url.find_first_of(":/", start) - start);
}

// The tests' HTTP(S) server on address:port of the server namespace, for those names (plain HTTP
// without names), started.
std::unique_ptr<vesk::test::HttpsServer> labServer(test::ProbeLab& lab, const std::string& address,
                                                   int port, std::vector<std::string> names) {
  vesk::test::HttpsServerOptions options;
  options.tls = !names.empty();
  if (options.tls) options.names = std::move(names);
  options.address = address;
  options.port = port;
  options.netns = lab.server().netns();
  auto server = std::make_unique<vesk::test::HttpsServer>(options);
  if (!server->start()) return nullptr;
  return server;
}

TEST(LocalChecksInTheLab, RoutesGatewayPingAndTunnelAdapter) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  ASSERT_TRUE(lab.client().route(std::string("default via ") + kServerAddress));
  const DiagnosticRunOptions options;
  lab.inClient([&] {
    DiagEnvironmentLinux env;
    const CheckResult active = detail::ActiveInterfaceCheck(&env).run(options);
    EXPECT_EQ(active.status, CheckStatus::pass);
    EXPECT_EQ(active.evidence,
              std::string("interface ") + kClientAddress + ", adapter " + lab.link().a_if);
    EXPECT_EQ(detail::DefaultRouteCheck(&env).run(options).evidence,
              std::string("Default gateway ") + kServerAddress + " reachable through interface " +
                  kClientAddress + ".");
    // Real iputils output: the rtt line ends the evidence.
    const CheckResult latency = detail::GatewayLatencyCheck(&env).run(options);
    EXPECT_EQ(latency.status, CheckStatus::pass) << latency.evidence;
    EXPECT_TRUE(contains(latency.evidence, std::string("Ping to ") + kServerAddress +
                                               " completed. rtt min/avg/max/mdev = "))
        << latency.evidence;
    EXPECT_EQ(detail::VeskAdapterCheck(&env).run(options).status, CheckStatus::skipped);
  });

  // A tun device of the client's appears as the adapter of a disconnected client.
  ASSERT_GE(lab.client().open_tun("vesk0", "10.77.0.2/32"), 0);
  lab.inClient([&] {
    DiagEnvironmentLinux env;
    const CheckResult adapter = detail::VeskAdapterCheck(&env).run(options);
    EXPECT_EQ(adapter.status, CheckStatus::pass);
    EXPECT_EQ(adapter.summary,
              "Vesk network adapter is present. The tunnel is not currently connected.");
    EXPECT_EQ(adapter.evidence,
              "Adapter: vesk0, UP, IP 10.77.0.2; client state is disconnected or not "
              "tunnel-connected");
  });

  // Without a default route the dependent checks are skipped and nothing is sent.
  ASSERT_TRUE(lab.client().sh("ip route del default"));
  lab.inClient([&] {
    DiagEnvironmentLinux env;
    EXPECT_EQ(detail::ActiveInterfaceCheck(&env).run(options).status, CheckStatus::fail);
    EXPECT_EQ(detail::DefaultRouteCheck(&env).run(options).status, CheckStatus::fail);
    const CheckResult latency = detail::GatewayLatencyCheck(&env).run(options);
    EXPECT_EQ(latency.status, CheckStatus::skipped);
    EXPECT_EQ(latency.evidence, "No default gateway was available.");
    EXPECT_EQ(detail::InternetAccessCheck(&env).run(options).status, CheckStatus::skipped);
  });
}

TEST(InternetChecksInTheLab, PingLoopbackHostsAndLocation) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  const std::string target(internetPingTarget);
  ASSERT_TRUE(lab.server().sh("ip address add " + target + "/32 dev lo"));
  ASSERT_TRUE(lab.client().route(std::string("default via ") + kServerAddress));

  const std::string geoHost = urlHost(std::string(geolocationServiceUrl));
  auto geo = labServer(lab, kServerAddress, 443, {geoHost});
  ASSERT_NE(geo, nullptr);
  geo->route(
      "/pub/getMyLocation",
      vesk::test::http_answer(200, R"({"country":"NL","city":"Delft","ip":"198.51.100.9"})"));
  const test::TrustOnly trust(geo->ca_file());

  const DiagnosticRunOptions options;
  const std::string hosts = std::string("127.0.0.1 localhost\n::1 localhost\n") + kServerAddress +
                            " " + geoHost + "\n# 10.0.0.1 api." + config::kServiceDomain +
                            "\n10.0.0.2 API." + config::kNonProductionDomain + "  # staging\n" +
                            "10.0.0.3 a." + config::kNonProductionDomain + " b." +
                            config::kNonProductionDomain + "\n10.0.0.4 x." +
                            config::kCompanyDomain + "\n";
  lab.inClientWithHosts(hosts, [&] {
    DiagEnvironmentLinux env;
    const CheckResult ping = detail::InternetPingCheck(&env).run(options);
    EXPECT_EQ(ping.status, CheckStatus::pass) << ping.evidence;
    EXPECT_TRUE(contains(ping.evidence, "completed. rtt min/avg/max/mdev = ")) << ping.evidence;
    EXPECT_EQ(detail::LoopbackLiteralCheck(&env).run(options).status, CheckStatus::pass);
    EXPECT_EQ(detail::LocalhostResolutionCheck(&env).run(options).status, CheckStatus::pass);

    // Commented lines do not count; letter case does not matter; each domain once, in order of
    // its first line.
    const CheckResult overrides = detail::HostsOverridesCheck(&env).run(options);
    EXPECT_EQ(overrides.status, CheckStatus::warn);
    EXPECT_EQ(overrides.evidence, std::string("Matched domains: ") + config::kNonProductionDomain +
                                      ", " + config::kCompanyDomain);

    const CheckResult location = detail::PublicIpLocationCheck(&env).run(options);
    EXPECT_EQ(location.status, CheckStatus::pass) << location.evidence;
    EXPECT_EQ(location.summary,
              "Geolocation data retrieved: country NL, city Delft, ip 198.51.100.9.");
    const CheckResult service = catalogueCheck(&env, "vesk.location")->run(options);
    EXPECT_EQ(service.status, CheckStatus::pass) << service.evidence;
    EXPECT_EQ(service.summary,
              "Location service retrieved: country NL, city Delft, ip 198.51.100.9.");
  });

  ASSERT_TRUE(lab.server().sh("ip address del " + target + "/32 dev lo"));
  lab.inClientWithHosts("127.0.1.1 localhost\n", [&] {
    DiagEnvironmentLinux env;
    EXPECT_EQ(detail::InternetPingCheck(&env).run(options).status, CheckStatus::warn);
    const CheckResult localhost = detail::LocalhostResolutionCheck(&env).run(options);
    EXPECT_EQ(localhost.status, CheckStatus::fail);
    EXPECT_EQ(localhost.evidence, "Resolved to: 127.0.1.1");
    const CheckResult overrides = detail::HostsOverridesCheck(&env).run(options);
    EXPECT_EQ(overrides.status, CheckStatus::pass);
    EXPECT_EQ(overrides.evidence, "Scanned /etc/hosts for Vesk domains.");
  });
}

TEST(InternetChecksInTheLab, Dns64Answers) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  const DiagnosticRunOptions options;
  struct Case {
    std::vector<std::pair<std::string, std::string>> records;
    CheckStatus status;
  };
  for (const Case& c : std::vector<Case>{
           {{{"ipv4only.arpa", "192.0.0.170"}, {"ipv4only.arpa", "192.0.0.171"}},
            CheckStatus::pass},
           {{{"ipv4only.arpa", "192.0.0.170"}}, CheckStatus::warn},
       }) {
    vesk::test::Dns64Resolver resolver(lab.client().ns(), c.records);
    ASSERT_TRUE(resolver.ok());
    CheckResult result;
    resolver.run_client([&] {
      DiagEnvironmentLinux env;
      result = detail::Ipv4OnlyDnsCheck(&env).run(options);
      return 0;
    });
    EXPECT_EQ(result.status, c.status) << result.evidence;
    // The synthesised IPv6 answers are listed beside the IPv4 ones.
    EXPECT_TRUE(contains(result.evidence, "64:ff9b::c000:aa")) << result.evidence;
    EXPECT_TRUE(contains(result.evidence, "; expected 192.0.0.170 and 192.0.0.171"));
  }
}

// The captive-portal pages of the deployment, served in the server namespace on port 80.
TEST(CaptivePortalChecksInTheLab, SweepsOfTheRealProbePages) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  ASSERT_TRUE(lab.client().route(std::string("default via ") + kServerAddress));
  auto pages = labServer(lab, kServerAddress, 80, {});
  ASSERT_NE(pages, nullptr);
  const std::string textPage = config::kCaptivePortalProbeUrl1;
  const std::string emptyPage = config::kCaptivePortalProbeUrl204;
  const std::string textPath = textPage.substr(textPage.find('/', 7));
  const std::string emptyPath = emptyPage.substr(emptyPage.find('/', 7));
  // The second page's host on 10.71.0.3, where a silent listener may hold it.
  const std::string hosts = std::string(kServerAddress) + " " + urlHost(textPage) + "\n" +
                            kSecondServerAddress + " " + urlHost(emptyPage) + "\n";
  auto second = labServer(lab, kSecondServerAddress, 80, {});
  ASSERT_NE(second, nullptr);

  struct Case {
    const char* name;
    vesk::test::HttpResponse text;
    vesk::test::HttpResponse empty;
    CheckStatus access;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"both expected", vesk::test::http_answer(200, config::kCaptivePortalProbeBody1),
       vesk::test::http_answer(204), CheckStatus::pass, "Out"},
      {"a redirect to a login page", vesk::test::http_answer(200, config::kCaptivePortalProbeBody1),
       vesk::test::http_answer(302, "", {{"Location", "http://portal.test/login"}}),
       CheckStatus::pass, "Mixed"},
      {"a guest portal page and 511",
       vesk::test::http_answer(200, "<title>Guest Portal</title> Please sign in"),
       vesk::test::http_answer(511), CheckStatus::fail, "In"},
  };
  const DiagnosticRunOptions options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pages->route(textPath, c.text);
    second->route(emptyPath, c.empty);
    lab.inClientWithHosts(hosts, [&] {
      DiagEnvironmentLinux env;
      const CheckResult access = detail::InternetAccessCheck(&env).run(options);
      EXPECT_EQ(access.status, c.access) << access.evidence;
      EXPECT_EQ(access.evidence.rfind(std::string("interface ") + kClientAddress + ", gateway " +
                                          kServerAddress + "; " + textPage,
                                      0),
                0u)
          << access.evidence;
      EXPECT_EQ(detail::CaptivePortalCheck(&env).run(options).status_label, c.label);
    });
  }

  // A page whose server accepts and never answers: the sweep still ends, by the probe's own
  // time-out, with that probe failed.
  second.reset();
  auto silent = lab.silentListener(kSecondServerAddress, 80);
  ASSERT_NE(silent, nullptr);
  pages->route(textPath, vesk::test::http_answer(200, config::kCaptivePortalProbeBody1));
  lab.inClientWithHosts(hosts, [&] {
    DiagEnvironmentLinux env;
    const auto start = steady_clock::now();
    const CheckResult portal = detail::CaptivePortalCheck(&env).run(options);
    EXPECT_EQ(portal.status_label, "Mixed");
    EXPECT_TRUE(contains(portal.evidence, emptyPage + " failed: ")) << portal.evidence;
    // The probe's 5 s, and a margin for a loaded machine.
    EXPECT_LT(msSince(start), 9000);
  });
}

// The HTTPS family against TLS peers: a demand for a client certificate is an answer (under
// TLS 1.2 in the handshake, under TLS 1.3 at the first read); a handshake failure without such a
// demand is a failed handshake, whatever its alert's words.
TEST(ProbeChecksInTheLab, HttpsChecksAgainstTlsPeers) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  test::TestCa ca("Diagnostics Test CA");
  test::TestCa stranger("Unknown CA");
  ASSERT_TRUE(ca.ok() && stranger.ok());
  const std::string host = config::kRegistrationHost;
  const std::string good = ca.leaf("good.pem", "DNS:" + host);
  const std::string other = ca.leaf("other.pem", "DNS:other.test");
  const std::string unknown = stranger.leaf("unknown.pem", "DNS:" + host);
  const test::TrustOnly trust(ca.ca_file());
  const std::string url = "https://" + host + "/connectivity-check";

  struct Case {
    const char* name;
    std::string cert;
    std::string options;
    CheckStatus status;
    std::string summary;
    std::string mentions;  // in the evidence
  };
  const std::string reachable =
      "Global registration service is reachable (server requested "
      "client certificate).";
  const std::string failed = "HTTPS HEAD request to " + url + " failed.";
  const std::vector<Case> cases = {
      {"client certificate, TLS 1.2", good, "-tls1_2 -Verify 1 -CAfile " + ca.ca_file(),
       CheckStatus::pass, reachable, "handshake failure"},
      {"client certificate, TLS 1.3", good, "-tls1_3 -Verify 1 -CAfile " + ca.ca_file(),
       CheckStatus::pass, reachable, "certificate required"},
      // A suite the client does not offer: handshake_failure, and no certificate was asked for.
      {"no shared cipher suite", good, "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256",
       CheckStatus::fail, failed, "handshake failure"},
      {"another name", other, "", CheckStatus::fail, failed, "certificate verify failed"},
      {"unknown CA", unknown, "", CheckStatus::fail, failed, "certificate verify failed"},
      {"TLS 1.1 only", good, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", CheckStatus::fail, failed,
       "TLS handshake failed: "},
  };
  // Each server on an address of its own, named by the hosts file of its case.
  int address = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serverAddress = "10.71.0." + std::to_string(++address);
    ASSERT_TRUE(lab.server().address(lab.link().b_if, serverAddress + "/24"));
    auto server = test::sServer(lab, ca, c.cert, serverAddress, 443, c.options);
    ASSERT_NE(server, nullptr);
    lab.inClientWithHosts(std::string(serverAddress).append(" ").append(host).append("\n"), [&] {
      DiagEnvironmentLinux env;
      const CheckResult result = catalogueCheck(&env, "vesk.registration")->run({});
      EXPECT_EQ(result.status, c.status) << result.evidence;
      EXPECT_EQ(result.summary, c.summary) << result.evidence;
      EXPECT_TRUE(contains(result.evidence, c.mentions)) << result.evidence;
    });
  }

  // The tests' HTTPS server for the statuses; a warn-family member fails with warn.
  auto services = labServer(lab, kServerAddress, 443, {host, config::kClientPortalHost});
  ASSERT_NE(services, nullptr);
  const test::TrustOnly trustServices(services->ca_file());
  services->route("/connectivity-check", vesk::test::http_answer(503));
  lab.inClientWithHosts(std::string(kServerAddress) + " " + host + " " + config::kClientPortalHost +
                            "\n" + kSecondServerAddress + " " + config::kClientCdnHost + "\n",
                        [&] {
                          DiagEnvironmentLinux env;
                          const CheckResult unavailable =
                              catalogueCheck(&env, "vesk.registration")->run({});
                          EXPECT_EQ(unavailable.status, CheckStatus::warn);
                          EXPECT_EQ(unavailable.evidence, "HEAD HTTP 503");
                          // "/" is unknown to the server: 404 shows it answered.
                          const CheckResult portal = catalogueCheck(&env, "vesk.clients")->run({});
                          EXPECT_EQ(portal.status, CheckStatus::pass);
                          EXPECT_EQ(portal.evidence, "HEAD HTTP 404");
                          const CheckResult cdn = catalogueCheck(&env, "vesk.clients_cdn")->run({});
                          EXPECT_EQ(cdn.status, CheckStatus::warn) << cdn.evidence;
                        });
  ASSERT_EQ(services->requests().size(), 2u);
  EXPECT_EQ(services->requests().at(0).method, "HEAD");
}

TEST(ProbeChecksInTheLab, DnsNamesPortsAndUdpSteering) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  const std::string discovery(vpnDiscoveryHost);
  vesk::test::DnsResponderOptions dnsOptions;
  dnsOptions.listen_address = kSecondServerAddress;
  dnsOptions.client = &lab.client().ns();
  vesk::test::DnsResponder dns(lab.server().ns(), {{discovery, kServerAddress}}, dnsOptions);
  ASSERT_TRUE(dns.ok());
  const std::string name = vesk::steering_config::kStatusQueryName;
  auto steering = lab.serve(std::string("dnsmasq -k --log-facility=- --conf-file=/dev/null "
                                        "--no-resolv --no-hosts --bind-interfaces --user=root "
                                        "--group=root --listen-address=") +
                                kServerAddress + " -p 443 --txt-record=" + name + ",'status=ok'",
                            "started, version");
  ASSERT_NE(steering, nullptr);
  // dnsmasq takes TCP 443 too: the transport's TCP port accepts.

  std::map<std::string, CheckResult> results;
  const auto run = [&](const std::vector<std::string>& ids) {
    dns.run_client([&] {
      DiagEnvironmentLinux env;
      for (const std::string& id : ids) results[id] = catalogueCheck(&env, id)->run({});
      return 0;
    });
  };
  // Refused on TCP 1337; no answer on UDP 1337 (3 s) beside it.
  std::thread udpSilence([&] {
    std::map<std::string, CheckResult> mine;
    dns.run_client([&] {
      DiagEnvironmentLinux env;
      mine["transport.vpn_udp_1337"] = catalogueCheck(&env, "transport.vpn_udp_1337")->run({});
      return 0;
    });
    EXPECT_EQ(mine["transport.vpn_udp_1337"].status, CheckStatus::warn);
    EXPECT_EQ(mine["transport.vpn_udp_1337"].summary,
              "Outbound UDP to " + discovery + ":1337 may be blocked.");
  });
  run({"dns.vpn.global", "dns.tunnel_api", "transport.vpn_tcp_443", "transport.vpn_tcp_1337",
       "transport.vpn_udp_443"});
  udpSilence.join();

  EXPECT_EQ(results["dns.vpn.global"].status, CheckStatus::pass);
  EXPECT_EQ(results["dns.vpn.global"].evidence, std::string("Resolved to: ") + kServerAddress);
  EXPECT_EQ(results["dns.tunnel_api"].status, CheckStatus::warn);
  EXPECT_EQ(results["dns.tunnel_api"].summary, std::string(tunnelApiHost) + " did not resolve.");
  EXPECT_EQ(results["transport.vpn_tcp_443"].status, CheckStatus::pass)
      << results["transport.vpn_tcp_443"].evidence;
  EXPECT_EQ(results["transport.vpn_tcp_1337"].status, CheckStatus::warn);
  EXPECT_TRUE(contains(results["transport.vpn_tcp_1337"].evidence, "Failed: "))
      << results["transport.vpn_tcp_1337"].evidence;
  EXPECT_EQ(results["transport.vpn_udp_443"].status, CheckStatus::pass)
      << results["transport.vpn_udp_443"].evidence;

  // A silent TCP port: dropped on the way, the probe's 5 s time-out.
  ASSERT_TRUE(lab.server().drop("tcp dport 1337"));
  run({"transport.vpn_tcp_1337"});
  EXPECT_EQ(results["transport.vpn_tcp_1337"].status, CheckStatus::warn);
  EXPECT_TRUE(contains(results["transport.vpn_tcp_1337"].evidence, "Timed out: "))
      << results["transport.vpn_tcp_1337"].evidence;
}

// The office checks bound to the physical adapter: its DNS server (the resolver file's) answers
// the tunnel API and the discovery name, and the office information is fetched from the
// adapter's address at the address that server gave.
TEST(OfficeChecksInTheLab, BoundToThePhysicalAdapter) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  ASSERT_TRUE(lab.client().route(std::string("default via ") + kServerAddress));
  vesk::test::DnsResponderOptions dnsOptions;
  dnsOptions.listen_address = kServerAddress;
  dnsOptions.client = &lab.client().ns();
  vesk::test::DnsResponder dns(lab.server().ns(),
                               {{std::string(tunnelApiHost), kSecondServerAddress},
                                {std::string(vpnDiscoveryHost), "10.254.254.5"}},
                               dnsOptions);
  ASSERT_TRUE(dns.ok());
  auto api = labServer(lab, kSecondServerAddress, 443, {std::string(tunnelApiHost)});
  ASSERT_NE(api, nullptr);
  const test::TrustOnly trust(api->ca_file());
  api->route("/office_info",
             vesk::test::http_answer(200, R"({"is_internal":true,"is_vpn":false,)"
                                          R"("account_name":"Acme","acc":42,)"
                                          R"("pop_group":"lab","gw_ip":"10.71.0.2"})"));

  // A connected tunnel that would take the office information's address: the probe leaves
  // through the physical adapter all the same, as tcpdump on each interface shows.
  ASSERT_GE(lab.client().open_tun("tun0", "10.77.0.2/32"), 0);
  ASSERT_TRUE(lab.client().route(std::string(kSecondServerAddress) + "/32 dev tun0"));
  std::map<std::string, std::unique_ptr<vesk::test::Child>> dumps;
  for (const std::string& ifname : {lab.link().a_if, std::string("tun0")}) {
    auto dump = std::make_unique<vesk::test::Child>();
    ASSERT_TRUE(dump->start("ip netns exec " + lab.client().netns() + " tcpdump -n -l -i " +
                                ifname + " tcp dst port 443",
                            lab.dir().file("tcpdump-" + ifname)));
    ASSERT_TRUE(dump->wait_output("listening on", std::chrono::seconds(10))) << dump->output();
    dumps[ifname] = std::move(dump);
  }
  DiagnosticRunOptions connected;
  connected.tunnelConnected = true;
  connected.tunnelLocalAddress = kClientAddress;

  std::map<std::string, CheckResult> results;
  dns.run_client([&] {
    DiagEnvironmentLinux env;
    for (const char* id : {"office.tunnel_api_info", "office.vpn_dns"}) {
      results[id] = catalogueCheck(&env, id)->run(connected);
    }
    return 0;
  });
  const std::string syn = std::string(kClientAddress) + ".";
  EXPECT_TRUE(dumps[lab.link().a_if]->wait_output(
      std::string(" > ") + kSecondServerAddress + ".443: Flags [S]", std::chrono::seconds(10)))
      << dumps[lab.link().a_if]->output();
  EXPECT_TRUE(contains(dumps[lab.link().a_if]->output(), "IP " + syn))
      << dumps[lab.link().a_if]->output();
  dumps.clear();
  EXPECT_FALSE(contains(vesk::test::read_file(lab.dir().file("tcpdump-tun0")), "Flags"));
  const CheckResult& info = results["office.tunnel_api_info"];
  EXPECT_EQ(info.status, CheckStatus::pass) << info.evidence;
  EXPECT_EQ(info.status_label, "Office");
  EXPECT_EQ(info.evidence, std::string(officeInfoUrl) + " GET returned HTTP 200 (source " +
                               kClientAddress + ", resolved " + kSecondServerAddress +
                               " via adapter DNS); is_internal true, is_vpn false, account_name "
                               "Acme, account_id 42, pop_group lab, gw_ip 10.71.0.2");
  ASSERT_EQ(api->requests().size(), 1u);
  EXPECT_EQ(api->requests().at(0).peer.rfind(kClientAddress, 0), 0u) << api->requests().at(0).peer;

  const CheckResult& discovery = results["office.vpn_dns"];
  EXPECT_EQ(discovery.status, CheckStatus::pass) << discovery.evidence;
  EXPECT_EQ(discovery.evidence, std::string(vpnDiscoveryHost) +
                                    " resolved to 10.254.254.5; resolved via "
                                    "adapter DNS " +
                                    kServerAddress + " from source " + kClientAddress);
}

// A connected run as the client has it: the resolver file names the tunnel's DNS server, here
// reached either through the lab's link (a tunnel that carries packets) or through a tun device
// nobody reads (a tunnel that drops every packet). The server knows no name of the provider's;
// the physical adapter's own path to it stays up. The run's checks leave through the physical
// adapter, but the system resolver's questions cross the tunnel: a dead tunnel leaves them
// unanswered, which the run must not read as a healthy tunnel's "no such name".
TEST(OfficeChecksInTheLab, ATunnelThatDropsEveryPacketIsNotReadAsAHealthyOne) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  ASSERT_TRUE(lab.client().route(std::string("default via ") + kServerAddress));
  vesk::test::DnsResponderOptions dnsOptions;
  dnsOptions.listen_address = kSecondServerAddress;
  dnsOptions.client = &lab.client().ns();
  vesk::test::DnsResponder dns(lab.server().ns(), {}, dnsOptions);
  ASSERT_TRUE(dns.ok());
  // The resolver file the client writes for the tunnel: no options, so the resolver library's
  // own retries outlast the lookup's bound.
  const std::string resolvConf = lab.dir().file("resolv.conf");
  vesk::test::write_file(resolvConf, std::string("nameserver ") + kSecondServerAddress + "\n");
  ASSERT_GE(lab.client().open_tun("tun0", "10.77.0.2/32"), 0);

  DiagnosticRunOptions connected;
  connected.tunnelConnected = true;
  connected.tunnelLocalAddress = kClientAddress;
  struct Run {
    std::map<std::string, CheckResult> results;
    OverallStatus overall = OverallStatus::not_run;
  };
  const auto runConnected = [&] {
    Run run;
    vesk::test::run_with_resolv_conf(lab.client().ns(), resolvConf, [&] {
      DiagnosticRunner runner(std::make_shared<DiagEnvironmentLinux>(), {});
      runner.run(connected,
                 [&](const std::vector<CheckResult>& final) {
                   for (const CheckResult& result : final) run.results[result.id] = result;
                   run.overall = computeOverallStatus(final);
                 },
                 {});
      return 0;
    });
    return run;
  };
  const std::string discovery(vpnDiscoveryHost);
  const std::string viaAdapter = std::string("; resolved via system DNS, after adapter DNS ") +
                                 kSecondServerAddress + " from source " + kClientAddress +
                                 " returned no answer";

  Run healthy = runConnected();
  EXPECT_EQ(healthy.results.size(), 3u);
  EXPECT_EQ(healthy.results["office.vpn_dns"].status, CheckStatus::warn);
  EXPECT_EQ(healthy.results["office.vpn_dns"].evidence, "No addresses returned." + viaAdapter);
  EXPECT_EQ(healthy.overall, OverallStatus::degraded);

  ASSERT_TRUE(lab.client().route(std::string(kSecondServerAddress) + "/32 dev tun0"));
  const auto start = steady_clock::now();
  Run dead = runConnected();
  EXPECT_GE(msSince(start), DiagnosticProbeUtils::kResolveTimeLimitMs);
  const CheckResult& discoveryDns = dead.results["office.vpn_dns"];
  EXPECT_EQ(discoveryDns.status, CheckStatus::fail);
  EXPECT_EQ(discoveryDns.summary, discovery + " got no answer from the system resolver.");
  EXPECT_EQ(discoveryDns.evidence, "No answer within the lookup's time limit." + viaAdapter);
  EXPECT_EQ(dead.overall, OverallStatus::blocked);
  // The office information stays unavailable either way; its evidence names the silence.
  const CheckResult& info = dead.results["office.tunnel_api_info"];
  EXPECT_EQ(info.status, CheckStatus::skipped);
  EXPECT_TRUE(contains(info.evidence, "Name resolution timed out")) << info.evidence;
}

}  // namespace
}  // namespace vesk::diag
