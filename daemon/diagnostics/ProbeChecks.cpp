/*
 * Turns one network probe per check into a CheckResult. A run() asks the environment to resolve,
 * request, connect or send, then maps the answer to pass or to the failure status fixed at
 * construction; an empty URL gives skipped, and an unexpected HTTP status in probeHttps gives
 * warn. The plain HTTPS families share probeHttps, while the two location checks send the same
 * kind of request but judge the body through evaluateLocationResponse. The checks keep only const
 * members, so a run leaves nothing behind for the next one.
 */
#include "ProbeChecks.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "DiagEnvironmentBase.h"
#include "DiagnosticEndpoints.h"
#include "EvidenceText.h"

namespace vesk::diag::detail {

namespace {

// Time-outs are in milliseconds and go to the environment with each probe; the DNS check passes
// none to resolve().
constexpr int64_t kHttpTimeoutMs = 5000;
constexpr int64_t kTcpTimeoutMs = 5000;
constexpr int64_t kUdpTimeoutMs = 3000;
// Limits the evidence text only: DnsProbeCheck searches the whole answer, so an expected address
// in fifth place still matches.
constexpr size_t kEvidenceAddresses = 4;

// Redirects count as success, so 302 passes like 200; 199 and 400 fall outside.
bool isSuccess(int32_t statusCode) { return statusCode >= 200 && statusCode <= 399; }

// Skipped instead of the check's failure status, because nothing was sent and so nothing was
// learnt about the network.
CheckResult notConfigured(const std::string& title) {
  return checkResult(CheckStatus::skipped,
                     fmt::format("{} URL is not configured for this formation.", title),
                     "No URL was available for the diagnostic probe.");
}

// HEAD brings back a status without a body, so callers that show or parse the body must ask for
// GET.
HttpRequest probeRequest(std::string_view url, bool useGet) {
  HttpRequest request;
  request.url = url;
  request.method = useGet ? HttpMethod::Get : HttpMethod::Head;
  request.timeout = kHttpTimeoutMs;
  return request;
}

// One request to url, judged by how the endpoint answered: any answer below 500 shows it
// reachable. A failed exchange counts as reachable only when the server really asked for a
// client certificate; a handshake that failed for any other reason (a middlebox, a version or
// cipher the client does not share, a refused name) is a failure, whatever its alert says.
CheckResult probeHttps(const DiagEnvironmentBase* environment, const std::string& title,
                       const std::string& url, CheckStatus failureStatus, bool useGet) {
  if (url.empty()) return notConfigured(title);
  const char* method = useGet ? "GET" : "HEAD";
  const HttpProbeResponse response = environment->httpRequest(probeRequest(url, useGet));
  // The error is tested before the status code: when it is set there is no HTTP answer to judge,
  // and only the certificate flag can still turn the result into a pass.
  if (!response.error.empty()) {
    if (response.clientCertificateRequested) {
      return checkResult(
          CheckStatus::pass,
          fmt::format("{} is reachable (server requested client certificate).", title),
          fmt::format("HTTP probe error: {}", response.error));
    }
    return checkResult(failureStatus, fmt::format("HTTPS {} request to {} failed.", method, url),
                       fmt::format("Error: {}", response.error));
  }
  const std::string statusText = fmt::format("{} HTTP {}", method, response.statusCode);
  // A GET shows the body as evidence. A HEAD, or a GET with an empty body, falls back to the
  // status text, for example "GET HTTP 204".
  if (isSuccess(response.statusCode)) {
    return checkResult(CheckStatus::pass, fmt::format("{} is reachable.", title),
                       useGet && !response.body.empty() ? response.body : statusText);
  }
  // A 404, or a 405 from a server that refuses HEAD, still proves that something answered. What
  // remains for the warning below is 500 and up, and anything under 200.
  if (response.statusCode >= 400 && response.statusCode <= 499) {
    return checkResult(
        CheckStatus::pass,
        fmt::format("{} is reachable (HTTP client response confirms the endpoint answered).",
                    title),
        statusText);
  }
  // A server error (or a status no endpoint should send) warns whatever the check's failure
  // status: the endpoint was reached.
  return checkResult(CheckStatus::warn, fmt::format("{} returned unexpected status.", title),
                     statusText);
}

// A GET of url whose every failure, exceptions included, ends in the response's error.
HttpProbeResponse fetchLocation(const DiagEnvironmentBase* environment, std::string_view url) {
  // This runs as a task on the pool of SteeringGeolocationCheck, where an escaping exception would
  // terminate the process. Turning it into an error also keeps the other fetch's answer usable.
  try {
    return environment->httpRequest(probeRequest(url, true));
  } catch (const std::exception& e) {
    HttpProbeResponse failed;
    failed.error = e.what();
    return failed;
  } catch (...) {
    // A thrown object that is no std::exception carries no text, so a fixed one stands in;
    // evaluateLocationResponse recognises a failed exchange by its error text.
    HttpProbeResponse failed;
    failed.error = kUnknownGeolocationProbeError;
    return failed;
  }
}

}  // namespace

// The string views are copied into members, so the caller's text has to live only until the
// constructor returns.
DnsProbeCheck::DnsProbeCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                             std::string_view host, CheckStatus failureStatus,
                             std::string_view expectedAddress, std::string expectedLabel)
    : RunnerCheck(environment, std::move(id), std::move(title), fmt::format("Resolves {}.", host),
                  CheckApplicability::TunnelDisconnected),
      host_(host),
      failureStatus_(failureStatus),
      expectedAddress_(expectedAddress),
      expectedLabel_(std::move(expectedLabel)) {}

