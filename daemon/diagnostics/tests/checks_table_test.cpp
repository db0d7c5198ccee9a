// The checks' verdicts and texts, table by table, against scripted environments and probes: the
// catalogue's order and texts, the local-network checks, the Internet and DNS checks, the probe
// families, the captive-portal sweep and the office checks. The same checks meet real peers in
// checks_lab_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CaptivePortalChecks.h"
#include "CheckCatalogue.h"
#include "DiagnosticEndpoints.h"
#include "EvidenceText.h"
#include "InternetChecks.h"
#include "LocalNetworkChecks.h"
#include "OfficeChecks.h"
#include "check_fakes.h"
#include "diagnostics-build-config.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

using test::httpAnswer;
using test::httpFailure;
using test::ScriptedEnvironment;

// Compares a whole result at once: status, summary, evidence and label, plus the requirement that
// the result is shown in the UI. The label defaults to empty, so a check that starts to set a
// label fails here until its caller names it. These are EXPECTs, so one wrong field doesn't hide
// the others, and a wrong status prints the summary to show which branch the check took.
void expectResult(const CheckResult& result, CheckStatus status, const std::string& summary,
                  const std::string& evidence, const std::string& label = "") {
  EXPECT_EQ(result.status, status) << result.summary;
  EXPECT_EQ(result.summary, summary);
  EXPECT_EQ(result.evidence, evidence);
  EXPECT_EQ(result.status_label, label);
  EXPECT_TRUE(result.show_in_ui);
}

// Pins the catalogue by position: ids, titles, applicability and a sample of descriptions. Adding,
// removing or moving a check means changing the expected list and the numbers in the descriptions
// table in the same step.
TEST(CheckCatalogue, OrderTextsAndApplicability) {
  auto env = ScriptedEnvironment::make();
  const auto checks = builtinDiagnosticChecks(env.get());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"local.active_interface", "Active LAN/Wi-Fi interface"},
      {"local.default_route", "Default gateway route"},
      {"internet.access", "Internet access"},
      {"local.gateway_latency", "Gateway latency"},
      {"local.wifi_state", "Wi-Fi association"},
      {"internet.captive_portal", "Captive portal / HTTP interception"},
      {"internet.public_ip_location", "Location service reachability"},
      {"internet.ping", "Internet ICMP reachability"},
      {"dns.ipv4only", "DNS64/NAT64 probe"},
      {"device.localhost_resolution", "Loopback name resolution"},
      {"device.loopback_literal", "Loopback route"},
      {"local.vesk_adapter", "Vesk network adapter"},
      {"device.hosts_overrides", "Hosts file Vesk overrides"},
      {"device.posture_cache", "Device posture cache"},
      {"dns.vpn.global", "VPN discovery DNS"},
      {"dns.sso.yux", "YUX SSO DNS"},
      {"dns.registration", "Global registration DNS"},
      {"dns.control_plane", "EPP control-plane DNS"},
      {"dns.tunnel_api", "Tunnel API DNS"},
      {"vesk.clients", "Client download portal"},
      {"vesk.clients_cdn", "Client CDN"},
      {"vesk.client_version", "Client version service"},
      {"vesk.registration", "Global registration service"},
      {"vesk.control_plane", "EPP control-plane service"},
      {"vesk.location", "Location service"},
      {"steering.segment_url", "Steering segment"},
      {"steering.country_limitations_url", "Steering country limitations"},
      {"steering.geoinfo_url", "Steering geolocation"},
      {"transport.vpn_tcp_443", "VPN transport TCP 443"},
      {"transport.vpn_udp_443", "Vesk UDP steering probe 443"},
      {"transport.vpn_tcp_1337", "VPN transport TCP 1337"},
      {"transport.vpn_udp_1337", "Vesk UDP steering probe 1337"},
      {"office.tunnel_api_info", "Office Mode tunnel API info"},
      {"office.vpn_dns", "Office Mode VPN DNS"},
  };
  // An ASSERT, because the loop below indexes expected with positions taken from checks, and the
  // descriptions table reaches index 33. With a differing size either could read past the end of a
  // vector.
  ASSERT_EQ(checks.size(), expected.size());
  std::vector<std::string> connected;
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i]->id(), expected[i].first) << i;
    EXPECT_EQ(checks[i]->title(), expected[i].second) << i;
    EXPECT_TRUE(checks[i]->isApplicable(false)) << checks[i]->id();
    // With false every check must apply; with true only the ones collected here may. Collecting
    // ids instead of testing one by one catches both a check that wrongly stays and one that
    // wrongly drops out, and it keeps their order.
    if (checks[i]->isApplicable(true)) connected.push_back(checks[i]->id());
  }
  EXPECT_EQ(connected, (std::vector<std::string>{"device.posture_cache", "office.tunnel_api_info",
                                                 "office.vpn_dns"}));

  // The assembled descriptions, from the deployment's settings.
  const std::string discovery = config::kVpnDiscoveryHost;
  // The numbers are zero-based positions in the expected list above: 14 is dns.vpn.global, 28 is
  // transport.vpn_tcp_443 and 33, the last, is office.vpn_dns. A check inserted before one of them
  // shifts its number. The host names come from the same settings the checks use, so other
  // settings don't break the texts.
  const std::vector<std::pair<size_t, std::string>> descriptions = {
      {14, "Resolves " + discovery + "."},
      {15, std::string("Resolves ") + config::kSignInHost + "."},
      {19, std::string("Probes https://") + config::kClientPortalHost + "/."},
      {21, std::string("Probes https://") + config::kClientVersionHost + "/getClientVersion."},
      {22, std::string("Probes https://") + config::kRegistrationHost + "/connectivity-check."},
      {23, std::string("Probes https://") + config::kControlPlaneHost + "."},
      {24, "Probes " + std::string(geolocationServiceUrl) + "."},
      {25, "Probes the runtime steering segment URL."},
      {28, "Attempts TCP connect to " + discovery + ":443."},
      {31, "Sends a Vesk UDP steering probe to " + discovery + ":1337."},
      {0, "Checks that an up adapter backs the default route."},
      {33, "Resolves " + discovery + " and reports Office Mode address markers."},
  };
  for (const auto& [index, text] : descriptions) EXPECT_EQ(checks[index]->description(), text);
}

