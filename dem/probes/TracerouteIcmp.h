// One try of the traceroute walk: an ICMP echo request with a given time to live, and the wait
// for the router where it expired (time exceeded) or the destination (echo reply) to answer.
// The try blocks, so it runs on a worker thread of its own (one for the whole process, tries of
// every walk one after the other), never on the loop thread, and is awaited through the loop's
// own timer (OffLoop.h).
//
// A raw ICMP socket sees every answer. Without the raw-socket privilege the try falls back to
// an ICMP datagram socket (net.ipv4.ping_group_range), where the kernel delivers only the echo
// reply as data: a router's answer arrives on the socket's error queue (IP_RECVERR), naming the
// router as its offender.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vesk::dem::traceroute::impl {

struct ProbeParams {
  std::string dest_ip;   // the resolved destination, dotted IPv4
  std::uint8_t ttl = 1;  // also the echo's sequence number
  std::uint32_t timeout_ms = 0;
  std::optional<std::uint32_t> bind_ip;  // network byte order; bound with port 0 when present
  std::string bind_device;               // the interface the echo must leave by; empty: any
  // Asked while the try waits (at least every 100 ms): true ends it as unanswered. Empty: never.
  std::function<bool()> abandoned;
};

struct ProbeResult {
  std::string address = "*";           // who answered, dotted; "*" for no one
  bool replied = false;                // a matching time exceeded or echo reply came
  bool reached = false;                // it was the echo reply
  std::optional<std::int64_t> rtt_ms;  // present exactly when replied
};

// The 8-byte echo request: type 8, code 0, the Internet checksum, identifier and sequence in
// the machine's own byte order (answers are compared in that order too).
std::array<std::uint8_t, 8> echoRequest(std::uint16_t identifier, std::uint16_t sequence);

// What a datagram received on the try's socket says about the echo (identifier, sequence):
// empty when it does not answer it, else true for an echo reply, false for a time exceeded
// that quotes it. A datagram beginning with an IPv4 header (a raw socket's) is read past it;
// others from their first byte. The identifier is compared only when checkIdentifier (the
// kernel rewrites it on a datagram socket). Every length is checked against the datagram.
std::optional<bool> readHopAnswer(std::span<const std::uint8_t> datagram, std::uint16_t identifier,
                                  std::uint16_t sequence, bool checkIdentifier);

// One try, blocking for about timeout_ms at most. Every failure gives the no-answer result.
ProbeResult probe_sync_icmp_datagram(const ProbeParams& params);

// The same try on the worker thread, resumed on the caller's executor. A stop of the awaiting
// coroutine throws operation aborted at once; the try is then given up (not begun, or ended
// within 100 ms) and its answer dropped.
boost::asio::awaitable<ProbeResult> probe_async_icmp_datagram(std::string dest_ip, std::uint8_t ttl,
                                                              std::uint32_t timeout_ms,
                                                              std::optional<std::uint32_t> bind_ip,
                                                              std::string bind_device);

}  // namespace vesk::dem::traceroute::impl