CheckResult DnsProbeCheck::run(const DiagnosticRunOptions&) const {
  const std::vector<std::string> addresses = environment()->resolve(host_);
  if (addresses.empty()) {
    return checkResult(failureStatus_, fmt::format("{} did not resolve.", host_),
                       "No addresses returned.");
  }
  const std::string answer = joinEvidenceList(addresses, kEvidenceAddresses);
  // One match among several answers is enough. The comparison is on text, so expectedAddress must
  // be spelled exactly as resolve() spells its addresses.
  if (!expectedAddress_.empty() &&
      std::find(addresses.begin(), addresses.end(), expectedAddress_) == addresses.end()) {
    return checkResult(
        failureStatus_,
        fmt::format("{} resolved, but not to {}.", host_,
                    expectedLabel_.empty() ? std::string("the expected address") : expectedLabel_),
        fmt::format("Resolved to: {}; expected {}", answer, expectedAddress_));
  }
  return checkResult(CheckStatus::pass, fmt::format("{} resolved successfully.", host_),
                     fmt::format("Resolved to: {}", answer));
}

// An empty url is accepted here and makes run() report skipped.
HttpsProbeCheck::HttpsProbeCheck(DiagEnvironmentBase* environment, std::string id,
                                 std::string title, std::string_view url, CheckStatus failureStatus,
                                 bool useGet)
    : RunnerCheck(environment, std::move(id), std::move(title), fmt::format("Probes {}.", url),
                  CheckApplicability::TunnelDisconnected),
      url_(url),
      failureStatus_(failureStatus),
      useGet_(useGet) {}

CheckResult HttpsProbeCheck::run(const DiagnosticRunOptions&) const {
  return probeHttps(environment(), title(), url_, failureStatus_, useGet_);
}

// The URL is unknown until a run supplies it, which is why the description comes from the caller
// and isn't built from the URL as in HttpsProbeCheck.
RuntimeHttpsProbeCheck::RuntimeHttpsProbeCheck(DiagEnvironmentBase* environment, std::string id,
                                               std::string title, std::string description,
                                               CheckStatus failureStatus, bool useGet)
    : RunnerCheck(environment, std::move(id), std::move(title), std::move(description),
                  CheckApplicability::TunnelDisconnected),
      failureStatus_(failureStatus),
      useGet_(useGet) {}

// The subclass picks the URL from the options; an empty one ends as skipped inside probeHttps.
CheckResult RuntimeHttpsProbeCheck::run(const DiagnosticRunOptions& options) const {
  return probeHttps(environment(), title(), runtimeUrl(options), failureStatus_, useGet_);
}

PortProbeCheck::PortProbeCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                               std::string_view host, uint16_t port, CheckStatus failureStatus)
    : RunnerCheck(environment, std::move(id), std::move(title),
                  fmt::format("Attempts TCP connect to {}:{}.", host, port),
                  CheckApplicability::TunnelDisconnected),
      host_(host),
      port_(port),
      failureStatus_(failureStatus) {}

CheckResult PortProbeCheck::run(const DiagnosticRunOptions&) const {
  const ProbeOutcome outcome = environment()->tcpConnect(host_, port_, kTcpTimeoutMs);
  // On Ok the outcome's message completes "Connected in", so it is read as the elapsed time;
  // otherwise it is read as the reason.
  if (outcome.status == ProbeStatus::Ok) {
    return checkResult(CheckStatus::pass, fmt::format("{} port {} is reachable.", host_, port_),
                       fmt::format("Connected in {}", outcome.message));
  }
  // A time-out and a refusal get the same status and differ only in the evidence.
  return checkResult(
      failureStatus_, fmt::format("{} port {} is not reachable.", host_, port_),
      fmt::format("{}: {}", outcome.status == ProbeStatus::TimedOut ? "Timed out" : "Failed",
                  outcome.message));
}

UdpSteeringProbeCheck::UdpSteeringProbeCheck(DiagEnvironmentBase* environment, std::string id,
                                             std::string title, std::string_view host,
                                             uint16_t port, CheckStatus failureStatus)
    : RunnerCheck(environment, std::move(id), std::move(title),
                  fmt::format("Sends a Vesk UDP steering probe to {}:{}.", host, port),
                  CheckApplicability::TunnelDisconnected),
      host_(host),
      port_(port),
      failureStatus_(failureStatus) {}

