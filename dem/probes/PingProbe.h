// The ping probe: each run sends three ICMP echo requests to the destination's host from the
// out-of-tunnel or the tunnel interface, one after the other, gives each 5 s for its reply, and
// reports the echoes lost and the shortest round trip. It needs a raw ICMP socket (the
// raw-socket privilege of the process).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Probe.h"

namespace vesk::dem {

class PingProbe : public ProbeBase {
 public:
  PingProbe(DualContext& context, const InterfaceAddresses& interfaces,
            ::proto::SyntheticProbingDestinations destination, ResultCallback callback);
  ~PingProbe() override;
  PingProbe(const PingProbe&) = delete;
  PingProbe& operator=(const PingProbe&) = delete;

  // One run: empty when the socket cannot be bound or a stop was asked; a failed lookup or send
  // is thrown (the run loop logs it).
  boost::asio::awaitable<ProbeResult> workImpl();
  void stopImpl();

 private:
  using Socket = boost::asio::ip::icmp::socket;

  boost::asio::awaitable<void> start_send(Socket& socket,
                                          const boost::asio::ip::icmp::endpoint& target,
                                          std::uint16_t sequence);
  // Receives until a datagram about the current echo arrives.
  boost::asio::awaitable<void> start_receive(Socket& socket, std::uint16_t sequence);
  // True when the datagram of `size` bytes in replyBuffer answers the current echo.
  bool handle_received_data(std::size_t size, std::uint16_t sequence);

  std::vector<std::uint8_t> replyBuffer;  // one datagram of up to 64 KiB, reused
  std::uint8_t lostCount = 0;
  std::uint8_t sentCount = 0;
  std::uint16_t sequenceNumber = 0;  // counts on across runs, wrapping
  std::uint16_t identifier = 0;      // new for every run
  std::chrono::steady_clock::time_point timeSent;
  boost::asio::ip::address_v4 echoAddress;
  std::int64_t minRttMs = max_operation_time.count();
};

}  // namespace vesk::dem
