// Host lookups of the probes through the system resolver (getaddrinfo), bounded in time: the
// resolver has no time-out of its own that a caller could rely on, and a probe must not outlive
// the run's deadline. A lookup runs on a thread of its own; when the deadline passes first the
// caller gets a time-out and the thread finishes on its own, discarding its answer.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace vesk::diag {

struct ResolvedHost {
  bool ok = false;
  bool timedOut = false;
  std::string message;                      // the resolver's text for a failure
  std::vector<sockaddr_storage> addresses;  // in resolver order, with the service's port
};

// getaddrinfo(host, service) with the socket type and protocol, any family, no flags.
ResolvedHost resolveHost(const std::string& host, const std::string& service, int socktype,
                         int protocol, std::chrono::steady_clock::time_point deadline);

// The addresses as TCP endpoints, in order.
std::vector<boost::asio::ip::tcp::endpoint> tcpEndpoints(
    const std::vector<sockaddr_storage>& addresses);

// now + ms, held at the clock's end instead of overflowing.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    int64_t ms);

}  // namespace vesk::diag
