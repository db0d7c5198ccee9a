/*
 * Walks the path to a host one time to live at a time, as a chain of coroutines. run resolves the
 * host once, refuses an address of this machine, then awaits its tries strictly one after another
 * through tryHop, folding their answers into one Hop that goes to the callback before the next hop
 * starts. Stops arrive two ways, by token between tries and by cancellation during one, and both
 * end the walk after its current hop is handed over.
 */
#include "Traceroute.h"

#include <arpa/inet.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "HostLookup.h"
#include "PrivateIP.h"
#include "TracerouteIcmp.h"

namespace vesk::dem::traceroute {

namespace {

// Compares the parsed addresses, not the text; text that does not parse, such as an empty address,
// equals nothing.
bool sameIpv4(const std::string& a, const std::string& b) {
  in_addr first{};
  in_addr second{};
  return inet_pton(AF_INET, a.c_str(), &first) == 1 &&
         inet_pton(AF_INET, b.c_str(), &second) == 1 && first.s_addr == second.s_addr;
}

// One try; empty when the awaiting coroutine was stopped during it (the try is given up).
boost::asio::awaitable<std::optional<impl::ProbeResult>> tryHop(
    std::string destination, std::uint8_t ttl, std::uint32_t timeout_ms,
    std::optional<std::uint32_t> bind_ip, std::string bind_device) {
  auto probe = impl::probe_async_icmp_datagram(std::move(destination), ttl, timeout_ms, bind_ip,
                                               std::move(bind_device));
  try {
    co_return co_await std::move(probe);
  } catch (const boost::system::system_error& e) {
    // Only an abort becomes an empty result; other errors leave run as exceptions, without a
    // callback for the current hop.
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Hop& hop) {
  // The cast makes the time to live print as a number; a std::uint8_t would be written as a
  // character.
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

boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> resolve_ipv4(
    std::string host, std::chrono::milliseconds timeout) {
  auto lookup =
      lookUpHost<boost::asio::ip::icmp>(std::move(host), "", boost::asio::ip::icmp::v4(), timeout);
  const HostLookup<boost::asio::ip::icmp> found = co_await std::move(lookup);
  if (found.error || found.endpoints.empty()) co_return std::nullopt;
  co_return found.endpoints.begin()->endpoint().address().to_v4();
}

}  // namespace impl

boost::asio::awaitable<WalkEnd> run(std::string host, HopCallback callback, std::uint8_t max_hops,
                                    std::uint32_t timeout_ms, std::optional<std::uint32_t> bind_ip,
                                    std::string bind_device, std::stop_token stop) {
  auto lookup = impl::resolve_ipv4(std::move(host), std::chrono::milliseconds(timeout_ms));
  const std::optional<boost::asio::ip::address_v4> resolved = co_await std::move(lookup);
  if (!resolved) co_return WalkEnd::unresolved;
  if (!isProbeableAddress(*resolved)) co_return WalkEnd::ownHost;
  // Every try uses the address just checked, so a changed lookup answer cannot redirect the walk
  // midway.
  const std::string destination = resolved->to_string();
  // The counter is wider than max_hops: with 255, a std::uint8_t would wrap to 0 and never end the
  // loop.
  for (unsigned ttl = 1; ttl <= max_hops; ++ttl) {
    if (stop.stop_requested()) co_return WalkEnd::walked;
    Hop hop;
    hop.ttl = static_cast<std::uint8_t>(ttl);
    // Every try of a hop is sent, also after one reached the destination.
    for (int attempt = 0; attempt < kTriesPerHop; ++attempt) {
      if (stop.stop_requested()) {
        // The hop may be partial: stopped before the third try, its last round trip stays empty
        // and prints as "*".
        callback(hop);
        co_return WalkEnd::walked;
      }
      auto probe = tryHop(destination, hop.ttl, timeout_ms, bind_ip, bind_device);
      const std::optional<impl::ProbeResult> tried = co_await std::move(probe);
      // Stopped during the try: the walk ends there, as its stop token would end it.
      if (!tried) {
        callback(hop);
        co_return WalkEnd::walked;
      }
      const impl::ProbeResult& answer = *tried;
      // The first answer names the hop: if a router answers try 1 and the destination try 2, the
      // router's address stays while is_destination becomes true.
      if (answer.replied && hop.address == "*") hop.address = answer.address;
      if (answer.reached && sameIpv4(destination, answer.address)) hop.is_destination = true;
      hop.rtt_ms[attempt] = answer.rtt_ms;
    }
    callback(hop);
    if (hop.is_destination) co_return WalkEnd::walked;
  }
  co_return WalkEnd::walked;
}

}  // namespace vesk::dem::traceroute
