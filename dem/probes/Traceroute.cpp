#include "Traceroute.h"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <utility>

#include "TracerouteIcmp.h"

namespace vesk::dem::traceroute {

namespace {

bool sameIpv4(const std::string& a, const std::string& b) {
  in_addr first{};
  in_addr second{};
  return inet_pton(AF_INET, a.c_str(), &first) == 1 &&
         inet_pton(AF_INET, b.c_str(), &second) == 1 && first.s_addr == second.s_addr;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Hop& hop) {
  out << "TTL " << static_cast<unsigned>(hop.ttl) << " " << hop.address << "\t";
  for (const auto& rtt : hop.rtt_ms) {
    out << "   ";
    if (rtt) {
      out << *rtt;
    } else {
      out << "*";
    }
  }
  if (hop.is_destination) out << " (destination)";
  return out;
}

std::string toString(const Hop& hop) {
  std::ostringstream text;
  text << hop;
  return text.str();
}

namespace impl {

boost::asio::awaitable<std::optional<std::string>> resolve_ipv4(std::string host) {
  boost::asio::ip::icmp::resolver resolver(co_await boost::asio::this_coro::executor);
  auto lookup = resolver.async_resolve(boost::asio::ip::icmp::v4(), host, "",
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  const auto [error, endpoints] = co_await std::move(lookup);
  if (error || endpoints.empty()) co_return std::nullopt;
  co_return endpoints.begin()->endpoint().address().to_string();
}

}  // namespace impl

boost::asio::awaitable<bool> run(std::string host, HopCallback callback, std::uint8_t max_hops,
                                 std::uint32_t timeout_ms, std::optional<std::uint32_t> bind_ip,
                                 std::stop_token stop) {
  auto lookup = impl::resolve_ipv4(std::move(host));
  const std::optional<std::string> destination = co_await std::move(lookup);
  if (!destination) co_return false;
  for (unsigned ttl = 1; ttl <= max_hops; ++ttl) {
    if (stop.stop_requested()) co_return true;
    Hop hop;
    hop.ttl = static_cast<std::uint8_t>(ttl);
    // Every try of a hop is sent, also after one reached the destination.
    for (int attempt = 0; attempt < kTriesPerHop; ++attempt) {
      if (stop.stop_requested()) {
        callback(hop);
        co_return true;
      }
      auto probe = impl::probe_async_icmp_datagram(*destination, hop.ttl, timeout_ms, bind_ip);
      const impl::ProbeResult answer = co_await std::move(probe);
      if (answer.replied && hop.address == "*") hop.address = answer.address;
      if (answer.reached && sameIpv4(*destination, answer.address)) hop.is_destination = true;
      hop.rtt_ms[attempt] = answer.rtt_ms;
    }
    callback(hop);
    if (hop.is_destination) co_return true;
  }
  co_return true;
}

}  // namespace vesk::dem::traceroute
