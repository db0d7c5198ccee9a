/*
 * Measures how fast a DNS server answers an A query over UDP, taking several samples in a run. The
 * constructor gathers the servers once; workImpl then sends each attempt to the front of that list
 * and moves the front to the back after a loss. exchange does one send and one receive and reports
 * success only by filling the caller's optional time. The order of the list outlives a run, so the
 * next run begins with the server the last one ended on. The shortest time and the number of
 * losses make up the result.
 */
#include "DNSProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "DNSMessage.h"
#include "DemLog.h"
#include "OperationTimeout.h"
#include "PrivateIP.h"
#include "TaskHelpers.h"

#ifndef VESK_DEM_DNS_FALLBACK_SERVER
// A build that overrides this with a non-empty string must give an IPv4 address in text form: the
// constructor parses it with make_address_v4, which throws on anything else.
#define VESK_DEM_DNS_FALLBACK_SERVER ""
#endif

namespace vesk::dem {

namespace {

using boost::asio::ip::udp;

// The server asked when the system names none: a build setting, empty by default, so no name
// the device probes goes to a resolver nobody configured.
constexpr std::string_view kFallbackServer = VESK_DEM_DNS_FALLBACK_SERVER;
constexpr std::uint16_t kDnsPort = 53;
// One datagram of an answer is read, of at most this many bytes.
constexpr std::size_t kAnswerBufferSize = 4096;

// Lists the system's IPv4 name servers in resolver order; entries of another family or with
// address 0 are skipped. A failed initialisation gives an empty list.
std::deque<boost::asio::ip::address_v4> systemServers() {
  std::deque<boost::asio::ip::address_v4> servers;
  // A resolver state of our own: the process-wide one is not the probe's to re-initialise.
  struct __res_state state {};
  if (res_ninit(&state) == 0) {
    for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
      const sockaddr_in& entry = state.nsaddr_list[i];
      if (entry.sin_family == AF_INET && entry.sin_addr.s_addr != 0) {
        servers.emplace_back(ntohl(entry.sin_addr.s_addr));
      }
    }
  }
  res_nclose(&state);
  return servers;
}

std::string serverList(const std::deque<boost::asio::ip::address_v4>& servers) {
  std::string text = "[";
  for (const auto& server : servers) {
    // The opening bracket is one character, so a longer text means an entry is already there. No
    // servers give "[]".
    if (text.size() > 1) text += ", ";
    text += "\"" + server.to_string() + "\"";
  }
  return text + "]";
}

// The bytes of an A/IN query for name with recursion desired, logged in its text form.
std::string queryFor(std::uint16_t id, const std::string& name) {
  // The counts announce one question and no records, matching the body. The name must have passed
  // dnsNameError, or writeMessage would emit the header alone.
  const DNSMessage query{DNSHeader{id, kDnsRecursionDesired, 1, 0, 0, 0},
                         DNSQuestion{name, kDnsTypeA, kDnsClassIN}};
  std::ostringstream bytes;
  writeMessage(bytes, query);
  DEM_LOG(kProbeLogger, trace, "DNS QUERY -> {}", query);
  return bytes.str();
}

}  // namespace

DNSProbe::DNSProbe(DualContext& context, const InterfaceAddresses& interfaces,
                   ::proto::SyntheticProbingDestinations destination, ResultCallback callback)
    : ProbeBase(context, interfaces, std::move(destination), std::move(callback), 3, "DNSProbe"),
      servers(systemServers()) {
  if (servers.empty() && !kFallbackServer.empty()) {
    DEM_LOG(kProbeLogger, debug, "Using failback dns server");
    servers.push_back(boost::asio::ip::make_address_v4(kFallbackServer));
  }
  DEM_LOG(kProbeLogger, debug, "DNS Servers {}", serverList(servers));
}

void DNSProbe::stopImpl() const {
  DEM_LOG(kProbeLogger, debug, "Stopping {}", destination.ShortDebugString());
}

// [A, B, C] becomes [B, C, A]. The size check also keeps front() from being called on an empty
// list.
void DNSProbe::rotateServers() {
  if (servers.size() < 2) return;
  servers.push_back(servers.front());
  servers.pop_front();
}

