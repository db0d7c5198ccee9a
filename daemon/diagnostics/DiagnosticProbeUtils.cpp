#include "DiagnosticProbeUtils.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "ProbeConnect.h"
#include "ProbeResolver.h"
#include "rt_utils.h"
#include "steering-build-config.h"
#include "vesk-dns-query.h"
#include "vesk-errors.h"

namespace vesk::diag {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

int64_t msSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address.ss_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  } else if (address.ss_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  } else {
    return {};
  }
  if (::inet_ntop(address.ss_family, raw, text, sizeof(text)) == nullptr) return {};
  return text;
}

void appendUnique(std::vector<std::string>* list, std::string text) {
  if (std::find(list->begin(), list->end(), text) == list->end()) list->push_back(std::move(text));
}

// What the query engine's callback collects for resolveWithServers.
struct AnswerCollector {
  std::vector<std::string> addresses;
};

int collectARecords(int, const sockaddr_storage* server, int rtt_ms, const dns_parsed_rr* answers,
                    int count, void* user_data, int) {
  if (server == nullptr || rtt_ms == -1) return 0;  // a send or socket failure
  auto* collector = static_cast<AnswerCollector*>(user_data);
  for (int i = 0; i < count; ++i) {
    if (answers[i].type != DNS_TYPE_A) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, answers[i].ipv4, text, sizeof(text)) != nullptr) {
      appendUnique(&collector->addresses, text);
    }
  }
  return 0;
}

// What the query engine's callback learns for udpSteeringProbe.
struct SteeringAnswer {
  bool found = false;
  int64_t responseMs = -1;
};

int readSteeringAnswer(int, const sockaddr_storage* server, int rtt_ms,
                       const dns_parsed_rr* answers, int count, void* user_data, int) {
  if (server == nullptr || rtt_ms == -1) return 0;
  auto* answer = static_cast<SteeringAnswer*>(user_data);
  for (int i = 0; i < count; ++i) {
    if (answers[i].type == DNS_TYPE_TXT && answers[i].txt.text != nullptr &&
        answers[i].txt.length > 0) {
      answer->found = true;
      answer->responseMs = rtt_ms;
      break;
    }
  }
  return 0;
}

ProbeOutcome timedOutAfter(int64_t elapsed) {
  return {ProbeStatus::TimedOut, fmt::format("Timed out after {}ms", elapsed), elapsed};
}

// The connect over every endpoint in resolver order within the deadline, judged when it ends:
// the deadline passing first is a time-out, whatever the attempt in flight would have said.
asio::awaitable<void> connectAndJudge(probe::PlainStream& stream,
                                      std::vector<asio::ip::tcp::endpoint> endpoints,
                                      steady_clock::time_point deadline,
                                      steady_clock::time_point start, ProbeOutcome& result) {
  const boost::system::error_code error =
      co_await probe::connectWithin(stream, endpoints, deadline);
  const int64_t elapsed = msSince(start);
  if (error == boost::beast::error::timeout) {
    result = timedOutAfter(elapsed);
  } else if (error) {
    result = {ProbeStatus::Failed, "connect failed: " + error.message(), elapsed};
  } else {
    result = {ProbeStatus::Ok, fmt::format("{}ms", elapsed), elapsed};
  }
}

}  // namespace

uint32_t probeWaitSeconds(int64_t timeoutMs) {
  const int64_t ms = std::max<int64_t>(timeoutMs, 1);
  return static_cast<uint32_t>(std::min<int64_t>((ms + 999) / 1000, UINT32_MAX));
}

bool isQueryableDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (c == '\0' || ++label > 63) {
      return false;
    }
  }
  return label > 0;
}

std::vector<std::string> DiagnosticProbeUtils::resolve(const std::string& host) const {
  return lookUpName(host).addresses;
}

NameLookup DiagnosticProbeUtils::lookUpName(const std::string& host) const {
  const ResolvedHost resolved = resolveHost(
      host, "0", SOCK_STREAM, IPPROTO_TCP, deadlineAfter(steady_clock::now(), kResolveTimeLimitMs));
  NameLookup lookup;
  lookup.timedOut = resolved.timedOut;
  for (const sockaddr_storage& address : resolved.addresses) {
    std::string text = addressText(address);
    if (!text.empty()) appendUnique(&lookup.addresses, std::move(text));
  }
  return lookup;
}

