/*
 * Turns what the environment reports about the default route, the interfaces, a short ping and the
 * Wi-Fi link into a status, a message and evidence. Each check asks the environment for itself and
 * keeps nothing between runs, so none depends on another having run first. The status fail is kept
 * for a default route without an interface address; lesser trouble gives warn, and a question that
 * does not apply gives skipped. The gateway check passes its ping output through the summary
 * extractor, whose result only decorates the evidence and never changes the status.
 */
#include "LocalNetworkChecks.h"

#include <fmt/format.h>

#include <array>

#include "DiagEnvironmentBase.h"

namespace vesk::diag {

namespace {

constexpr int32_t kGatewayPingCount = 3;
// Passed to runPing together with the count of 3.
constexpr int64_t kPingTimeoutMs = 1000;
// The comparison with this bound is strict: 29 is low, 30 is adequate.
constexpr int32_t kLowSignalPercent = 30;

}  // namespace

// The order of the markers decides, not their place in the text: an output that holds both "rtt "
// and, further down, "Minimum" yields the "Minimum" line. Anything before the marker on its line,
// such as the indentation Windows uses, is dropped because the cut starts at the marker itself.
std::optional<std::string> extractPingSummary(std::string_view output) {
  // The first words of the summary lines of different ping programs; the last is iputils'.
  constexpr std::array<std::string_view, 3> kMarkers = {"Minimum", "round-trip ", "rtt "};
  for (std::string_view marker : kMarkers) {
    const size_t at = output.find(marker);
    if (at == std::string_view::npos) continue;
    // Output that ends without a line feed leaves npos here, and the rest of the text is then
    // taken as the line. Output with CRLF ends keeps its carriage return in the cut, which the
    // loop below removes.
    const size_t end = output.find('\n', at);
    std::string_view line =
        output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

namespace detail {

ActiveInterfaceCheck::ActiveInterfaceCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "local.active_interface", "Active LAN/Wi-Fi interface",
                  "Checks that an up adapter backs the default route.",
                  CheckApplicability::TunnelDisconnected) {}

// The verdict rests on the route alone. The interface list only adds a name to the evidence, so a
// route address that no listed interface holds still passes, with just "interface" and the address
// as evidence.
CheckResult ActiveInterfaceCheck::run(const DiagnosticRunOptions&) const {
  const DefaultRoute route = environment()->defaultRoute();
  if (!route.interfaceAddress) {
    return checkResult(CheckStatus::fail, "No active default interface was detected.",
                       "The default route did not report an interface.");
  }
  // The interface is known by its address: the first one up that holds it names the adapter.
  std::string evidence = fmt::format("interface {}", *route.interfaceAddress);
  for (const NetworkInterfaceInfo& entry : environment()->interfaces()) {
    if (!entry.up || entry.ipv4Address != *route.interfaceAddress) continue;
    // The search stops at the first match even if that adapter has no description; a later entry
    // with the same address is not consulted.
    if (!entry.description.empty()) evidence += fmt::format(", adapter {}", entry.description);
    break;
  }
  return checkResult(CheckStatus::pass, "The device has an active default interface.", evidence);
}

DefaultRouteCheck::DefaultRouteCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "local.default_route", "Default gateway route",
                  "Checks the default route and gateway path.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult DefaultRouteCheck::run(const DiagnosticRunOptions&) const {
  const DefaultRoute route = environment()->defaultRoute();
  // A route whose interface has no IPv4 address is no route, whatever its gateway.
  if (!route.interfaceAddress) {
    return checkResult(CheckStatus::fail, "No default route was detected.",
                       "The device did not report a gateway and interface for the default route.");
  }
  // A missing gateway is not a failure: some links route by interface alone, so the check passes
  // and only the evidence differs. The interface address can be dereferenced in both texts because
  // of the return above.
  return checkResult(CheckStatus::pass, "The device has an active default route.",
                     route.gateway
                         ? fmt::format("Default gateway {} reachable through interface {}.",
                                       *route.gateway, *route.interfaceAddress)
                         : fmt::format("Default route uses interface {} without an explicit "
                                       "gateway.",
                                       *route.interfaceAddress));
}

GatewayLatencyCheck::GatewayLatencyCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "local.gateway_latency", "Gateway latency",
                  "Pings the default gateway when available.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult GatewayLatencyCheck::run(const DiagnosticRunOptions&) const {
  const DefaultRoute route = environment()->defaultRoute();
  // Without a gateway there is nothing to ping, which is skipped rather than failed. The evidence
  // still separates a route that has only an interface from no usable route at all.
  if (!route.gateway) {
    return checkResult(
        CheckStatus::skipped, "Gateway latency could not be tested.",
        route.interfaceAddress
            ? fmt::format("Default route uses interface {} without an explicit gateway.",
                          *route.interfaceAddress)
            : "No default gateway was available.");
  }
  const std::string& gateway = *route.gateway;
  const CommandResult ping = environment()->runPing(gateway, kGatewayPingCount, kPingTimeoutMs);
  // Any other exit code fails, -1 (no ping at all) and a partial loss included.
  if (ping.exitCode != 0) {
    return checkResult(CheckStatus::warn, "The default gateway did not respond cleanly to ping.",
                       fmt::format("Ping to {} exited with code {}.", gateway, ping.exitCode));
  }
  // Reached only with exit code 0. Output in a form the extractor does not know, for instance from
  // a translated ping program, costs the timing text but not the pass.
  const std::optional<std::string> summary = extractPingSummary(ping.output);
  return checkResult(CheckStatus::pass, "The default gateway responded to a short latency sample.",
                     summary ? fmt::format("Ping to {} completed. {}", gateway, *summary)
                             : fmt::format("Ping to {} completed.", gateway));
}

WifiStateCheck::WifiStateCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "local.wifi_state", "Wi-Fi association",
                  "Reads platform Wi-Fi state when available.",
                  CheckApplicability::TunnelDisconnected) {}

