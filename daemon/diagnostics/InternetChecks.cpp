#include "InternetChecks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/predicate.hpp>

#include "DiagEnvironmentBase.h"
#include "DiagnosticEndpoints.h"
#include "EvidenceText.h"
#include "LocalNetworkChecks.h"

namespace vesk::diag {

namespace {

constexpr int64_t kPingTimeoutMs = 1000;
constexpr int64_t kHttpTimeoutMs = 5000;
constexpr size_t kHostsFileLimit = 65536;

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool isSuccess(int32_t statusCode) { return statusCode >= 200 && statusCode <= 399; }

}  // namespace

std::vector<std::string> findHostsOverrides(std::string_view hostsText,
                                            const std::vector<std::string>& domains) {
  std::vector<std::string> matched;
  for (size_t start = 0; start <= hostsText.size();) {
    const size_t end = hostsText.find('\n', start);
    std::string_view line = hostsText.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line = line.substr(0, line.find('#'));
    for (const std::string& domain : domains) {
      // An empty domain would be in every line.
      if (domain.empty() || contains(matched, domain)) continue;
      if (boost::algorithm::icontains(line, domain)) matched.push_back(domain);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return matched;
}

namespace detail {

InternetPingCheck::InternetPingCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "internet.ping", "Internet ICMP reachability",
                  "Pings a public endpoint when ICMP is available.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult InternetPingCheck::run(const DiagnosticRunOptions&) const {
  const std::string target(internetPingTarget);
  const CommandResult ping = environment()->runPing(target, 3, kPingTimeoutMs);
  // A network that blocks ICMP warns, never fails.
  if (ping.exitCode != 0) {
    return checkResult(CheckStatus::warn, fmt::format("{} did not respond to ping.", target),
                       fmt::format("Ping to {} exited with code {}.", target, ping.exitCode));
  }
  const std::optional<std::string> summary = extractPingSummary(ping.output);
  return checkResult(CheckStatus::pass, fmt::format("{} responded to ping.", target),
                     summary ? fmt::format("Ping to {} completed. {}", target, *summary)
                             : fmt::format("Ping to {} completed.", target));
}

PublicIpLocationCheck::PublicIpLocationCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "internet.public_ip_location", "Location service reachability",
                  "Uses GET to retrieve the public IP geolocation.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult PublicIpLocationCheck::run(const DiagnosticRunOptions&) const {
  const std::string url(geolocationServiceUrl);
  HttpRequest request;
  request.url = url;
  request.method = HttpMethod::Get;
  request.timeout = kHttpTimeoutMs;
  const HttpProbeResponse response = environment()->httpRequest(request);
  if (!response.error.empty()) {
    return checkResult(CheckStatus::warn, "The Vesk location service was not reachable.",
                       fmt::format("{} failed: {}", url, response.error));
  }
  const std::string httpText = fmt::format("{} returned HTTP {}", url, response.statusCode);
  if (!isSuccess(response.statusCode)) {
    return checkResult(CheckStatus::warn,
                       "The Vesk location service returned an unexpected status.", httpText);
  }
  // A redirect, or a body without a location, still shows the service answered.
  const std::string location = summarizeLocationJson(response.body);
  if (location.empty())
    return checkResult(CheckStatus::pass, "Geolocation data retrieved.", httpText);
  return checkResult(CheckStatus::pass, fmt::format("Geolocation data retrieved: {}.", location),
                     fmt::format("Vesk IP2Location: {}", location));
}

Ipv4OnlyDnsCheck::Ipv4OnlyDnsCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "dns.ipv4only", "DNS64/NAT64 probe",
                  "Resolves ipv4only.arpa and validates the expected IPv4 literals.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult Ipv4OnlyDnsCheck::run(const DiagnosticRunOptions&) const {
  const std::vector<std::string> addresses = environment()->resolve("ipv4only.arpa");
  if (addresses.empty()) {
    return checkResult(CheckStatus::warn, "ipv4only.arpa did not resolve.",
                       "No addresses returned.");
  }
  // Synthesised IPv6 answers are listed too; they do not change the verdict.
  const std::string evidence = fmt::format("Resolved to: {}; expected 192.0.0.170 and 192.0.0.171",
                                           joinEvidenceList(addresses, addresses.size()));
  if (contains(addresses, "192.0.0.170") && contains(addresses, "192.0.0.171")) {
    return checkResult(CheckStatus::pass,
                       "ipv4only.arpa resolved to the expected RFC IPv4 addresses.", evidence);
  }
  return checkResult(CheckStatus::warn,
                     "ipv4only.arpa did not resolve to both expected IPv4 addresses.", evidence);
}

LocalhostResolutionCheck::LocalhostResolutionCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "device.localhost_resolution", "Loopback name resolution",
                  "Resolves localhost and verifies loopback routing.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult LocalhostResolutionCheck::run(const DiagnosticRunOptions&) const {
  const std::vector<std::string> addresses = environment()->resolve("localhost");
  const std::string evidence = addresses.empty()
                                   ? std::string("No addresses returned.")
                                   : fmt::format("Resolved to: {}", addresses.front());
  // Only the two exact texts: another address of 127.0.0.0/8 does not count.
  if (contains(addresses, "::1") || contains(addresses, "127.0.0.1")) {
    return checkResult(CheckStatus::pass, "localhost resolves to a loopback address.", evidence);
  }
  return checkResult(CheckStatus::fail, "localhost does not resolve to a loopback address.",
                     evidence);
}