std::vector<std::string> DiagnosticProbeUtils::resolveWithServers(
    const std::string& host, const std::vector<std::string>& servers,
    const std::optional<std::string>& sourceAddress, int64_t timeoutMs) const {
  std::vector<sockaddr_storage> ipv4_servers;
  for (const std::string& text : servers) {
    sockaddr_storage server = vesk::rt::sockaddrFromString(text);
    if (server.ss_family != AF_INET) continue;
    reinterpret_cast<sockaddr_in*>(&server)->sin_port = htons(53);
    ipv4_servers.push_back(server);
  }
  if (ipv4_servers.empty() || !isQueryableDnsName(host)) return {};

  sockaddr_storage bind_address{};
  const sockaddr_storage* bind = nullptr;
  if (sourceAddress && !sourceAddress->empty()) {
    bind_address = vesk::rt::sockaddrFromString(*sourceAddress);
    if (bind_address.ss_family == AF_INET) bind = &bind_address;
  }
  AnswerCollector collector;
  const int rc = vesk_dns_query(ipv4_servers.data(), static_cast<int>(ipv4_servers.size()),
                                host.c_str(), DNS_TYPE_A, probeWaitSeconds(timeoutMs),
                                collectARecords, false, bind, &collector);
  if (rc != 0) return {};
  return collector.addresses;
}

ProbeOutcome DiagnosticProbeUtils::tcpConnect(const std::string& host, uint16_t port,
                                              int64_t timeoutMs) const {
  const steady_clock::time_point start = steady_clock::now();
  // One time-out covers the lookup and the connect together.
  const steady_clock::time_point deadline = deadlineAfter(start, std::max<int64_t>(timeoutMs, 1));
  const ResolvedHost resolved =
      resolveHost(host, std::to_string(port), SOCK_STREAM, IPPROTO_TCP, deadline);
  if (resolved.timedOut) return timedOutAfter(msSince(start));
  if (!resolved.ok) {
    return {ProbeStatus::Failed, "DNS resolution failed: " + resolved.message, msSince(start)};
  }

  asio::io_context io;
  probe::PlainStream stream(io);
  ProbeOutcome result;
  std::exception_ptr failure;
  asio::co_spawn(io,
                 connectAndJudge(stream, tcpEndpoints(resolved.addresses), deadline, start, result),
                 [&failure](std::exception_ptr e) { failure = std::move(e); });
  io.run();
  // Only something like an allocation failure gets here: network failures are outcomes.
  if (failure) std::rethrow_exception(failure);
  return result;
}

ProbeOutcome DiagnosticProbeUtils::udpSteeringProbe(const std::string& host, uint16_t port,
                                                    int64_t timeoutMs) const {
  const steady_clock::time_point start = steady_clock::now();
  const ResolvedHost resolved = resolveHost(host, std::to_string(port), SOCK_DGRAM, IPPROTO_UDP,
                                            deadlineAfter(start, std::max<int64_t>(timeoutMs, 1)));
  if (!resolved.ok || resolved.addresses.empty()) {
    return {ProbeStatus::Failed, fmt::format("DNS resolution failed for {}", host), msSince(start)};
  }
  auto first_ipv4 = std::find_if(resolved.addresses.begin(), resolved.addresses.end(),
                                 [](const sockaddr_storage& a) { return a.ss_family == AF_INET; });
  sockaddr_storage destination =
      first_ipv4 != resolved.addresses.end() ? *first_ipv4 : resolved.addresses.front();
  if (destination.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&destination);
    v6->sin6_flowinfo = 0;
    v6->sin6_scope_id = 0;
  }
  const std::string destination_text = addressText(destination);

  SteeringAnswer answer;
  const int rc =
      vesk_dns_query(&destination, 1, vesk::steering_config::kStatusQueryName, DNS_TYPE_TXT,
                     probeWaitSeconds(timeoutMs), readSteeringAnswer, false, nullptr, &answer);
  const int64_t elapsed = msSince(start);
  if (rc != 0) {
    return {ProbeStatus::Failed,
            fmt::format("Vesk UDP steering probe to {} ({}:{}) failed after {}ms: {}", host,
                        destination_text, port, elapsed, error_to_str(rc)),
            elapsed};
  }
  if (answer.found) {
    return {ProbeStatus::Ok,
            fmt::format("parsed TXT steering response from {}:{} in {}ms", destination_text, port,
                        answer.responseMs),
            elapsed};
  }
  return {ProbeStatus::TimedOut,
          fmt::format("Timed out after {}ms waiting for parsed TXT steering response from {}:{}",
                      elapsed, destination_text, port),
          elapsed};
}

void DiagnosticProbeUtils::socketOptionHook(int, const std::string&) const {}

}  // namespace vesk::diag