CheckResult UdpSteeringProbeCheck::run(const DiagnosticRunOptions&) const {
  const ProbeOutcome outcome = environment()->udpSteeringProbe(host_, port_, kUdpTimeoutMs);
  // The failure text says "may be" because UDP silence proves little: a lost datagram and a
  // blocked one look the same from here.
  const bool ok = outcome.status == ProbeStatus::Ok;
  return checkResult(ok ? CheckStatus::pass : failureStatus_,
                     fmt::format("Outbound UDP to {}:{} {}.", host_, port_,
                                 ok ? "is not blocked" : "may be blocked"),
                     outcome.message);
}

// Three gates in order: a completed exchange, a 2xx or 3xx status, a body with a location in it.
// This is stricter than probeHttps, where a 404 passes. Each return fills both texts; with name
// "Location service" and status 503, brief becomes "Location service HTTP 503" and detail gives
// the URL with the same status.
LocationProbeOutcome evaluateLocationResponse(const std::string& name, const std::string& url,
                                              const HttpProbeResponse& response) {
  if (!response.error.empty()) {
    return {false, fmt::format("{} failed: {}", name, response.error),
            fmt::format("{} unavailable", name)};
  }
  if (!isSuccess(response.statusCode)) {
    return {false, fmt::format("{} returned HTTP {}", url, response.statusCode),
            fmt::format("{} HTTP {}", name, response.statusCode)};
  }
  std::string location = summarizeLocationJson(response.body);
  if (location.empty()) {
    return {false,
            fmt::format("{} returned HTTP {}, but the location body was not recognized", url,
                        response.statusCode),
            fmt::format("{} returned unrecognized location data", name)};
  }
  // The order matters: a braced list is evaluated left to right, so detail is formatted from
  // location before the move empties it into brief.
  return {true, fmt::format("{}: {}", name, location), std::move(location)};
}

LocationServiceCheck::LocationServiceCheck(DiagEnvironmentBase* environment)
    : HttpsProbeCheck(environment, "vesk.location", "Location service", geolocationServiceUrl,
                      CheckStatus::warn, true) {}

// Replaces the base's run(), since an answer without location data must not pass here. An
// exception from httpRequest leaves this method, unlike in the steering check.
CheckResult LocationServiceCheck::run(const DiagnosticRunOptions&) const {
  if (url().empty()) return notConfigured(title());
  const LocationProbeOutcome outcome = evaluateLocationResponse(
      title(), url(), environment()->httpRequest(probeRequest(url(), true)));
  return checkResult(outcome.recognized ? CheckStatus::pass : failureStatus(),
                     outcome.recognized
                         ? fmt::format("{} retrieved: {}.", title(), outcome.brief)
                         : fmt::format("{} did not return recognized location data.", title()),
                     outcome.detail);
}

SteeringGeolocationCheck::SteeringGeolocationCheck(DiagEnvironmentBase* environment)
    : RuntimeHttpsProbeCheck(environment, "steering.geoinfo_url", "Steering geolocation",
                             "Probes the runtime steering geolocation URL.", CheckStatus::warn,
                             true) {}

std::string SteeringGeolocationCheck::runtimeUrl(const DiagnosticRunOptions& options) const {
  return options.geoinfoUrl;
}

CheckResult SteeringGeolocationCheck::run(const DiagnosticRunOptions& options) const {
  // A local copy that outlives the pool, as the first task refers to it.
  const std::string url = runtimeUrl(options);
  // Without a URL of its own nothing is sent, not even to the fallback.
  if (url.empty()) return notConfigured(title());

  // Each task writes its own response and nothing reads them before the join, so no lock is
  // needed.
  HttpProbeResponse primaryResponse;
  HttpProbeResponse fallbackResponse;
  {
    // Two threads let both fetches run at once, so the wait is that of the slower one: about 5 s
    // when both use up kHttpTimeoutMs, not 10 s.
    boost::asio::thread_pool pool(2);
    const DiagEnvironmentBase* env = environment();
    boost::asio::post(pool, [&] { primaryResponse = fetchLocation(env, url); });
    boost::asio::post(pool, [&] { fallbackResponse = fetchLocation(env, geolocationFallbackUrl); });
    // Waits for both tasks, which hold references to locals. Without it the pool's destructor
    // would stop the pool, and a task not yet started would be dropped, leaving its response at
    // the defaults.
    pool.join();
  }
  const LocationProbeOutcome primary = evaluateLocationResponse(title(), url, primaryResponse);
  const LocationProbeOutcome fallback = evaluateLocationResponse(
      "External geolocation fallback", std::string(geolocationFallbackUrl), fallbackResponse);
  // A recognised brief is the bare location and needs the prefix; a failed one already names the
  // service, as in "External geolocation fallback HTTP 503".
  const std::string fallbackText =
      fallback.recognized ? fmt::format("external fallback {}", fallback.brief) : fallback.brief;
  // The fallback only adds to the texts; the verdict is the primary's.
  return checkResult(
      primary.recognized ? CheckStatus::pass : failureStatus(),
      fmt::format("Steering geolocation {}: {}; {}.",
                  primary.recognized ? "retrieved" : "primary failed", primary.brief, fallbackText),
      fmt::format("{}; {}", primary.detail, fallback.detail));
}

}  // namespace vesk::diag::detail
