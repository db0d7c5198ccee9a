// The name lookup of every probe and HTTP exchange: the system's resolver, on a resolver thread
// of the loop context's own, within a deadline, and given up at once when the awaiting
// coroutine is stopped. The system's lookup itself cannot be cut short (getaddrinfo has no
// cancel); it goes on in the background and its answer is dropped, so a name server that never
// answers holds up neither a run, nor the stop of its task, nor the end of the loop's context
// (the resolver thread is then left to a thread of its own to end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "PrivateIP.h"

namespace vesk::dem {

template <typename Protocol>
struct HostLookup {
  // The resolver's error, or boost::asio::error::timed_out when the deadline passed first.
  boost::system::error_code error;
  typename boost::asio::ip::basic_resolver<Protocol>::results_type endpoints;
};

// Looks host up with service (a port's decimal text, or empty) for family, or for any family
// when absent, on the awaiting coroutine's executor. A stop of that coroutine throws the
// operation-aborted system error at once; nothing else is thrown.
template <typename Protocol>
boost::asio::awaitable<HostLookup<Protocol>> lookUpHost(
    std::string host, std::string service, std::optional<Protocol> family,
    std::chrono::steady_clock::duration deadline);

// True when every address the lookup gave may be probed (isProbeableAddress, against the
// interfaces' addresses as they are now): a name that resolves to this machine, also among
// other addresses, is not probed at all.
template <typename Endpoints>
bool allProbeable(const Endpoints& endpoints) {
  const OwnAddresses own = OwnAddresses::now();
  for (const auto& entry : endpoints) {
    if (!isProbeableAddress(entry.endpoint().address(), own)) return false;
  }
  return true;
}

}  // namespace vesk::dem