LoopbackLiteralCheck::LoopbackLiteralCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "device.loopback_literal", "Loopback route",
                  "Pings 127.0.0.1 to verify the local loopback path.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult LoopbackLiteralCheck::run(const DiagnosticRunOptions&) const {
  const int32_t literal = environment()->runPing("127.0.0.1", 1, kPingTimeoutMs).exitCode;
  const int32_t name = environment()->runPing("localhost", 1, kPingTimeoutMs).exitCode;
  const std::string routes = environment()->routes();
  constexpr std::array<std::string_view, 5> kLoopbackMarkers = {"127.", "loopback", " lo", "lo0",
                                                                "Software Loopback Interface"};
  const bool marker =
      std::any_of(kLoopbackMarkers.begin(), kLoopbackMarkers.end(),
                  [&](std::string_view text) { return boost::algorithm::icontains(routes, text); });
  const std::string evidence = fmt::format(
      "127.0.0.1 ping exit code {}; localhost ping exit code {}; {}", literal, name,
      marker ? "loopback route marker present" : "no explicit loopback route marker found");
  if (literal == 0 && name == 0) {
    return checkResult(CheckStatus::pass,
                       "127.0.0.1 and localhost route through the local loopback path.", evidence);
  }
  // The marker only tells a partial answer from none at all.
  if (literal == 0 || name == 0 || marker) {
    return checkResult(CheckStatus::warn,
                       "Loopback routing responded only partially to active probes.", evidence);
  }
  return checkResult(CheckStatus::fail, "Loopback did not respond to active route probes.",
                     evidence);
}

HostsOverridesCheck::HostsOverridesCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "device.hosts_overrides", "Hosts file Vesk overrides",
                  "Scans the hosts file for Vesk domain overrides.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult HostsOverridesCheck::run(const DiagnosticRunOptions&) const {
  const std::string path = environment()->hostsFilePath();
  // Only the first 64 KiB of a longer file are scanned.
  const std::optional<std::string> text = environment()->readFile(path, kHostsFileLimit);
  if (!text) {
    return checkResult(CheckStatus::skipped, "Hosts file could not be read.",
                       fmt::format("{} was not accessible.", path));
  }
  const std::vector<std::string> matched = findHostsOverrides(*text, hostsOverrideDomains());
  if (matched.empty()) {
    return checkResult(CheckStatus::pass, "No Vesk hosts file overrides detected.",
                       fmt::format("Scanned {} for Vesk domains.", path));
  }
  return checkResult(CheckStatus::warn, "Vesk domains are overridden in the hosts file.",
                     fmt::format("Matched domains: {}", fmt::join(matched, ", ")));
}

}  // namespace detail

}  // namespace vesk::diag
