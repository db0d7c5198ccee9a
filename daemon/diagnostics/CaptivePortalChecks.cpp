#include "CaptivePortalChecks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <future>
#include <string_view>
#include <vector>

#include "DiagEnvironmentBase.h"

namespace vesk::diag {

enum class CaptivePortalProbeStatus : int32_t {
  Expected = 0,      // the expected answer; as a verdict: every probe
  PortalSignal = 1,  // a portal marker, or 403, 511, 300-399; as a verdict: no probe Expected
                     // and none Failed
  Mixed = 2,         // a verdict only: some probes Expected, not all
  BodyMismatch = 3,  // a probe only: neither expected nor a portal signal
  Failed = 4,        // the request failed; as a verdict: none Expected and one Failed, or no
                     // probe pages
};

struct CaptivePortalProbeResult {
  CaptivePortalProbeStatus status = CaptivePortalProbeStatus::Failed;
  int32_t httpStatus = 0;  // as the request reported it, also when it failed
  std::string detail;
};

namespace {

constexpr int64_t kProbeTimeoutMs = 5000;
constexpr std::array<std::string_view, 6> kPortalMarkers = {
    "cisco ise",      "identity services engine", "guest portal",
    "captive portal", "network access",           "login"};
constexpr char kNoProbeUrls[] =
    "No captive portal probe URLs were provided by the platform environment.";

bool isPortalStatus(int32_t status) {
  return status == 403 || status == 511 || (status >= 300 && status <= 399);
}

CaptivePortalProbeResult probeCaptivePortalUrl(const DiagEnvironmentBase* environment,
                                               const CaptivePortalProbeUrl& probe) {
  HttpRequest request;
  request.url = probe.url;
  request.method = HttpMethod::Get;
  request.timeout = kProbeTimeoutMs;
  const HttpProbeResponse response = environment->httpRequest(request);
  const int32_t status = response.statusCode;
  if (!response.error.empty()) {
    return {CaptivePortalProbeStatus::Failed, status,
            fmt::format("{} failed: {}", probe.url, response.error)};
  }
  // The markers come first, in any letter case: a portal may answer 204 with its login page.
  const bool marker = std::any_of(
      kPortalMarkers.begin(), kPortalMarkers.end(),
      [&](std::string_view text) { return boost::algorithm::icontains(response.body, text); });
  if (marker || isPortalStatus(status)) {
    return {CaptivePortalProbeStatus::PortalSignal, status,
            fmt::format("{} returned HTTP {}; captive portal signal found.", probe.url, status)};
  }
  // The expected text is compared exactly; an empty one means the page answers 204.
  const bool expected =
      probe.expectedBody.empty()
          ? status == 204
          : status == 200 && response.body.find(probe.expectedBody) != std::string::npos;
  if (expected) {
    return {CaptivePortalProbeStatus::Expected, status,
            fmt::format("{} returned expected captive portal probe response (HTTP {}).", probe.url,
                        status)};
  }
  return {CaptivePortalProbeStatus::BodyMismatch, status,
          fmt::format("{} returned HTTP {}; body did not match expected captive portal probe "
                      "response.",
                      probe.url, status)};
}

CaptivePortalProbeStatus sweepVerdict(const std::vector<CaptivePortalProbeResult>& results) {
  const auto all = [&](auto test) { return std::all_of(results.begin(), results.end(), test); };
  const auto is = [](CaptivePortalProbeStatus status) {
    return [status](const CaptivePortalProbeResult& r) { return r.status == status; };
  };
  if (all(is(CaptivePortalProbeStatus::Expected))) return CaptivePortalProbeStatus::Expected;
  if (all([](const CaptivePortalProbeResult& r) {
        return r.status == CaptivePortalProbeStatus::PortalSignal ||
               r.status == CaptivePortalProbeStatus::BodyMismatch;
      })) {
    return CaptivePortalProbeStatus::PortalSignal;
  }
  if (std::any_of(results.begin(), results.end(), is(CaptivePortalProbeStatus::Expected))) {
    return CaptivePortalProbeStatus::Mixed;
  }
  return CaptivePortalProbeStatus::Failed;
}

// Every page after the first is probed on a thread of its own while the first is probed here.
// Each request ends by its own deadline (every phase, the lookup included, within the probe's
// time-out), so every result waited for arrives. A probe's exception is raised here when its
// result is collected; the futures of std::async wait for their threads when destroyed, so no
// probe thread outlives the sweep, also when one cannot be started.
CaptivePortalProbeResult probeCaptivePortal(const DiagEnvironmentBase* environment,
                                            const std::vector<CaptivePortalProbeUrl>& urls) {
  if (urls.empty()) return {CaptivePortalProbeStatus::Failed, 0, kNoProbeUrls};
  std::vector<std::future<CaptivePortalProbeResult>> others;
  others.reserve(urls.size() - 1);
  for (size_t i = 1; i < urls.size(); ++i) {
    others.push_back(std::async(std::launch::async, [environment, &probe = urls[i]] {
      return probeCaptivePortalUrl(environment, probe);
    }));
  }
  std::vector<CaptivePortalProbeResult> results;
  results.reserve(urls.size());
  results.push_back(probeCaptivePortalUrl(environment, urls.front()));
  for (std::future<CaptivePortalProbeResult>& other : others) results.push_back(other.get());

  CaptivePortalProbeResult sweep;
  sweep.status = sweepVerdict(results);
  for (const CaptivePortalProbeResult& one : results) {
    if (!sweep.detail.empty()) sweep.detail += "; ";
    sweep.detail += one.detail;
  }
  return sweep;
}

}  // namespace

namespace detail {

InternetAccessCheck::InternetAccessCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "internet.access", "Internet access",
                  "Uses the platform captive-portal probe to detect local network without "
                  "Internet.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult InternetAccessCheck::run(const DiagnosticRunOptions&) const {
  const DefaultRoute route = environment()->defaultRoute();
  if (!route.interfaceAddress) {
    return checkResult(CheckStatus::skipped,
                       "Internet access could not be tested because no local network route was "
                       "detected.",
                       "No active default interface was detected.");
  }
  const CaptivePortalProbeResult sweep =
      probeCaptivePortal(environment(), environment()->captivePortalProbeUrls());
  const std::string routeText =
      route.gateway
          ? fmt::format("interface {}, gateway {}", *route.interfaceAddress, *route.gateway)
          : fmt::format("interface {}", *route.interfaceAddress);
  const std::string evidence = fmt::format("{}; {}", routeText, sweep.detail);
  switch (sweep.status) {
    case CaptivePortalProbeStatus::Expected:
      return checkResult(CheckStatus::pass, "The local network has Internet access.", evidence);
    case CaptivePortalProbeStatus::Mixed:
      return checkResult(CheckStatus::pass,
                         "The local network has Internet access, but captive portal probe results "
                         "were mixed.",
                         evidence);
    case CaptivePortalProbeStatus::PortalSignal:
      return checkResult(CheckStatus::fail,
                         "The local network is connected, but Internet access appears intercepted.",
                         evidence);
    default:
      return checkResult(CheckStatus::fail,
                         "The local network is connected, but Internet access is unavailable.",
                         evidence);
  }
}

CaptivePortalCheck::CaptivePortalCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "internet.captive_portal", "Captive portal / HTTP interception",
                  "Checks platform portal probe response, redirects, and known portal markers.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult CaptivePortalCheck::run(const DiagnosticRunOptions&) const {
  const CaptivePortalProbeResult sweep =
      probeCaptivePortal(environment(), environment()->captivePortalProbeUrls());
  CheckResult verdict;
  switch (sweep.status) {
    case CaptivePortalProbeStatus::Expected:
      verdict = checkResult(CheckStatus::pass, "No captive portal detected.", sweep.detail);
      verdict.status_label = "Out";
      break;
    case CaptivePortalProbeStatus::PortalSignal:
      verdict = checkResult(CheckStatus::warn,
                            "A captive portal or inline access-control page may be active.",
                            sweep.detail);
      verdict.status_label = "In";
      break;
    case CaptivePortalProbeStatus::Mixed:
      verdict = checkResult(CheckStatus::warn, "Captive portal probes returned mixed results.",
                            sweep.detail);
      verdict.status_label = "Mixed";
      break;
    default:
      verdict = checkResult(CheckStatus::warn, "The captive portal test could not complete.",
                            sweep.detail);
      verdict.status_label = "Unknown";
      break;
  }
  return verdict;
}

}  // namespace detail

}  // namespace vesk::diag
