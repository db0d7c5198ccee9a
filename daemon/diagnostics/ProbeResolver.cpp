/*
 * Bounds a blocking getaddrinfo call by running it on a detached thread and waiting on a condition
 * variable until the deadline. Caller and thread share one Lookup, filled under its mutex.
 * deadlineAfter makes such a deadline from a time-out, and tcpEndpoints converts the addresses
 * found for a TCP connect.
 */
#include "ProbeResolver.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk::diag {

namespace {

// Owned jointly through a shared_ptr, so a thread that finishes after the caller gave up still
// writes to live memory.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;    // guarded by mutex
  ResolvedHost result;  // guarded by mutex
};

ResolvedHost lookUp(const std::string& host, const std::string& service, int socktype,
                    int protocol) {
  ResolvedHost result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno, which must be read before another call changes
    // it.
    result.message = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return result;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // The size test keeps the copy below within sockaddr_storage.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    result.addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  // Success means the resolver succeeded; addresses is still empty if every entry was skipped.
  result.ok = true;
  return result;
}

}  // namespace

std::vector<boost::asio::ip::tcp::endpoint> tcpEndpoints(
    const std::vector<sockaddr_storage>& addresses) {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const sockaddr_storage& address : addresses) {
    boost::asio::ip::tcp::endpoint endpoint;
    // Any family but AF_INET6 is taken as IPv4.
    const size_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(endpoint.data(), &address, size);
    endpoint.resize(size);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    int64_t ms) {
  using clock = std::chrono::steady_clock;
  // Comparing with the room left avoids the overflow that adding a huge ms would cause.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  if (ms >= room.count()) return clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

ResolvedHost resolveHost(const std::string& host, const std::string& service, int socktype,
                         int protocol, std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // The strings are captured by value because the thread may outlive the caller's arguments.
    std::thread([lookup, host, service, socktype, protocol] {
      ResolvedHost result = lookUp(host, service, socktype, protocol);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->result = std::move(result);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    ResolvedHost failed;
    failed.message = e.what();
    return failed;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate covers spurious wake-ups and a lookup that finished before the wait began.
  if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
    ResolvedHost late;
    late.timedOut = true;
    late.message = "Name resolution timed out";
    return late;
  }
  return std::move(lookup->result);
}

}  // namespace vesk::diag