// Fixes how serious a failure of each probe is. Only the discovery name, the registration and
// control-plane services and the two port 443 transports are a fail; the rest of these families
// only warn, among them both port 1337 transports.
TEST(CheckCatalogue, FailureStatusesOfTheFamilies) {
  auto env = ScriptedEnvironment::make();
  const auto checks = builtinDiagnosticChecks(env.get());
  // Only TCP and UDP need a scripted outcome. No names and no HTTPS responses are scripted, so the
  // lookups find nothing and the HTTPS probes fail without further setup.
  env->probes().tcp = {ProbeStatus::TimedOut, "Timed out after 5000ms", 5000};
  env->probes().udp = {ProbeStatus::TimedOut, "no answer", 3000};
  const DiagnosticRunOptions options;
  std::map<std::string, CheckStatus> statuses;
  for (const auto& check : checks) {
    // rfind with position 0 is a prefix test, so local.vesk_adapter stays out although its id
    // contains "vesk".
    if (check->id().rfind("dns.", 0) == 0 || check->id().rfind("transport.", 0) == 0 ||
        check->id().rfind("vesk.", 0) == 0) {
      statuses[check->id()] = check->run(options).status;
    }
  }
  // Compared as a whole map, so a check that joins or leaves one of the three families fails the
  // test even when the statuses of the others still hold.
  const std::map<std::string, CheckStatus> expected = {
      {"dns.vpn.global", CheckStatus::fail},         {"dns.sso.yux", CheckStatus::warn},
      {"dns.registration", CheckStatus::warn},       {"dns.control_plane", CheckStatus::warn},
      {"dns.tunnel_api", CheckStatus::warn},         {"dns.ipv4only", CheckStatus::warn},
      {"vesk.clients", CheckStatus::warn},           {"vesk.clients_cdn", CheckStatus::warn},
      {"vesk.client_version", CheckStatus::warn},    {"vesk.registration", CheckStatus::fail},
      {"vesk.control_plane", CheckStatus::fail},     {"vesk.location", CheckStatus::warn},
      {"transport.vpn_tcp_443", CheckStatus::fail},  {"transport.vpn_udp_443", CheckStatus::fail},
      {"transport.vpn_tcp_1337", CheckStatus::warn}, {"transport.vpn_udp_1337", CheckStatus::warn},
  };
  EXPECT_EQ(statuses, expected);
}

TEST(LocalNetworkChecks, PingSummaries) {
  // Each summary runs from the matched word to the end of its line, with trailing blanks and the
  // carriage return removed: "rtt   " gives "rtt". The word may stand anywhere in a line, so the
  // host name Minimum.example is taken even though an rtt line follows it. Output without such a
  // word, or empty output, gives nullopt and not an empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"64 bytes from 10.0.0.1\n\n--- 10.0.0.1 ping statistics ---\n3 packets transmitted\n"
       "rtt min/avg/max/mdev = 0.412/0.530/0.711/0.129 ms\n",
       "rtt min/avg/max/mdev = 0.412/0.530/0.711/0.129 ms"},
      {"--- h ---\r\nround-trip min/avg/max = 1.1/1.2/1.4 ms\r\n",
       "round-trip min/avg/max = 1.1/1.2/1.4 ms"},
      {"PING Minimum.example (1.2.3.4)\nrtt min/avg/max/mdev = 1/1/1/0 ms\n",
       "Minimum.example (1.2.3.4)"},
      {"3 packets transmitted\nrtt   \n", "rtt"},
      {"no summary at all\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, summary] : cases) EXPECT_EQ(extractPingSummary(output), summary);
}

