// The reader of the kernel's socket-diagnostics reply, on whatever a datagram may hold. The
// first input byte picks the request (IPv4, IPv6, or IPv4-mapped IPv6 ends); the rest is the
// datagram, in which a message whose sequence number is 0 gets the request's, so the fuzzer
// reaches the messages the reader takes. The reader must stay inside the datagram and give one
// of its three results, a failure always with its errno and an owner never with one.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tcp-peer-owner.h"

namespace {

constexpr uint32_t kSequence = 0x5eed;

sockaddr_storage end(int family, const char* text, uint16_t port) {
  sockaddr_storage out{};
  if (family == AF_INET) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    inet_pton(AF_INET, text, &ipv4.sin_addr);
    std::memcpy(&out, &ipv4, sizeof(ipv4));
  } else {
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &ipv6.sin6_addr);
    std::memcpy(&out, &ipv6, sizeof(ipv6));
  }
  return out;
}

tcp_diag_request request_for(uint8_t choice) {
  tcp_diag_request request;
  bool built = false;
  switch (choice % 3) {
    case 0:
      built = tcp_diag_build_request(end(AF_INET, "127.0.0.1", 40000),
                                     end(AF_INET, "127.0.0.1", 41952), kSequence, &request);
      break;
    case 1:
      built = tcp_diag_build_request(end(AF_INET6, "::1", 40000), end(AF_INET6, "::1", 41952),
                                     kSequence, &request);
      break;
    default:
      built = tcp_diag_build_request(end(AF_INET6, "::ffff:127.0.0.1", 40000),
                                     end(AF_INET6, "::ffff:127.0.0.1", 41952), kSequence, &request);
  }
  if (!built) abort();
  return request;
}

// Stamps the request's sequence number where a message header starts with none.
void stamp(std::vector<uint8_t>* datagram) {
  for (size_t at = 0; at + sizeof(nlmsghdr) <= datagram->size();) {
    nlmsghdr header;
    std::memcpy(&header, datagram->data() + at, sizeof(header));
    if (header.nlmsg_seq == 0) {
      header.nlmsg_seq = kSequence;
      std::memcpy(datagram->data() + at, &header, sizeof(header));
    }
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram->size() - at) break;
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tcp_diag_request request = request_for(data[0]);
  if (request.header.nlmsg_len != sizeof(request) || request.header.nlmsg_seq != kSequence) {
    abort();
  }
  // A datagram of exactly the input's bytes, so that a read past its end is caught.
  std::vector<uint8_t> datagram(data + 1, data + size);
  stamp(&datagram);
  const tcp_peer_owner owner = tcp_diag_read_reply(request, datagram.data(), datagram.size());
  switch (owner.status) {
    case tcp_owner_status::kOwned:
    case tcp_owner_status::kNoOwner:
      if (owner.error != 0) abort();
      break;
    case tcp_owner_status::kFailed:
      if (owner.error <= 0) abort();
      break;
    default:
      abort();
  }
  return 0;
}
