// The TCP connect probe: each run makes three connections to the destination's host and port
// from the out-of-tunnel or the tunnel interface, each given 5 s, and reports the attempts that
// did not connect and the fastest connect. Nothing is sent over the connections.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "Probe.h"

namespace vesk::dem {

class TCPConnectProbe : public ProbeBase {
 public:
  TCPConnectProbe(DualContext& context, const InterfaceAddresses& interfaces,
                  ::proto::SyntheticProbingDestinations destination, ResultCallback callback);

  // One run: empty when the destination has no port, a socket cannot be bound or a stop was
  // asked; a failed lookup is thrown (the run loop logs it).
  boost::asio::awaitable<ProbeResult> workImpl() const;
  void stopImpl() const;
};

}  // namespace vesk::dem