// One environment is changed step by step, and the checks, built once with a pointer to it, read
// its current state on each run. Every block therefore builds on the route, table and pings left
// by the one before, and moving a block changes what the later ones see.
TEST(LocalNetworkChecks, RoutesInterfacesWifiAndAdapter) {
  auto env = ScriptedEnvironment::make();
  const DiagnosticRunOptions options;
  const detail::ActiveInterfaceCheck active(env.get());
  const detail::DefaultRouteCheck route(env.get());
  const detail::GatewayLatencyCheck latency(env.get());
  const detail::WifiStateCheck wifi(env.get());
  const detail::VeskAdapterCheck adapter(env.get());

  // A gateway whose interface has no IPv4 address: no route, but the gateway is still pinged.
  env->route.gateway = "192.168.1.1";
  // Exit code 0 with output that holds no timing line, so the evidence falls back to "completed".
  env->pings["192.168.1.1"] = {0, "3 received\n"};
  expectResult(active.run(options), CheckStatus::fail, "No active default interface was detected.",
               "The default route did not report an interface.");
  expectResult(route.run(options), CheckStatus::fail, "No default route was detected.",
               "The device did not report a gateway and interface for the default route.");
  expectResult(latency.run(options), CheckStatus::pass,
               "The default gateway responded to a short latency sample.",
               "Ping to 192.168.1.1 completed.");
  // A timing line is present here, but the exit code is not 0. The code decides both the status
  // and the evidence, and the timing line is not quoted.
  env->pings["192.168.1.1"] = {1, "rtt min/avg/max/mdev = 1/1/1/0 ms\n"};
  expectResult(latency.run(options), CheckStatus::warn,
               "The default gateway did not respond cleanly to ping.",
               "Ping to 192.168.1.1 exited with code 1.");

  // Two interfaces hold the address: the first that is up names the adapter.
  env->route.interfaceAddress = "192.168.1.23";
  env->table = {{"eth9", "eth9", "192.168.1.23", false},
                {"wlan0", "wlan0", "192.168.1.23", true},
                {"eth1", "eth1", "192.168.1.23", true}};
  expectResult(active.run(options), CheckStatus::pass,
               "The device has an active default interface.",
               "interface 192.168.1.23, adapter wlan0");
  expectResult(route.run(options), CheckStatus::pass, "The device has an active default route.",
               "Default gateway 192.168.1.1 reachable through interface 192.168.1.23.");

  // A point-to-point default route.
  env->route.gateway.reset();
  // Both checks report the same sentence but judge it differently. The route check passes, since
  // an interface address is enough for a default route, while the latency check is skipped because
  // it has no address to ping.
  const std::string noGateway =
      "Default route uses interface 192.168.1.23 without an explicit gateway.";
  expectResult(route.run(options), CheckStatus::pass, "The device has an active default route.",
               noGateway);
  expectResult(latency.run(options), CheckStatus::skipped, "Gateway latency could not be tested.",
               noGateway);
  // Clears the interface address as well as the gateway, which changes the latency check's
  // evidence from the point-to-point sentence to the plain lack of a gateway. The status stays
  // skipped in both cases.
  env->route = {};
  expectResult(latency.run(options), CheckStatus::skipped, "Gateway latency could not be tested.",
               "No default gateway was available.");

  expectResult(wifi.run(options), CheckStatus::skipped, "Wi-Fi is not the active connection.",
               "No wireless interface is connected.");
  // The two signals sit on either side of the limit: 29 still warns and 30 is already adequate.
  // Until this line no wireless connection is scripted, which is the skipped case above.
  env->wifi = {true, "lab", 29};
  expectResult(wifi.run(options), CheckStatus::warn, "Wi-Fi signal is low.",
               "SSID lab, signal 29%");
  env->wifi.signal = 30;
  expectResult(wifi.run(options), CheckStatus::pass, "Wi-Fi is connected with adequate signal.",
               "SSID lab, signal 30%");

  expectResult(adapter.run(options), CheckStatus::skipped,
               "Vesk adapter discovery is not implemented for this platform yet.",
               "Platform: Linux");
  // The adapter is up but has no IPv4 address, which counts as installed and inactive. Once the
  // address is set below, the summary changes to "present" and the evidence gains the IP part.
  // Both pass, because these runs use options without a connected tunnel.
  env->tunnel = NetworkInterfaceInfo{"vesk0", "vesk0", "", true};
  expectResult(adapter.run(options), CheckStatus::pass,
               "Vesk network adapter is installed and inactive, as expected while disconnected.",
               "Adapter: vesk0, UP; client state is disconnected or not tunnel-connected");
  env->tunnel->ipv4Address = "10.5.0.2";
  expectResult(adapter.run(options), CheckStatus::pass,
               "Vesk network adapter is present. The tunnel is not currently connected.",
               "Adapter: vesk0, UP, IP 10.5.0.2; client state is disconnected or not "
               "tunnel-connected");
}

