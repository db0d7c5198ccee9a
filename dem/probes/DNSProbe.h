// The DNS probe: how fast and how reliably the device's DNS servers answer for one destination.
// Each run sends three A/IN queries for the destination's host, one after another with a
// pause of 1 s, each to the first server of the probe's list from a fresh socket bound by
// transport, and gives each 5 s and one datagram for its answer. A query that is lost moves
// the server that lost it to the end of the list, for this run and the ones after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "Probe.h"

namespace vesk::dem {

class DNSProbe : public ProbeBase {
 public:
  // Takes the servers of the system's resolver configuration (its IPv4 entries other than
  // 0.0.0.0), or the build's fallback server when it names none (none by default).
  DNSProbe(DualContext& context, const InterfaceAddresses& interfaces,
           ::proto::SyntheticProbingDestinations destination, ResultCallback callback);

  // One run: empty when the name cannot be asked, no server is known, a socket cannot be
  // bound or the run was stopped before it could measure.
  boost::asio::awaitable<ProbeResult> workImpl();
  void stopImpl() const;

 private:
  using Socket = boost::asio::ip::udp::socket;

  // Sends the query to server and reads one datagram; `answered` gets the round trip in
  // milliseconds when it is the answer, and stays empty (after a debug line) when not.
  boost::asio::awaitable<void> exchange(Socket& socket, const std::string& query,
                                        boost::asio::ip::udp::endpoint server, std::uint16_t id,
                                        const std::string& name,
                                        std::chrono::steady_clock::time_point start,
                                        std::optional<std::int64_t>& answered) const;
  void rotateServers();

  std::deque<boost::asio::ip::address_v4> servers;
};

}  // namespace vesk::dem
