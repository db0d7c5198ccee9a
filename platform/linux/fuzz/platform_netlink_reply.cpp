// The rtnetlink client on whatever a peer on the netlink socket may answer. The input is a
// series of datagrams, each framed as a 2-byte little-endian length, a flags byte (bit 0: the
// datagram was cut, MSG_TRUNC) and the bytes; a message whose sequence number is 0 gets the
// number of the request it answers, so the fuzzer reaches the replies the client takes. Every
// operation of the client reads the same series; each must end, stay inside its buffers and
// leave a terminated error text.
#include <linux/netlink.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "netlink-route.h"

namespace {

constexpr uint32_t kPort = 1;

struct FuzzKernel {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint32_t seq = 0;

  static ssize_t send(void* user, const void* request, size_t length) {
    auto* self = static_cast<FuzzKernel*>(user);
    if (length < sizeof(nlmsghdr)) abort();
    nlmsghdr header;
    std::memcpy(&header, request, sizeof(header));
    if (header.nlmsg_len != length) abort();
    self->seq = header.nlmsg_seq;
    return static_cast<ssize_t>(length);
  }

  static ssize_t receive(void* user, void* buffer, size_t size, int* flags, sockaddr_nl* sender,
                         socklen_t* sender_length) {
    auto* self = static_cast<FuzzKernel*>(user);
    if (self->at + 3 > self->size) return 0;
    size_t length = self->data[self->at] | (size_t{self->data[self->at + 1]} << 8);
    bool cut = (self->data[self->at + 2] & 1) != 0;
    self->at += 3;
    length = std::min(length, self->size - self->at);
    std::vector<uint8_t> datagram(self->data + self->at, self->data + self->at + length);
    self->at += length;
    // Stamp the request's sequence number where a message header starts with none.
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= datagram.size();) {
      nlmsghdr header;
      std::memcpy(&header, datagram.data() + offset, sizeof(header));
      if (header.nlmsg_seq == 0) {
        header.nlmsg_seq = self->seq;
        std::memcpy(datagram.data() + offset, &header, sizeof(header));
      }
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) break;
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    size_t n = std::min(size, datagram.size());
    if (n > 0) std::memcpy(buffer, datagram.data(), n);
    *flags = (cut || datagram.size() > size) ? MSG_TRUNC : 0;
    sender->nl_pid = 0;
    *sender_length = sizeof(sockaddr_nl);
    return static_cast<ssize_t>(n);
  }
};

void check_text(const netlink_handle& handle) {
  if (std::memchr(handle.error_text, '\0', sizeof(handle.error_text)) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

// One operation of the client on the series; what it leaves must hold.
static void run_operation(int operation, netlink_handle* handle) {
  uint32_t gateway = 7;
  uint32_t interface = 7;
  int deleted = -1;
  switch (operation) {
    case 0:
      netlink_route_request(handle, true, 0x0000000a, 8, 0x0201000a, 3, 50);
      break;
    case 1: {
      alignas(nlmsghdr) uint8_t reply[64];
      nlmsghdr request{};
      request.nlmsg_len = sizeof(request);
      request.nlmsg_type = NLMSG_NOOP;
      if (netlink_transact(handle, &request, reinterpret_cast<nlmsghdr*>(reply), sizeof(reply))) {
        nlmsghdr copied;
        std::memcpy(&copied, reply, sizeof(copied));
        if (copied.nlmsg_len > sizeof(reply)) abort();
      }
      break;
    }
    case 2:
      if (!netlink_get_route(handle, 0x0100a8c0, 32, &gateway, &interface) &&
          (gateway != 0 || interface != 0)) {
        abort();
      }
      break;
    case 3:
      if (!netlink_find_default_route(handle, 4, &gateway, &interface) &&
          (gateway != 7 || interface != 7)) {
        abort();
      }
      if (interface == 4) abort();  // the excluded interface is never chosen
      break;
    case 4:
      netlink_flush_own_routes(handle, &deleted);
      if (deleted < 0) abort();
      break;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int operation = 0; operation < 5; ++operation) {
    FuzzKernel kernel{data, size};
    netlink_transport transport{kPort, FuzzKernel::send, FuzzKernel::receive, &kernel};
    netlink_handle handle;
    if (!netlink_open(&handle, &transport)) abort();
    run_operation(operation, &handle);
    check_text(handle);
    netlink_close(&handle);
  }
  return 0;
}