// Three independent checks share one environment here. They don't disturb each other, because the
// first uses the ping of the Internet target, the second the HTTP response for the location URL,
// and the third the loopback pings and the route table.
TEST(InternetChecks, PingLocationAndLoopbackTables) {
  auto env = ScriptedEnvironment::make();
  const DiagnosticRunOptions options;
  const std::string target(internetPingTarget);
  const detail::InternetPingCheck ping(env.get());
  // As with the gateway, the exit code alone decides the verdict, and output without a timing line
  // is reported as "completed". A failing ping to the Internet only warns, whatever its exit code
  // says.
  env->pings[target] = {0, "no summary\n"};
  expectResult(ping.run(options), CheckStatus::pass, target + " responded to ping.",
               "Ping to " + target + " completed.");
  env->pings[target] = {2, ""};
  expectResult(ping.run(options), CheckStatus::warn, target + " did not respond to ping.",
               "Ping to " + target + " exited with code 2.");

  const detail::PublicIpLocationCheck location(env.get());
  const std::string url(geolocationServiceUrl);
  struct LocationCase {
    HttpProbeResponse response;
    CheckStatus status;
    std::string summary;
    std::string evidence;
  };
  // Country and city are quoted when the body holds them. A success without a body, the 204, still
  // passes, but the evidence then falls back to the URL and status. An unexpected status and a
  // failed request both warn and differ only in their texts.
  const std::vector<LocationCase> locations = {
      {httpAnswer(200, R"({"country":"NL","city":"Delft"})"), CheckStatus::pass,
       "Geolocation data retrieved: country NL, city Delft.",
       "Vesk IP2Location: country NL, city Delft"},
      {httpAnswer(204), CheckStatus::pass, "Geolocation data retrieved.",
       url + " returned HTTP 204"},
      {httpAnswer(503), CheckStatus::warn,
       "The Vesk location service returned an unexpected status.", url + " returned HTTP 503"},
      {httpFailure("connect failed: Connection refused"), CheckStatus::warn,
       "The Vesk location service was not reachable.",
       url + " failed: connect failed: Connection refused"},
  };
  for (const LocationCase& c : locations) {
    env->probes().responses[url] = c.response;
    expectResult(location.run(options), c.status, c.summary, c.evidence);
  }
  // Looks at the request of the last table row only: a GET with a 5000 ms timeout that is not
  // bound to a source address.
  EXPECT_EQ(env->probes().requests().back().method, HttpMethod::Get);
  EXPECT_EQ(env->probes().requests().back().timeout, 5000);
  EXPECT_FALSE(env->probes().requests().back().sourceAddress.has_value());

  const detail::LoopbackLiteralCheck loopback(env.get());
  struct LoopbackCase {
    int literal;
    int name;
    std::string routes;
    CheckStatus status;
  };
  // The route table matters when the address itself can't be pinged: with a loopback route listed
  // the check warns, and with only the default route it fails. If the address answers and just the
  // name does not, the result is a warning even with an empty table.
  for (const LoopbackCase& c : std::vector<LoopbackCase>{
           {0, 0, "default via 10.0.0.1 dev eth0", CheckStatus::pass},
           {1, 1, "local 127.0.0.0/8 dev LO", CheckStatus::warn},
           {1, 1, "default via 10.0.0.1 dev eth0", CheckStatus::fail},
           {0, 1, "", CheckStatus::warn},
       }) {
    env->pings["127.0.0.1"] = {c.literal, ""};
    env->pings["localhost"] = {c.name, ""};
    env->routeTable = c.routes;
    const CheckResult result = loopback.run(options);
    EXPECT_EQ(result.status, c.status) << c.routes;
    // Only the start of the evidence is compared, again with rfind at position 0. Both exit codes
    // must come first and in this order, while the text after them is left open.
    EXPECT_EQ(result.evidence.rfind("127.0.0.1 ping exit code " + std::to_string(c.literal) +
                                        "; localhost ping exit code " + std::to_string(c.name),
                                    0),
              0u);
  }
}

