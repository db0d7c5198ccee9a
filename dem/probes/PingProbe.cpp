/*
 * Runs one ping measurement as a coroutine: bind a raw socket, look the host up, check its
 * addresses, then send echoes one at a time and wait for each answer. start_send records the time
 * and address of the current echo, and handle_received_data compares incoming datagrams with them,
 * so only one echo may be under way at once. The counters and the shortest round trip live in
 * members that workImpl resets at the start of a run. A stop is noticed through state(), which is
 * checked again after waits.
 */
#include "PingProbe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <span>
#include <utility>

#include "DemLog.h"
#include "HostLookup.h"
#include "IcmpReply.h"
#include "OperationTimeout.h"
#include "TaskHelpers.h"

namespace vesk::dem {

namespace {
// An IPv4 datagram is at most this long.
constexpr std::size_t kReplyBufferSize = 65536;
}  // namespace

PingProbe::PingProbe(DualContext& context, const InterfaceAddresses& interfaces,
                     ::proto::SyntheticProbingDestinations destination, ResultCallback callback)
    : ProbeBase(context, interfaces, std::move(destination), std::move(callback), 3, "PingProbe"),
      replyBuffer(kReplyBufferSize) {
  DEM_LOG(kProbeLogger, info, "Address: {}", fmt::ptr(this));
}

PingProbe::~PingProbe() { DEM_LOG(kProbeLogger, info, "Address: {}", fmt::ptr(this)); }

// Only logs: the run itself ends where workImpl and start_receive find that state() is no longer
// Running.
void PingProbe::stopImpl() {
  DEM_LOG(kProbeLogger, info, "Stopping {}", destination.ShortDebugString());
}

boost::asio::awaitable<ProbeResult> PingProbe::workImpl() {
  DEM_LOG(kProbeLogger, trace, "{}", "workImpl");
  lostCount = 0;
  sentCount = 0;
  // Starts at the upper limit so that the first reply can lower it. When all echoes are lost, this
  // starting value is what toStat receives.
  minRttMs = max_operation_time.count();
  // With a new identifier, a late reply to an earlier run's echo is not taken for one of this run,
  // in addition to the sequence number that counts on.
  identifier = randomId();
  std::string error;
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<Socket> socket =
      bindProbeSocket<boost::asio::ip::icmp>(executor, destination.transport(), interfaces, error);
  if (!socket) {
    DEM_LOG(kProbeLogger, err, "{}: {}", "PingProbe", error);
    co_return std::nullopt;
  }
  // Once per run, off the loop thread and within an attempt's time: the echoes of one run go to
  // one address. The echo is ICMP for IPv4, so only IPv4 addresses will do.
  auto lookup = lookUpHost<boost::asio::ip::icmp>(destination.host(), "",
                                                  boost::asio::ip::icmp::v4(), kAttemptTimeout);
  const HostLookup<boost::asio::ip::icmp> found = co_await std::move(lookup);
  if (found.error) throw boost::system::system_error(found.error, "resolve");
  const auto& endpoints = found.endpoints;
  if (endpoints.empty()) {
    throw boost::system::system_error(boost::asio::error::host_not_found, "resolve");
  }
  // One address of this machine among the results is enough to refuse the whole name, even if the
  // first one, used below, would be acceptable.
  if (!allProbeable(endpoints)) {
    refuseOwnHost();
    co_return std::nullopt;
  }
  const boost::asio::ip::icmp::endpoint target = *endpoints.begin();

  // start_send advances sentCount once the send has completed; a send that fails throws out of the
  // loop and ends the run without a result.
  while (sentCount < samplesPerRun && state() == State::Running) {
    const std::uint16_t sequence = ++sequenceNumber;
    co_await start_send(*socket, target, sequence);
    // The capture binds the Socket inside the optional, not the optional itself. The time limit
    // covers the whole of start_receive, so unrelated datagrams do not extend the wait for this
    // echo.
    auto reply = operationWithTimeout(
        [this, &socket = *socket, sequence] { return start_receive(socket, sequence); },
        kAttemptTimeout);
    const std::optional<opFailure> failure = co_await std::move(reply);
    // Must come before failure is looked at: start_receive also returns normally on a stop, which
    // would otherwise pass for an answered echo.
    if (state() != State::Running) co_return std::nullopt;
    // An ICMP error about this echo is no failure here: handle_received_data has already counted
    // it as lost, so each echo is counted at most once.
    if (failure) {
      DEM_LOG(kProbeLogger, debug, "Ping attempt failed: sequence={}, reason={}", sequence,
              *failure == opFailure::timeout ? "timeout" : "receive error");
      ++lostCount;
    }
    // sentCount already counts this echo: the pause follows the first echo only.
    if (sentCount + 1 < samplesPerRun) co_await sleepFor(kAttemptPause);
  }
  if (state() != State::Running) co_return std::nullopt;
  co_return toStat(destination, lostCount, samplesPerRun, static_cast<std::uint32_t>(minRttMs));
}

boost::asio::awaitable<void> PingProbe::start_send(Socket& socket,
                                                   const boost::asio::ip::icmp::endpoint& target,
                                                   std::uint16_t sequence) {
  // Kept in the coroutine's frame, because the buffer passed to async_send_to must stay valid
  // until the send completes.
  const std::array<std::uint8_t, 22> request = echoRequest(identifier, sequence);
  // Taken before the send, so that a fast reply can't precede it; the round trip therefore
  // includes the time the send takes.
  timeSent = std::chrono::steady_clock::now();
  // to_v4 would throw for an IPv6 address; the lookup in workImpl asks for IPv4 only.
  echoAddress = target.address().to_v4();
  co_await socket.async_send_to(boost::asio::buffer(request), target, boost::asio::use_awaitable);
  DEM_LOG(kProbeLogger, trace, "sent echo request id={} icmp_seq={}", identifier, sequence);
  ++sentCount;
}

boost::asio::awaitable<void> PingProbe::start_receive(Socket& socket, std::uint16_t sequence) {
  for (;;) {
    if (state() != State::Running) co_return;
    // as_tuple hands the error back as a value, so it can be logged here before it is thrown.
    const auto [error, size] = co_await socket.async_receive(
        boost::asio::buffer(replyBuffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      // An aborted operation is how Asio reports a cancelled receive, which is no fault worth a
      // warning; it is thrown all the same, to leave the loop.
      if (error != boost::asio::error::operation_aborted) {
        DEM_LOG(kProbeLogger, warn, "async_receive failed: {}", error.message());
      }
      throw boost::system::system_error(error);
    }
    if (state() != State::Running) co_return;
    // A datagram about something else leads to another receive, which overwrites replyBuffer.
    if (handle_received_data(size, sequence)) co_return;
  }
}

bool PingProbe::handle_received_data(std::size_t size, std::uint16_t sequence) {
  const std::optional<IcmpReply> reply =
      readIcmpReply(std::span<const std::uint8_t>(replyBuffer.data(), size));
  // Matched on the request it is about: a late reply carries an earlier sequence number, one
  // from elsewhere another address, and a reply to another program's ping another identifier.
  if (!reply || !reply->echo || reply->echo->target != echoAddress ||
      reply->echo->identifier != identifier || reply->echo->sequence != sequence) {
    return false;
  }
  // The size received includes the IP header: 42 bytes with a 20-byte header are 22 bytes of ICMP.
  const std::size_t icmpBytes = size - reply->ipHeaderLength;
  // The datagram is about the current echo but reports an error, such as time exceeded. Returning
  // true ends the wait at once instead of letting the time limit run out.
  if (reply->type != kIcmpEchoReply) {
    DEM_LOG(kProbeLogger, trace, "{} bytes from {}: icmp_seq={} unexpected reply {}", icmpBytes,
            reply->source.to_string(), sequence, icmpTypeName(reply->type));
    ++lostCount;
    return true;
  }
  // The cast drops fractions: round trips of 12.9 ms and 8.4 ms count as 12 and 8, leaving a
  // minimum of 8, and anything under 1 ms counts as 0.
  const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - timeSent);
  minRttMs = std::min(minRttMs, static_cast<std::int64_t>(rtt.count()));
  DEM_LOG(kProbeLogger, trace, "{} bytes from {}: icmp_seq={}, ttl={}, time={}", icmpBytes,
          reply->source.to_string(), sequence, reply->ttl, minRttMs);
  return true;
}

}  // namespace vesk::dem