boost::asio::awaitable<ProbeResult> DNSProbe::workImpl() {
  // Asked as a name without its final dot (servers echo it so), compared without case.
  const std::string name(withoutFinalDot(destination.host()));
  // An unusable name ends the run without a result instead of counting as lost samples, since no
  // server was asked.
  if (const auto problem = dnsNameError(name)) {
    DEM_LOG(kProbeLogger, err, "{}: cannot query {}: {}", "DNSProbe", destination.host(), *problem);
    co_return std::nullopt;
  }
  if (servers.empty()) {
    DEM_LOG(kProbeLogger, err, "{}: no DNS server to query", "DNSProbe");
    co_return std::nullopt;
  }
  // A destination without a port asks the servers where they listen.
  const auto configuredPort = static_cast<std::uint16_t>(destination.dst_port_ho() & 0xFFFFU);
  const std::uint16_t port = configuredPort != 0 ? configuredPort : kDnsPort;
  // The system's own resolver on this machine (a local stub) is asked where it listens only:
  // another port there is some other local service, not a DNS server.
  if (port != kDnsPort && std::any_of(servers.begin(), servers.end(), [](const auto& server) {
        return !isProbeableAddress(boost::asio::ip::address(server));
      })) {
    // One such server refuses the whole run, even if it is not at the front, because rotation
    // could reach it.
    refuseOwnHost("names another port than 53 while a DNS server is this machine itself");
    co_return std::nullopt;
  }
  const auto executor = co_await boost::asio::this_coro::executor;

  // Starts at the upper limit, which is also what is reported when no attempt is answered.
  std::int64_t rtt = max_operation_time.count();
  std::uint8_t lost = 0;
  for (std::uint32_t attempt = 0; attempt < samplesPerRun; ++attempt) {
    if (state() != State::Running) break;
    // A new id and a new socket for each attempt help keep a late reply to an earlier query from
    // being counted for this one.
    const std::uint16_t id = randomId();
    const std::string query = queryFor(id, name);

    std::string error;
    std::optional<Socket> socket =
        bindProbeSocket<udp>(executor, destination.transport(), interfaces, error);
    if (!socket) {
      DEM_LOG(kProbeLogger, err, "{}: {}", "DNSProbe", error);
      co_return std::nullopt;
    }
    // Taken after the socket is bound, so the setup is not part of the measured time.
    const auto start = std::chrono::steady_clock::now();
    const udp::endpoint server(servers.front(), port);
    std::optional<std::int64_t> answered;
    auto answer = operationWithTimeout(
        [&, server, id, start] {
          // socket, query, name and answered are passed by reference and live in this coroutine's
          // frame, so the exchange must not outlast the iteration.
          return exchange(*socket, query, server, id, name, start, answered);
        },
        kAttemptTimeout);
    const std::optional<opFailure> failure = co_await std::move(answer);
    if (failure) {
      DEM_LOG(kProbeLogger, warn, "DNS query failed {}",
              *failure == opFailure::timeout ? "timeout" : "Error");
    }
    // Decided by answered, not by failure: a reply that does not match ends the exchange normally
    // but is still a loss.
    if (answered) {
      // Keeps the best sample: answers after 30, 12 and 18 ms give 12.
      rtt = std::min(rtt, *answered);
    } else {
      rotateServers();
      ++lost;
    }
    boost::system::error_code ignored;
    socket->shutdown(Socket::shutdown_both, ignored);
    // Closes the socket before the pause, so no port is held while sleeping.
    socket.reset();
    if (attempt + 1 < samplesPerRun) co_await sleepFor(kAttemptPause);
  }
  co_return toStat(destination, lost, samplesPerRun, static_cast<std::uint32_t>(rtt));
}

boost::asio::awaitable<void> DNSProbe::exchange(Socket& socket, const std::string& query,
                                                udp::endpoint server, std::uint16_t id,
                                                const std::string& name,
                                                std::chrono::steady_clock::time_point start,
                                                std::optional<std::int64_t>& answered) const {
  co_await socket.async_send_to(boost::asio::buffer(query), server, boost::asio::use_awaitable);
  std::vector<char> datagram(kAnswerBufferSize);
  udp::endpoint sender;
  // Takes a single datagram: if it does not match, the attempt is lost without waiting for
  // another.
  const std::size_t size = co_await socket.async_receive_from(boost::asio::buffer(datagram), sender,
                                                              boost::asio::use_awaitable);
  DNSMessage reply;
  std::istringstream in(std::string(datagram.data(), size));
  const bool echoedQuestion = readMessage(in, reply);
  DEM_LOG(kProbeLogger, trace, "DNS RESPONSE -> {}", reply);
  const auto* record = std::get_if<DNSResourceRecord>(&reply.body);
  // The record test rejects a datagram without the response bit, for which readMessage also
  // returns true. A record cut short after the echoed question is accepted, and a reply announcing
  // no answers counts as lost.
  if (sender == server && echoedQuestion && record != nullptr && reply.header.id == id &&
      sameDnsName(record->NAME, name) && reply.header.answerCount != 0) {
    // Whole milliseconds, rounded down: 12.9 ms gives 12. An answer within the first millisecond
    // gives 0, which the optional keeps distinct from no answer.
    answered = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
    co_return;
  }
  // The two ids can be equal here, when another of the conditions failed.
  DEM_LOG(kProbeLogger, debug, "packet lost current id: {} response id: {}", id, reply.header.id);
}

}  // namespace vesk::dem