// Runs checks taken from the catalogue and not built directly, so the texts also cover the titles,
// hosts and URLs the catalogue hands to each check.
TEST(ProbeFamilies, DnsAndHttpsTexts) {
  auto env = ScriptedEnvironment::make();
  const auto checks = builtinDiagnosticChecks(env.get());
  // Finds a check by id. An unknown id yields a null pointer, and the callers below dereference
  // the result at once, so a renamed id shows up as a crash and not as a failed expectation.
  const auto check = [&](const std::string& id) {
    for (const auto& one : checks) {
      if (one->id() == id) return one;
    }
    return std::shared_ptr<IDiagnosticCheck>();
  };
  const DiagnosticRunOptions options;
  const std::string sso = config::kSignInHost;
  // Six addresses, of which the evidence lists the first four and counts the rest as "+2 more".
  // The expected sign-in address stands third, which shows that any place in the answer is enough
  // for a pass and not only the first.
  env->probes().answers[sso] = {"10.0.0.1", "10.0.0.2", config::kSignInAddress,
                                "10.0.0.4", "10.0.0.5", "10.0.0.6"};
  expectResult(check("dns.sso.yux")->run(options), CheckStatus::pass,
               sso + " resolved successfully.",
               std::string("Resolved to: 10.0.0.1, 10.0.0.2, ") + config::kSignInAddress +
                   ", 10.0.0.4 (+2 more)");
  // The name resolves but the expected address is absent, so the check warns and adds that address
  // to the evidence.
  env->probes().answers[sso] = {"10.0.0.1"};
  expectResult(check("dns.sso.yux")->run(options), CheckStatus::warn,
               sso + " resolved, but not to the static YUX SSO address.",
               std::string("Resolved to: 10.0.0.1; expected ") + config::kSignInAddress);

  // The HTTPS family: the client-certificate reading comes only from the flag.
  const std::string registration =
      std::string("https://") + config::kRegistrationHost + "/connectivity-check";
  struct HttpsCase {
    HttpProbeResponse response;
    CheckStatus status;
    std::string summary;
    std::string evidence;
  };
  const std::string title = "Global registration service";
  // A 404 passes because it proves that the service answered, while a 503 only warns. The last two
  // rows carry the same handshake error in different letter case; only the second sets the flag,
  // and only that one passes. Matching on the error text instead would turn the first of them into
  // a pass.
  const std::vector<HttpsCase> cases = {
      {httpAnswer(404), CheckStatus::pass,
       title + " is reachable (HTTP client response confirms the endpoint answered).",
       "HEAD HTTP 404"},
      {httpAnswer(503), CheckStatus::warn, title + " returned unexpected status.", "HEAD HTTP 503"},
      {httpAnswer(204), CheckStatus::pass, title + " is reachable.", "HEAD HTTP 204"},
      {httpFailure("TLS handshake failed: SSLV3 ALERT HANDSHAKE FAILURE"), CheckStatus::fail,
       "HTTPS HEAD request to " + registration + " failed.",
       "Error: TLS handshake failed: SSLV3 ALERT HANDSHAKE FAILURE"},
      {httpFailure("TLS handshake failed: sslv3 alert handshake failure", true), CheckStatus::pass,
       title + " is reachable (server requested client certificate).",
       "HTTP probe error: TLS handshake failed: sslv3 alert handshake failure"},
  };
  for (const HttpsCase& c : cases) {
    env->probes().responses[registration] = c.response;
    expectResult(check("vesk.registration")->run(options), c.status, c.summary, c.evidence);
  }
  EXPECT_EQ(env->probes().requests().back().method, HttpMethod::Head);

  // Default options carry no steering URLs. The checks are then skipped, since an unset URL says
  // nothing about the network.
  expectResult(check("steering.segment_url")->run(options), CheckStatus::skipped,
               "Steering segment URL is not configured for this formation.",
               "No URL was available for the diagnostic probe.");
  expectResult(check("steering.geoinfo_url")->run(options), CheckStatus::skipped,
               "Steering geolocation URL is not configured for this formation.",
               "No URL was available for the diagnostic probe.");
  // Taken just before the fallback run, so that the count at the end covers that run alone and not
  // the requests of the HTTPS table above.
  const size_t sent = env->probes().requests().size();

  DiagnosticRunOptions steering;
  steering.geoinfoUrl = "https://geo.lab.test/info";
  // Only the fallback gets a response. The primary URL has none scripted, and the probes answer
  // that with a refused connection, which is the error the evidence below quotes. The fallback's
  // country is reported, but the result stays a warning because the primary failed.
  env->probes().responses[std::string(geolocationFallbackUrl)] =
      httpAnswer(200, R"({"country":"DE"})");
  expectResult(check("steering.geoinfo_url")->run(steering), CheckStatus::warn,
               "Steering geolocation primary failed: Steering geolocation unavailable; external "
               "fallback country DE.",
               "Steering geolocation failed: connect failed: Connection refused; External "
               "geolocation fallback: country DE");
  // Exactly two requests: one to the primary and one to the fallback, without a retry of either.
  EXPECT_EQ(env->probes().requests().size(), sent + 2);
}

// Covers the port 1337 pair, where an unreachable port is a warning. The same outcomes on port 443
// are a fail, as the status table of the catalogue tests shows.
TEST(ProbeFamilies, PortsAndUdpTexts) {
  auto env = ScriptedEnvironment::make();
  const std::string host(vpnDiscoveryHost);
  const DiagnosticRunOptions options;
  const detail::VpnTransportTcpFallbackCheck tcp(env.get());
  // The middle value is the probe's own text, and the check puts a prefix before it that depends
  // on the status: "Connected in", "Timed out:" or "Failed:". That is why the timeout evidence
  // reads "Timed out: Timed out after 5000ms".
  env->probes().tcp = {ProbeStatus::Ok, "12ms", 12};
  expectResult(tcp.run(options), CheckStatus::pass, host + " port 1337 is reachable.",
               "Connected in 12ms");
  env->probes().tcp = {ProbeStatus::TimedOut, "Timed out after 5000ms", 5000};
  expectResult(tcp.run(options), CheckStatus::warn, host + " port 1337 is not reachable.",
               "Timed out: Timed out after 5000ms");
  env->probes().tcp = {ProbeStatus::Failed, "Connection refused", 1};
  expectResult(tcp.run(options), CheckStatus::warn, host + " port 1337 is not reachable.",
               "Failed: Connection refused");
  const detail::VeskUdpSteeringFallbackCheck udp(env.get());
  // The UDP check passes the probe's text on without a prefix. Its summary says "may be blocked",
  // since a missing UDP answer can't tell a blocked port from a lost packet.
  env->probes().udp = {ProbeStatus::TimedOut, "no answer", 3000};
  expectResult(udp.run(options), CheckStatus::warn,
               "Outbound UDP to " + host + ":1337 may be blocked.", "no answer");
}

