// What every probe shares: the constants of a run, the socket bound to the out-of-tunnel or the
// tunnel interface (bindProbeSocket), the 16-bit identifiers of echoes and queries (randomId)
// and the statistics record of a run (toStat).
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "InterfaceAddresses.h"
#include "ProbeResult.h"
#include "enums.pb.h"
#include "spm.pb.h"

namespace vesk::dem {

// The run loop waits this long once before a probe's first run.
inline constexpr std::chrono::seconds kProbeStartDelay{15};
// The limit of each network wait of a run (one echo reply, one connect, one DNS answer).
inline constexpr std::chrono::seconds kAttemptTimeout{5};
// The pause between two attempts of a run.
inline constexpr std::chrono::milliseconds kAttemptPause{1000};
// A run's round-trip time above this is not a measurement (no attempt can wait longer).
inline constexpr std::chrono::milliseconds max_operation_time{5000};

// The statistics of one run for its destination: packet_loss_count of total attempts failed,
// rtt the shortest round trip in milliseconds (reported only when an attempt succeeded).
// Empty when rtt exceeds max_operation_time.
ProbeResult toStat(const ::proto::SyntheticProbingDestinations& destination,
                   std::uint8_t packet_loss_count, std::uint8_t total, std::uint32_t rtt);

// Lost attempts as a truncated percentage of total, at most 100.
std::uint32_t lossPercentage(std::uint8_t lost, std::uint8_t total);

// A uniformly drawn identifier in 1..65535 from the kernel's random source: DNS query ids are
// what stands between a reply and an off-path spoofer, so they must not be predictable.
std::uint16_t randomId();

// A run of transport 1 (internet) measures from the out-of-tunnel address, any other transport
// from the tunnel address.
const boost::asio::ip::address& probeAddress(std::uint32_t transport,
                                             const InterfaceAddresses& interfaces);
std::string_view transportName(std::uint32_t transport);

namespace detail {
// Refuses a tunnel run while the tunnel address is not known: bound to any address, its
// traffic would take the internet path and be reported as the tunnel's.
void checkProbeAddress(std::uint32_t transport, const boost::asio::ip::address& address);
// Ties an internet run's socket to the interface that holds its address (SO_BINDTODEVICE):
// Linux routes by destination alone, so a destination the tunnel's routes cover would otherwise
// be measured through the tunnel. Nothing when no interface holds the address (the bind that
// follows then fails).
void bindToInterfaceOf(int fd, const boost::asio::ip::address& address);
// The name of the interface that holds address; empty when none does.
std::optional<std::string> interfaceHolding(const boost::asio::ip::address& address);
}  // namespace detail

// A socket of Protocol (raw ICMP, TCP or UDP) on the executor, opened for the family of the
// run's address (probeAddress) and bound to it with port 0; an internet run's socket is also
// tied to that address's interface. Empty on failure, with error replaced by "failed to bind
// {internet|tunnel} probe socket to {address}: {reason}"; logs nothing itself.
template <typename Protocol, typename Executor>
std::optional<typename Protocol::socket> bindProbeSocket(const Executor& executor,
                                                         std::uint32_t transport,
                                                         const InterfaceAddresses& interfaces,
                                                         std::string& error) {
  using Socket = typename Protocol::socket;
  const boost::asio::ip::address& address = probeAddress(transport, interfaces);
  std::string reason;
  try {
    detail::checkProbeAddress(transport, address);
    const typename Protocol::endpoint local(address, 0);
    Socket socket(executor);
    socket.open(local.protocol());
    if (transport == ::proto::internet && !address.is_unspecified()) {
      detail::bindToInterfaceOf(socket.native_handle(), address);
    }
    socket.bind(local);
    return std::optional<Socket>(std::move(socket));
  } catch (const boost::system::system_error& e) {
    reason = e.code().message();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  error = fmt::format("failed to bind {} probe socket to {}: {}", transportName(transport),
                      address.to_string(), reason);
  return std::nullopt;
}

}  // namespace vesk::dem