CheckResult WifiStateCheck::run(const DiagnosticRunOptions&) const {
  const WifiStatus wifi = environment()->wifiStatus();
  // Must come before the signal is judged: a wired device would otherwise be reported as having
  // low Wi-Fi signal.
  if (!wifi.connected) {
    return checkResult(CheckStatus::skipped, "Wi-Fi is not the active connection.",
                       "No wireless interface is connected.");
  }
  // A signal that could not be read is 0, and so low.
  const bool low = wifi.signal < kLowSignalPercent;
  return checkResult(low ? CheckStatus::warn : CheckStatus::pass,
                     low ? "Wi-Fi signal is low." : "Wi-Fi is connected with adequate signal.",
                     fmt::format("SSID {}, signal {}%", wifi.ssid, wifi.signal));
}

VeskAdapterCheck::VeskAdapterCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "local.vesk_adapter", "Vesk network adapter",
                  "Checks whether the Vesk virtual adapter exists and is ready for the current "
                  "state.",
                  CheckApplicability::TunnelDisconnected) {}

// The tunnel is down whenever this runs, so an idle adapter is the normal case and no outcome is
// worse than skipped. The adapter's state only selects the message and the evidence.
CheckResult VeskAdapterCheck::run(const DiagnosticRunOptions&) const {
  const std::optional<NetworkInterfaceInfo> adapter = environment()->veskAdapter();
  if (!adapter) {
    return checkResult(CheckStatus::skipped,
                       "Vesk adapter discovery is not implemented for this platform yet.",
                       fmt::format("Platform: {}", environment()->platformInfo().os));
  }
  std::string evidence =
      fmt::format("Adapter: {}, {}", adapter->description, adapter->up ? "UP" : "DOWN");
  if (!adapter->ipv4Address.empty()) evidence += fmt::format(", IP {}", adapter->ipv4Address);
  evidence += "; client state is disconnected or not tunnel-connected";
  // Both conditions are needed: an adapter that is up but has no IPv4 address gets the second
  // message, as does one that is down.
  const bool ready = adapter->up && !adapter->ipv4Address.empty();
  return checkResult(CheckStatus::pass,
                     ready
                         ? "Vesk network adapter is present. The tunnel is not currently connected."
                         : "Vesk network adapter is installed and inactive, as expected while "
                           "disconnected.",
                     evidence);
}

}  // namespace detail

}  // namespace vesk::diag
