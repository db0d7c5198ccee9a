// The ping probe's reader of what its raw socket delivers, on any datagram: every ICMP message
// for the socket's address reaches it. A datagram taken stays inside its bytes: the header it
// names is whole and followed by an ICMP header, and only an echo reply or an error message
// names an echo.
#include <cstdlib>
#include <span>

#include "IcmpReply.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reply = vesk::dem::readIcmpReply(std::span<const uint8_t>(data, size));
  if (!reply) return 0;
  if (reply->ipHeaderLength < 20 || reply->ipHeaderLength > 60 ||
      reply->ipHeaderLength + 8 > size) {
    abort();
  }
  if (reply->type != data[reply->ipHeaderLength]) abort();
  if (reply->echo) {
    const bool echoReply = reply->type == vesk::dem::kIcmpEchoReply;
    if (echoReply && reply->echo->target != reply->source) abort();
    // An error message quotes at least an IPv4 header and 8 bytes of the echo request.
    if (!echoReply && reply->ipHeaderLength + 8 + 20 + 8 > size) abort();
  }
  if (vesk::dem::icmpTypeName(reply->type).empty()) abort();
  return 0;
}
