/*
 * Judges from two probes whether the device sits in an Office Mode network: an HTTP request for
 * the office information and a lookup of the discovery name. Both first choose a source address
 * and, if the physical adapter has DNS servers, ask those from that address; an empty answer falls
 * back to the system resolver. The answers then go through a fixed series of tests in which the
 * first match decides, so the order of the tests is part of the result. Not being in an office is
 * no error and mostly ends as skipped or as a labelled pass. The evidence records which way the
 * name was resolved, since the same answer means different things on different paths.
 */
#include "OfficeChecks.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "DiagEnvironmentBase.h"
#include "DiagnosticEndpoints.h"
#include "DiagnosticRunOptions.h"
#include "EvidenceText.h"
#include "rt_utils.h"

namespace vesk::diag {

namespace {

// Applies to each step separately: the tunnel API check may spend it once on the adapter's DNS and
// again on the HTTP request, 5000 + 5000 ms. The system lookup is given no limit from here.
constexpr int64_t kOfficeTimeoutMs = 5000;
constexpr size_t kEvidenceItems = 4;
constexpr char kOfficeModeAddress[] = "10.254.254.5";
constexpr char kOfficeModeSuffix[] = ".2";
constexpr char kOfficeModeSuffixLabel[] = "custom reserved range x.y.z.2";

// An address counts as IPv4 only when the parser reports that family, so IPv6 answers are sorted
// out here.
bool isIpv4(const std::string& text) { return rt::sockaddrFromString(text).ss_family == AF_INET; }

// Callers dereference both the adapter and the source once this is true. The adapter needs its own
// test because the source may come from the run's options when no adapter was found.
bool adapterDnsUsable(const std::optional<PhysicalAdapter>& adapter,
                      const std::optional<std::string>& source) {
  return source && adapter && !adapter->dnsServers.empty();
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: for a text shorter than the suffix the unsigned subtraction
  // would wrap round, and compare would throw for a position past the end.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The verdict on the discovery name's answer, without the resolution text.
CheckResult judgeDiscoveryAnswer(const std::string& host, const std::vector<std::string>& answer,
                                 const std::string& expected, const std::string& suffix,
                                 const std::string& suffixLabel) {
  if (answer.empty()) {
    return checkResult(CheckStatus::warn, fmt::format("{} did not resolve.", host),
                       "No addresses returned.");
  }
  std::vector<std::string> ipv4;
  for (const std::string& address : answer) {
    if (isIpv4(address)) ipv4.push_back(address);
  }
  constexpr char kNotDetected[] = "Office Mode private DNS was not detected.";
  if (ipv4.empty()) {
    return checkResult(CheckStatus::skipped, kNotDetected,
                       fmt::format("{} resolved to {} without IPv4 answers", host,
                                   joinEvidenceList(answer, kEvidenceItems)));
  }
  // Only a single IPv4 address is taken as a sign of Office Mode, so several are skipped even if
  // one of them is the expected address.
  if (ipv4.size() > 1) {
    return checkResult(CheckStatus::skipped, kNotDetected,
                       fmt::format("{} resolved to multiple IPv4 addresses: {}", host,
                                   joinEvidenceList(ipv4, kEvidenceItems)));
  }
  const std::string& address = ipv4.front();
  // Comes before the private-range test to give this known public address its own message.
  if (address == publicTunnelApiAddress) {
    return checkResult(CheckStatus::skipped,
                       "Office Mode private DNS was not detected for tunnel API.",
                       fmt::format("{} resolved to public tunnel API address {}", host, address));
  }
  // Tested ahead of the private range so that these two give a warning, whatever that test would
  // say of them.
  if (address == "0.0.0.0" || address == "255.255.255.255") {
    return checkResult(CheckStatus::warn, "Office Mode DNS returned an invalid IPv4 address.",
                       fmt::format("{} resolved to {}", host, address));
  }
  if (!rt::isPrivateIpv4(rt::ipv4FromString(address.c_str()))) {
    return checkResult(CheckStatus::skipped, kNotDetected,
                       fmt::format("{} resolved to non-private address {}", host, address));
  }
  if (address == expected || endsWith(address, suffix)) {
    return checkResult(CheckStatus::pass, "Resolved to private IP.",
                       fmt::format("{} resolved to {}", host, address));
  }
  // A private answer outside the reserved rule still passes; the evidence says so.
  return checkResult(
      CheckStatus::pass, "Resolved to private IP.",
      fmt::format("{} resolved to {} (expected {} or {})", host, address, expected, suffixLabel));
}

// The adapter's servers are asked first, because with the tunnel up the system resolver would
// describe the tunnel's view of the name and not the local network's. Any non-empty answer from
// them is final: one with only IPv6 addresses is judged as it stands and the system resolver is
// not asked.
CheckResult officeVpnDns(const DiagEnvironmentBase* environment,
                         const DiagnosticRunOptions& options, const std::string& host,
                         const std::string& expected, const std::string& suffix,
                         const std::string& suffixLabel) {
  const std::optional<PhysicalAdapter> adapter = environment->physicalAdapter();
  const std::optional<std::string> source = officeSourceAddress(adapter, options);
  std::string resolution = "system DNS";
  std::vector<std::string> answer;
  if (adapterDnsUsable(adapter, source)) {
    const std::string servers = joinEvidenceList(adapter->dnsServers, kEvidenceItems);
    answer = environment->resolveWithServers(host, adapter->dnsServers, source, kOfficeTimeoutMs);
    // An unsuccessful adapter query stays in the evidence, so a reader can tell it from a run
    // where the adapter's DNS was not usable and the initial "system DNS" stands.
    resolution =
        answer.empty()
            ? fmt::format("system DNS, after adapter DNS {} from source {} returned no answer",
                          servers, *source)
            : fmt::format("adapter DNS {} from source {}", servers, *source);
  }
  CheckResult verdict;
  if (!answer.empty()) {
    verdict = judgeDiscoveryAnswer(host, answer, expected, suffix, suffixLabel);
  } else {
    const NameLookup system = environment->lookUpName(host);
    // While the tunnel is up the system resolver is the tunnel's DNS server, reached through the
    // tunnel: silence there is a dead path, not a missing name. With the tunnel down it is the
    // network's own resolver, whose silence says nothing about the tunnel.
    verdict = system.timedOut && options.tunnelConnected
                  ? checkResult(CheckStatus::fail,
                                fmt::format("{} got no answer from the system resolver.", host),
                                "No answer within the lookup's time limit.")
                  : judgeDiscoveryAnswer(host, system.addresses, expected, suffix, suffixLabel);
  }
  // Added in one place so that every verdict, including the timeout failure, names its resolver.
  verdict.evidence += "; resolved via " + resolution;
  return verdict;
}

}  // namespace

std::optional<std::string> officeSourceAddress(const std::optional<PhysicalAdapter>& adapter,
                                               const DiagnosticRunOptions& options) {
  // An empty or IPv6 tunnelLocalAddress falls through to the adapter.
  if (isIpv4(options.tunnelLocalAddress)) return options.tunnelLocalAddress;
  if (adapter) return adapter->address;
  return std::nullopt;
}

OfficeInfo readOfficeInfo(const std::string& body) {
  OfficeInfo info;
  try {
    const nlohmann::json answer = nlohmann::json::parse(body);
    // The remaining fields are read only for an internal network, so a body of just
    // {"is_internal": false} is a valid answer.
    if (!answer.at("is_internal").get<bool>()) {
      info.kind = OfficeInfo::Kind::NotOffice;
      info.details = "is_internal false (not Office Mode)";
      return info;
    }
    // at() and get() throw on a missing field or a wrong type, so one bad field makes the whole
    // answer unusable.
    info.isVpn = answer.at("is_vpn").get<bool>();
    info.details = fmt::format(
        "is_internal true, is_vpn {}, account_name {}, account_id {}, pop_group {}, gw_ip {}",
        info.isVpn, answer.at("account_name").get<std::string>(), answer.at("acc").get<uint32_t>(),
        answer.at("pop_group").get<std::string>(), answer.at("gw_ip").get<std::string>());
    // Set last, after every field has been read.
    info.kind = OfficeInfo::Kind::Office;
  } catch (const nlohmann::json::exception& e) {
    // Drops what was read before the exception, such as isVpn, and returns the kind to Unusable.
    info = OfficeInfo{};
    info.details = fmt::format("Office Mode JSON is not usable: {}", e.what());
  }
  return info;
}

namespace detail {

OfficeTunnelApiInfoCheck::OfficeTunnelApiInfoCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "office.tunnel_api_info", "Office Mode tunnel API info",
                  "Checks tunnel-api office_info and reports the returned JSON when present.",
                  CheckApplicability::Always) {}

CheckResult OfficeTunnelApiInfoCheck::run(const DiagnosticRunOptions& options) const {
  const std::optional<PhysicalAdapter> adapter = environment()->physicalAdapter();
  const std::optional<std::string> source = officeSourceAddress(adapter, options);
  std::optional<std::string> adapterAddress;
  if (adapterDnsUsable(adapter, source)) {
    const std::vector<std::string> answer = environment()->resolveWithServers(
        std::string(tunnelApiHost), adapter->dnsServers, source, kOfficeTimeoutMs);
    // Only the first address is tried. Without one, connectAddress stays empty and the evidence
    // says system DNS.
    if (!answer.empty()) adapterAddress = answer.front();
  }
  const std::string sourceText =
      fmt::format("source {}, {}", source ? *source : std::string("unbound"),
                  adapterAddress ? fmt::format("resolved {} via adapter DNS", *adapterAddress)
                                 : std::string("resolved via system DNS"));

  HttpRequest request;
  request.url = officeInfoUrl;
  request.method = HttpMethod::Get;
  request.sourceAddress = source;
  request.timeout = kOfficeTimeoutMs;
  request.connectAddress = adapterAddress;
  const HttpProbeResponse response = environment()->httpRequest(request);
  // A transport error is handled before the status code is looked at.
  if (!response.error.empty()) {
    return checkResult(
        CheckStatus::skipped, "Tunnel API office info endpoint was not available.",
        fmt::format("{} GET failed: {} ({})", officeInfoUrl, response.error, sourceText));
  }
  const std::string httpText =
      fmt::format("{} GET returned HTTP {} ({})", officeInfoUrl, response.statusCode, sourceText);
  // A 4xx is an ordinary answer outside an office and is skipped. The next test therefore catches
  // only codes below 200 and from 500 up: 404 is skipped, 503 warns, and 200 to 399 go on to the
  // body.
  if (response.statusCode >= 400 && response.statusCode <= 499) {
    return checkResult(CheckStatus::skipped, "Tunnel API did not provide Office Mode content.",
                       httpText);
  }
  if (response.statusCode < 200 || response.statusCode > 499) {
    return checkResult(CheckStatus::warn,
                       "Tunnel API office info endpoint returned an unexpected status.", httpText);
  }
  const OfficeInfo info = readOfficeInfo(response.body);
  const std::string evidence = httpText + "; " + info.details;
  CheckResult verdict;
  switch (info.kind) {
    case OfficeInfo::Kind::Unusable:
      return checkResult(CheckStatus::warn,
                         "Tunnel API office info JSON did not match Office Mode expectations.",
                         evidence);
    case OfficeInfo::Kind::NotOffice:
      verdict = checkResult(CheckStatus::pass,
                            "Tunnel API indicates this network is not Office Mode.", evidence);
      // The label tells this pass from the "Office" one below, as both have the same status.
      verdict.status_label = "Not office";
      return verdict;
    case OfficeInfo::Kind::Office:
      break;
  }
  if (!info.isVpn) {
    verdict = checkResult(CheckStatus::pass, "Tunnel API office info returned Office Mode context.",
                          evidence);
    verdict.status_label = "Office";
    return verdict;
  }
  // is_vpn means the request arrived through a tunnel, so it says nothing about the local network.
  // With a source address that is unexpected and warns; an unbound request may well have taken the
  // tunnel, so it is only skipped.
  if (source) {
    return checkResult(CheckStatus::warn,
                       "Tunnel API saw the probe arrive through a tunnel despite being bound to "
                       "the physical adapter.",
                       evidence);
  }
  return checkResult(CheckStatus::skipped,
                     "Tunnel API office info retrieved, but no physical adapter was available to "
                     "determine Office Mode.",
                     evidence);
}

OfficeVpnDnsCheck::OfficeVpnDnsCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(
          environment, "office.vpn_dns", "Office Mode VPN DNS",
          fmt::format("Resolves {} and reports Office Mode address markers.", vpnDiscoveryHost),
          CheckApplicability::Always) {}

CheckResult OfficeVpnDnsCheck::run(const DiagnosticRunOptions& options) const {
  return officeVpnDns(environment(), options, std::string(vpnDiscoveryHost), kOfficeModeAddress,
                      kOfficeModeSuffix, kOfficeModeSuffixLabel);
}

}  // namespace detail

}  // namespace vesk::diag