// Runs internet.access and the captive-portal check on the same scripted answers, because both
// judge the same sweep by different rules: one good answer is enough for access, while the portal
// check passes only if all answers are good.
TEST(CaptivePortalChecks, SweepVerdictsAndLabels) {
  auto env = ScriptedEnvironment::make();
  const DiagnosticRunOptions options;
  const detail::InternetAccessCheck access(env.get());
  const detail::CaptivePortalCheck portal(env.get());
  const std::string one = "http://one.test/text";
  const std::string two = "http://two.test/generate_204";
  // Each entry is a URL and the text its body must contain. An empty text means that the URL must
  // answer 204, so a plain 200 from the second URL counts as a mismatch. The evidence lists the
  // URLs in this order.
  env->probeUrls = {{one, "Connect Test"}, {two, ""}};

  // No route: internet.access sends nothing; the portal check still sweeps.
  expectResult(access.run(options), CheckStatus::skipped,
               "Internet access could not be tested because no local network route was "
               "detected.",
               "No active default interface was detected.");
  EXPECT_TRUE(env->probes().requests().empty());
  env->route.interfaceAddress = "10.1.0.2";
  env->route.gateway = "10.1.0.1";

  // These texts, with the two lambdas below, are the sentences the sweep writes for one URL. The
  // table joins them with "; " to form the whole evidence.
  const std::string expectedOne =
      one + " returned expected captive portal probe response (HTTP 200).";
  const std::string expectedTwo =
      two + " returned expected captive portal probe response (HTTP 204).";
  const auto signal = [](const std::string& url, int status) {
    return url + " returned HTTP " + std::to_string(status) + "; captive portal signal found.";
  };
  const auto mismatch = [](const std::string& url, int status) {
    return url + " returned HTTP " + std::to_string(status) +
           "; body did not match expected captive portal probe response.";
  };
  // Holds the answers of the two URLs, the verdicts of both checks, and the portal check's label.
  // The detail is the evidence of the portal check; internet.access puts the interface and gateway
  // before it.
  struct Case {
    const char* name;
    HttpProbeResponse first;
    HttpProbeResponse second;
    CheckStatus access;
    CheckStatus portal;
    std::string label;
    std::string detail;
  };
  // The label follows from the pair of answers. Both as expected give "Out", and one of two gives
  // "Mixed". With none as expected, "In" needs an answer from every URL, and a failed request
  // makes it "Unknown": 403 plus a timeout is "Unknown", 302 plus 511 is "In". The expected text
  // is matched as a case-sensitive part of the body, so "xx Connect Test xx" counts and "connect
  // test" does not. A login marker turns even a 204 into a portal signal.
  const std::vector<Case> cases = {
      {"expected", httpAnswer(200, "Connect Test"), httpAnswer(204), CheckStatus::pass,
       CheckStatus::pass, "Out", expectedOne + "; " + expectedTwo},
      {"LOGIN marker on a 204", httpAnswer(200, "Connect Test"), httpAnswer(204, "LOGIN here"),
       CheckStatus::pass, CheckStatus::warn, "Mixed", expectedOne + "; " + signal(two, 204)},
      {"302 and 511", httpAnswer(302), httpAnswer(511), CheckStatus::fail, CheckStatus::warn, "In",
       signal(one, 302) + "; " + signal(two, 511)},
      {"case of the expected text, 200 for 204", httpAnswer(200, "connect test"), httpAnswer(200),
       CheckStatus::fail, CheckStatus::warn, "In", mismatch(one, 200) + "; " + mismatch(two, 200)},
      {"expected and failed", httpAnswer(200, "xx Connect Test xx"),
       httpFailure("connect failed: Connection refused"), CheckStatus::pass, CheckStatus::warn,
       "Mixed", expectedOne + "; " + two + " failed: connect failed: Connection refused"},
      {"portal and failed", httpAnswer(403), httpFailure("HTTP request timed out"),
       CheckStatus::fail, CheckStatus::warn, "Unknown",
       signal(one, 403) + "; " + two + " failed: HTTP request timed out"},
      {"400 and 204 with an expected text", httpAnswer(400), httpAnswer(300), CheckStatus::fail,
       CheckStatus::warn, "In", mismatch(one, 400) + "; " + signal(two, 300)},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure below, which would otherwise point to the same lines for
    // every row.
    SCOPED_TRACE(c.name);
    env->probes().responses[one] = c.first;
    env->probes().responses[two] = c.second;
    const CheckResult a = access.run(options);
    EXPECT_EQ(a.status, c.access) << a.summary;
    EXPECT_EQ(a.evidence, "interface 10.1.0.2, gateway 10.1.0.1; " + c.detail);
    const CheckResult p = portal.run(options);
    EXPECT_EQ(p.status, c.portal);
    EXPECT_EQ(p.status_label, c.label);
    EXPECT_EQ(p.evidence, c.detail);
  }

  // Without URLs there is nothing to sweep. A route exists, so internet.access fails here and is
  // not skipped as it was at the start, and the portal check warns with the label "Unknown". The
  // gateway is removed too, to show that its part then disappears from the evidence.
  env->probeUrls.clear();
  const std::string none =
      "No captive portal probe URLs were provided by the platform environment.";
  env->route.gateway.reset();
  expectResult(access.run(options), CheckStatus::fail,
               "The local network is connected, but Internet access is unavailable.",
               "interface 10.1.0.2; " + none);
  expectResult(portal.run(options), CheckStatus::warn,
               "The captive portal test could not complete.", none, "Unknown");
}

