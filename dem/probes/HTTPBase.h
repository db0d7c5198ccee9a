// What the HTTP and HTTPS probes share: each run sends one GET of "/" to the destination's
// host, follows up to five redirects, and reports one record: loss 0 or 100 % and the time from
// the start of the attempt until the last response of the chain had been read (at most 5000 ms).
// Any status counts as an answer. The connections leave through whatever interface the system
// routes them to; nothing is bound.
//
// A redirect is followed where its Location leads (scheme, host, port, path and query, the user
// information dropped), with the transport and port of its scheme. A Location with control
// characters or spaces, of another scheme, or without a usable host is not followed, nor one
// whose host resolves to this machine itself (isProbeableAddress), nor, while the destination
// is not in this machine's network, one that resolves there (isInternalAddress): the run then
// ends as answered with the last response. A destination that resolves to this machine itself
// is not asked at all, and its run reports nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HTTPRequest.h"
#include "Probe.h"

namespace vesk::dem {

class HTTPProbeBase : public ProbeBase {
 public:
  // Where one request goes.
  struct RequestTarget {
    HttpTransport transport = HttpTransport::plain;
    std::string host;                   // a name or an address literal (IPv6 without brackets)
    std::optional<std::uint16_t> port;  // absent: the transport's default
    std::string target;                 // path and query
    bool operator==(const RequestTarget&) const = default;
  };

  // What one request tells the run.
  struct RequestResult {
    // Only for a 3xx answer with a non-empty Location field: its value.
    std::optional<std::string> location;
    std::optional<std::chrono::steady_clock::time_point> receivedAt;
    boost::asio::ip::address peer;  // the server's address
  };

  // At most this many redirects are followed in one attempt.
  static constexpr int kMaxRedirects = 5;

  // One run: empty when a stop was asked.
  boost::asio::awaitable<ProbeResult> workImpl() const;
  void stopImpl() const;

  static RequestResult handleResponse(const ResponseEx& response);
  // Where a redirect from the request `from` leads; empty when it is not followed.
  static std::optional<RequestTarget> parseLocation(const RequestTarget& from,
                                                    std::string_view location);

 protected:
  // transport: that of the first request of each attempt.
  HTTPProbeBase(DualContext& context, const InterfaceAddresses& interfaces,
                ::proto::SyntheticProbingDestinations destination, ResultCallback callback,
                HttpTransport transport, std::string_view className);

 private:
  // The first request of an attempt: "/" on the destination's host and port (the transport's
  // default port when the destination names none).
  RequestTarget firstRequest() const;
  // One GET; empty when the host resolved to an address of this machine (isProbeableAddress),
  // or, when refuseInternal was asked, to an internal one. An error of the exchange is thrown.
  boost::asio::awaitable<std::optional<RequestResult>> doRequest(RequestTarget request,
                                                                 bool refuseInternal) const;
  // The attempt's time in milliseconds, capped at the run's largest; empty when the destination
  // resolved to this machine itself (nothing was sent). A failure of the exchange is thrown.
  boost::asio::awaitable<std::optional<std::int64_t>> attempt() const;

  const HttpTransport transport;
};

}  // namespace vesk::dem
