// The TCP connect of every probe of both daemons: a stream connected within a deadline, as
// coroutines on the awaiting coroutine's executor. Failures come back as error codes, a
// deadline that passes as boost::beast::error::timeout; only a stop of the awaiting coroutine
// before a step starts is thrown (operation aborted), as Asio does for every awaited step.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <vector>

namespace vesk::probe {

using Clock = std::chrono::steady_clock;
// A TCP connection with an expiry: past it, the step in flight ends with a time-out.
using PlainStream = boost::beast::tcp_stream;

// Where the sockets of the attempts are bound (port 0), and a step run on each fresh socket
// before it is bound (socket options: it must not close the descriptor or throw).
struct SourceAddress {
  boost::asio::ip::address address;
  std::function<void(int fd)> prepare;
};

// Connects stream to the first of endpoints that accepts, in order, every attempt within the
// one deadline; the last attempt's error otherwise. connected, when given, is set to the
// endpoint that accepted.
boost::asio::awaitable<boost::system::error_code> connectWithin(
    PlainStream& stream, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    Clock::time_point deadline, boost::asio::ip::tcp::endpoint* connected = nullptr);

// Connects stream from source to the first endpoint of source's family that accepts, in order,
// each attempt on a socket of its own within a time-out of its own: endpoints of the other
// family cannot be reached from that address. address_family_not_supported when there is none
// to try, else the last attempt's error (of its open, bind or connect).
boost::asio::awaitable<boost::system::error_code> connectFrom(
    PlainStream& stream, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    const SourceAddress& source, Clock::duration timeoutPerAttempt,
    boost::asio::ip::tcp::endpoint* connected = nullptr);

// Connects the stream's socket, opened (and bound) by the caller as it needs it, to endpoint
// within timeout.
boost::asio::awaitable<boost::system::error_code> connectOpened(
    PlainStream& stream, boost::asio::ip::tcp::endpoint endpoint, Clock::duration timeout);

}  // namespace vesk::probe
