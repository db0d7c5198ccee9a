#include "TCPConnectProbe.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "DemLog.h"
#include "HostLookup.h"
#include "ProbeConnect.h"
#include "TaskHelpers.h"

namespace vesk::dem {

namespace {

using boost::asio::ip::tcp;

// Where a run's attempts connect to.
struct Target {
  std::optional<tcp::endpoint> endpoint;  // empty: no address of the bound socket's family
  bool ownHost = false;                   // the host is this machine: nothing is probed
};

// The first address of the host for the bound socket's family (only those can be connected to
// from it); none when the name has addresses of the other family only, which this interface
// cannot reach. Either way a name with an address of this machine among its addresses is
// refused. An unknown name, a failed lookup or one that outlasts an attempt's time is thrown.
// The lookups run off the loop thread.
boost::asio::awaitable<Target> firstEndpoint(bool ipv4, std::string host, std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kAttemptTimeout;
  const std::string service = std::to_string(port);
  auto lookup = lookUpHost<tcp>(host, service, ipv4 ? tcp::v4() : tcp::v6(), kAttemptTimeout);
  const HostLookup<tcp> found = co_await std::move(lookup);
  if (found.error && found.error != boost::asio::error::host_not_found &&
      found.error != boost::asio::error::no_data) {
    throw boost::system::system_error(found.error, "resolve");
  }
  if (!found.error && !found.endpoints.empty()) {
    if (!allProbeable(found.endpoints)) co_return Target{std::nullopt, true};
    co_return Target{found.endpoints.begin()->endpoint(), false};
  }
  // Nothing of the socket's family ("not found" also for a name known with the other only):
  // what the name has of the other.
  auto anyFamily = lookUpHost<tcp>(host, service, std::nullopt,
                                   std::max(deadline - std::chrono::steady_clock::now(),
                                            std::chrono::steady_clock::duration::zero()));
  const HostLookup<tcp> other = co_await std::move(anyFamily);
  if (other.error == boost::asio::error::timed_out) {
    throw boost::system::system_error(other.error, "resolve");
  }
  if (!other.error && !other.endpoints.empty()) {
    co_return Target{std::nullopt, !allProbeable(other.endpoints)};
  }
  if (found.error == boost::asio::error::host_not_found) {
    throw boost::system::system_error(found.error, "resolve");
  }
  co_return Target{};
}

}  // namespace

TCPConnectProbe::TCPConnectProbe(DualContext& context, const InterfaceAddresses& interfaces,
                                 ::proto::SyntheticProbingDestinations destination,
                                 ResultCallback callback)
    : ProbeBase(context, interfaces, std::move(destination), std::move(callback), 3,
                "TCPConnectProbe") {}

void TCPConnectProbe::stopImpl() const {
  DEM_LOG(kProbeLogger, debug, "Stopping {}", destination.ShortDebugString());
}

boost::asio::awaitable<ProbeResult> TCPConnectProbe::workImpl() const {
  const auto executor = co_await boost::asio::this_coro::executor;
  DEM_LOG(kProbeLogger, debug, "TCPConnentProbe {}:{}", destination.host(),
          destination.dst_port_ho());
  // Port 0 reaches no listener: every attempt would fail and a reachable host read as lost.
  const auto port = static_cast<std::uint16_t>(destination.dst_port_ho() & 0xFFFFU);
  if (port == 0) {
    DEM_LOG(kProbeLogger, err, "{}: {} has no port to connect to", "TCPConnectProbe",
            destination.host());
    co_return std::nullopt;
  }
  std::string error;
  // The first socket is bound before the lookup, so a run that cannot measure from its
  // interface sends nothing at all.
  std::optional<tcp::socket> socket =
      bindProbeSocket<tcp>(executor, destination.transport(), interfaces, error);
  if (!socket) {
    DEM_LOG(kProbeLogger, err, "{}: {}", "TCPConnectProbe", error);
    co_return std::nullopt;
  }

  auto lookup = firstEndpoint(probeAddress(destination.transport(), interfaces).is_v4(),
                              destination.host(), port);
  const Target found = co_await std::move(lookup);
  if (found.ownHost) {
    refuseOwnHost();
    co_return std::nullopt;
  }
  const std::optional<tcp::endpoint>& target = found.endpoint;
  if (!target) {
    DEM_LOG(kProbeLogger, warn, "Failed resolving: {}:{}", destination.host(),
            destination.dst_port_ho());
    co_return toStat(destination, samplesPerRun, samplesPerRun,
                     static_cast<std::uint32_t>(max_operation_time.count()));
  }

  std::uint8_t failures = 0;
  std::int64_t rtt = max_operation_time.count();
  for (std::uint32_t attempt = 0; attempt < samplesPerRun; ++attempt) {
    if (state() != State::Running) co_return std::nullopt;
    if (!socket) {
      socket = bindProbeSocket<tcp>(executor, destination.transport(), interfaces, error);
      if (!socket) {
        DEM_LOG(kProbeLogger, err, "{}: {}", "TCPConnectProbe", error);
        co_return std::nullopt;
      }
    }
    // The attempt's connect is the probe core's, bounded by its own deadline where the other
    // probes race their waits against a timer (operationWithTimeout): the outcome is the same.
    probe::PlainStream connection(std::move(*socket));
    socket.reset();
    const auto start = std::chrono::steady_clock::now();
    auto connect = probe::connectOpened(connection, *target, kAttemptTimeout);
    const boost::system::error_code failure = co_await std::move(connect);
    if (failure) {
      DEM_LOG(kProbeLogger, debug, "connect failed {}",
              failure == boost::beast::error::timeout ? "timeout" : "Error");
      ++failures;
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      rtt = std::min(rtt, static_cast<std::int64_t>(elapsed.count()));
    }
    // An established connection stays open through the pause.
    if (attempt + 1 < samplesPerRun) co_await sleepFor(kAttemptPause);
  }
  if (state() != State::Running) co_return std::nullopt;
  co_return toStat(destination, failures, samplesPerRun, static_cast<std::uint32_t>(rtt));
}

}  // namespace vesk::dem
