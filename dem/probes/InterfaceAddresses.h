// The two local addresses a probe can measure from: the out-of-tunnel (physical) interface's and
// the tunnel interface's. The module fills both from its connectivity state when it creates a
// probe, which keeps its own copy; an all-zero IPv4 address stands for an address the module does
// not know.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace vesk::dem {

struct InterfaceAddresses {
  boost::asio::ip::address oot_interface_ip;     // default: 0.0.0.0
  boost::asio::ip::address tunnel_interface_ip;  // default: 0.0.0.0
};

}  // namespace vesk::dem