// Follows one check through a growing setup: no adapter, an adapter without DNS, then an adapter
// with DNS and a tunnel address. After that the setup is taken back and only the answers change.
// Order matters, since env and options carry over from step to step.
TEST(OfficeChecks, SourceAddressAndOfficeInfo) {
  auto env = ScriptedEnvironment::make();
  const detail::OfficeTunnelApiInfoCheck info(env.get());
  DiagnosticRunOptions options;
  const std::string url(officeInfoUrl);
  test::FakeProbes& probes = env->probes();

  // No adapter: unbound, resolved by the system.
  probes.responses[url] = httpAnswer(200, R"({"is_internal": false})");
  expectResult(info.run(options), CheckStatus::pass,
               "Tunnel API indicates this network is not Office Mode.",
               url +
                   " GET returned HTTP 200 (source unbound, resolved via system DNS); "
                   "is_internal false (not Office Mode)",
               "Not office");
  EXPECT_FALSE(probes.requests().back().sourceAddress.has_value());
  EXPECT_TRUE(probes.serverLookups().empty());

  // An adapter without DNS servers: bound, but no adapter lookup.
  env->physical = PhysicalAdapter{"192.168.7.5", {}};
  // The result is ignored on purpose; this run is made for the request and the lookups it leaves
  // in the probes.
  info.run(options);
  EXPECT_EQ(probes.requests().back().sourceAddress, "192.168.7.5");
  EXPECT_TRUE(probes.serverLookups().empty());

  // The tunnel's local address wins over the adapter's; the adapter DNS answer is connected to.
  env->physical->dnsServers = {"192.168.7.1"};
  options.tunnelLocalAddress = "192.168.7.9";
  // Two addresses are scripted, and the request must go to the first, 10.99.0.7. The source text
  // below and the connectAddress check both rely on that choice.
  probes.serverAnswers[std::string(tunnelApiHost)] = {"10.99.0.7", "10.99.0.8"};
  const std::string source = "source 192.168.7.9, resolved 10.99.0.7 via adapter DNS";
  // The account number 4000000000 is larger than a signed 32-bit integer can hold (2147483647), so
  // reading it into a plain int would not print it unchanged.
  const std::string office =
      R"({"is_internal": true, "is_vpn": false, "account_name": "Acme", "acc": 4000000000,
          "pop_group": "ams", "gw_ip": "10.99.0.1"})";
  // The body is read and judged even though the status is a redirect, so a 302 with valid office
  // JSON passes like a 200 would.
  probes.responses[url] = httpAnswer(302, office);
  expectResult(info.run(options), CheckStatus::pass,
               "Tunnel API office info returned Office Mode context.",
               url + " GET returned HTTP 302 (" + source +
                   "); is_internal true, is_vpn false, account_name Acme, account_id 4000000000, "
                   "pop_group ams, gw_ip 10.99.0.1",
               "Office");
  // The lookup, and not only the request, must leave from the tunnel's local address and go to the
  // adapter's server. Otherwise the name could be answered through a different path than the one
  // being tested.
  EXPECT_EQ(probes.serverLookups().back().source, "192.168.7.9");
  EXPECT_EQ(probes.serverLookups().back().servers, std::vector<std::string>{"192.168.7.1"});
  EXPECT_EQ(probes.requests().back().connectAddress, "10.99.0.7");
  EXPECT_EQ(probes.requests().back().sourceAddress, "192.168.7.9");

  std::string vpn = office;
  // The 15 is the length of the replaced text, quotes and space included. The search must succeed,
  // since replace throws when given npos, so a change to the spacing in the JSON above has to be
  // repeated here.
  vpn.replace(vpn.find("\"is_vpn\": false"), 15, "\"is_vpn\": true");
  probes.responses[url] = httpAnswer(200, vpn);
  EXPECT_EQ(info.run(options).status, CheckStatus::warn);
  // Without any source address the same answer tells nothing.
  env->physical.reset();
  // An IPv6 tunnel address does not count as a source, so with the adapter gone the request is
  // unbound. The answer is still the one with is_vpn true, and its verdict drops from warn to
  // skipped.
  options.tunnelLocalAddress = "fd00::5";
  EXPECT_EQ(info.run(options).status, CheckStatus::skipped);

  std::string noGateway = office;
  // Removes 22 characters, from the comma to the closing quote of the address. The JSON stays well
  // formed and lacks just the gw_ip key, so the failure comes from reading the fields and not from
  // parsing.
  noGateway.erase(noGateway.find(", \"gw_ip\""), 22);
  probes.responses[url] = httpAnswer(200, noGateway);
  const CheckResult unusable = info.run(options);
  EXPECT_EQ(unusable.status, CheckStatus::warn);
  EXPECT_EQ(unusable.summary,
            "Tunnel API office info JSON did not match Office Mode expectations.");
  // Only fragments are compared, because the rest of the message is the JSON library's own
  // wording. What must hold is that the exception text reaches the evidence and names the missing
  // key.
  EXPECT_NE(unusable.evidence.find("; Office Mode JSON is not usable: [json.exception."),
            std::string::npos)
      << unusable.evidence;
  EXPECT_NE(unusable.evidence.find("gw_ip"), std::string::npos) << unusable.evidence;

  // These answers have no body, so the status alone decides. A 403 is skipped, as is the failed
  // request below: the office endpoint is then merely not available here. A 500 or a 101 is an
  // unexpected answer and warns.
  for (const auto& [status, verdict] : std::vector<std::pair<int, CheckStatus>>{
           {403, CheckStatus::skipped}, {500, CheckStatus::warn}, {101, CheckStatus::warn}}) {
    probes.responses[url] = httpAnswer(status);
    EXPECT_EQ(info.run(options).status, verdict) << status;
  }
  probes.responses[url] = httpFailure("connect failed: Connection refused");
  expectResult(info.run(options), CheckStatus::skipped,
               "Tunnel API office info endpoint was not available.",
               url +
                   " GET failed: connect failed: Connection refused (source unbound, resolved "
                   "via system DNS)");
}

// Covers both ways the discovery name gets resolved, first through the physical adapter's DNS
// servers and then through the system resolver, and how the evidence tells them apart.
TEST(OfficeChecks, DiscoveryAnswers) {
  auto env = ScriptedEnvironment::make();
  const detail::OfficeVpnDnsCheck dns(env.get());
  const DiagnosticRunOptions options;
  const std::string host(vpnDiscoveryHost);
  test::FakeProbes& probes = env->probes();
  // Five servers, one more than the evidence lists, so the text must end in "(+1 more)".
  env->physical = PhysicalAdapter{
      "192.168.7.5", {"192.168.7.1", "192.168.7.2", "192.168.7.3", "192.168.7.4", "192.168.7.6"}};
  const std::string servers =
      "192.168.7.1, 192.168.7.2, 192.168.7.3, 192.168.7.4 (+1 more) from source 192.168.7.5";
  const std::string viaAdapter = "; resolved via adapter DNS " + servers;

  struct Case {
    std::vector<std::string> answer;
    CheckStatus status;
    std::string summary;
    std::string evidence;
  };
  const std::string notDetected = "Office Mode private DNS was not detected.";
  const std::vector<Case> cases = {
      {{"10.254.254.5"},
       CheckStatus::pass,
       "Resolved to private IP.",
       host + " resolved to 10.254.254.5"},
      {{"10.20.30.2"},
       CheckStatus::pass,
       "Resolved to private IP.",
       host + " resolved to 10.20.30.2"},
      {{"10.1.1.1"},
       CheckStatus::pass,
       "Resolved to private IP.",
       host + " resolved to 10.1.1.1 (expected 10.254.254.5 or custom reserved range x.y.z.2)"},
      {{"203.0.113.7"},
       CheckStatus::skipped,
       notDetected,
       host + " resolved to non-private address 203.0.113.7"},
      {{"0.0.0.0"},
       CheckStatus::warn,
       "Office Mode DNS returned an invalid IPv4 address.",
       host + " resolved to 0.0.0.0"},
      {{std::string(publicTunnelApiAddress)},
       CheckStatus::skipped,
       "Office Mode private DNS was not detected for tunnel API.",
       host + " resolved to public tunnel API address " + std::string(publicTunnelApiAddress)},
      {{"10.1.1.1", "fd00::1", "10.1.1.2"},
       CheckStatus::skipped,
       notDetected,
       host + " resolved to multiple IPv4 addresses: 10.1.1.1, 10.1.1.2"},
      {{"172.32.0.2"},
       CheckStatus::skipped,
       notDetected,
       host + " resolved to non-private address 172.32.0.2"},
  };
  for (const Case& c : cases) {
    probes.serverAnswers[host] = c.answer;
    expectResult(dns.run(options), c.status, c.summary, c.evidence + viaAdapter);
  }
  // An answer of the adapter's servers leaves the system resolver unasked.
  EXPECT_TRUE(probes.resolved().empty());

  // Adapter DNS without an answer: the system resolver, and the evidence says so.
  probes.serverAnswers.erase(host);
  // Addresses of the wrong family are different from no answer: they are listed in the evidence
  // and the check is skipped, while an empty answer below is a warning.
  probes.answers[host] = {"fd00::1", "fd00::2"};
  expectResult(dns.run(options), CheckStatus::skipped, notDetected,
               host +
                   " resolved to fd00::1, fd00::2 without IPv4 answers; resolved via system "
                   "DNS, after adapter DNS " +
                   servers + " returned no answer");
  // One system lookup for the whole test so far, made only after the adapter's servers gave
  // nothing.
  EXPECT_EQ(probes.resolved(), std::vector<std::string>{host});
  probes.answers.erase(host);
  // With no adapter there was no earlier attempt, so the evidence loses its "after adapter DNS"
  // part and names the system resolver alone.
  env->physical.reset();
  expectResult(dns.run(options), CheckStatus::warn, host + " did not resolve.",
               "No addresses returned.; resolved via system DNS");
  // A system resolver that never answers: while connected it is the tunnel's, and its silence
  // is a dead tunnel, not a missing name; disconnected it is the network's, and the name only
  // did not resolve.
  probes.silent.insert(host);
  expectResult(dns.run(options), CheckStatus::warn, host + " did not resolve.",
               "No addresses returned.; resolved via system DNS");
  // The name is still silent from the step above, so the flag is the only difference between a
  // warning and a fail.
  DiagnosticRunOptions connected;
  connected.tunnelConnected = true;
  expectResult(dns.run(connected), CheckStatus::fail,
               host + " got no answer from the system resolver.",
               "No answer within the lookup's time limit.; resolved via system DNS");
}

}  // namespace
}  // namespace vesk::diag
