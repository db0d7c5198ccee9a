// The Linux kernel as the judge of the transport's synthetic packets: written into a tun device
// in a namespace of their own, they must reach a real UDP socket bound to the service address
// (the kernel drops a packet whose header checksum or lengths are wrong), and the datagrams that
// socket sends back, built by the kernel, must be taken by the transport as they come out of the
// tun.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ITunnelHttp.h"
#include "fake_channel.h"
#include "lab.h"
#include "tdt-packet.h"
#include "tdt.h"
#include "tunnel-loop.h"
#include "vesk-timer.h"

namespace {

using namespace vesk::vesklib;

vesk::UniqueFd udp_socket(const char* address, uint16_t port) {
  vesk::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
  return fd;
}

// One datagram within two seconds, with where it came from; "" when none came.
std::string receive(int fd, sockaddr_in* from) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return "";
  char buf[2048];
  socklen_t len = sizeof(*from);
  const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &len);
  return n < 0 ? "" : std::string(buf, size_t(n));
}

void send_to_client(int fd, uint16_t port, const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "169.254.1.3", &to.sin_addr);
  ASSERT_EQ(
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
      ssize_t(datagram.size()));
}

// A transport header and payload, as the socket sends it.
std::string block(uint16_t number, bool is_data, bool final_block, const std::string& payload) {
  std::string b = {char(1), char(final_block ? 1 : 0), char(number & 0xff), char(number >> 8),
                   char(is_data ? 1 : 0)};
  return b + payload;
}

class KernelPeer {
 public:
  KernelPeer() : lab("tdtk"), node(lab.node("k")) {}
  bool start() {
    tun = node.open_tun("tdt0", "169.254.254.253/16");
    if (tun < 0) return false;
    node.run([&] {
      service = udp_socket("169.254.254.253", TDT_PORT);
      requester = udp_socket("169.254.254.253", 40000);
    });
    if (!service || !requester) return false;
    channel = std::make_unique<TunChannel>(tun);
    link.ssl = channel.get();
    link.timers = timers.get();
    tdt = createTdt(&link, nullptr);
    link.tdt = tdt.get();
    return tdt->init() == 0;
  }
  ~KernelPeer() {
    if (tdt) tdt->destroy();
  }

  // Hands the next IPv4 packet for the client that the kernel routed into the tun to the
  // loop's read handler; false when none came within two seconds.
  bool from_tun() {
    for (int reads = 0; reads < 50; reads++) {
      pollfd p{tun, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return false;
      const ssize_t n = read(tun, msg.buffer + TUN_MSG_HEADER_SIZE, TUN_MSG_MAX_PAYLOAD);
      if (n < 20 || (msg.buffer[TUN_MSG_HEADER_SIZE] >> 4) != 4) continue;  // IPv6 chatter
      tun_msg_write_header(msg.buffer, TUN_MSG_TYPE_DATA, uint32_t(n));
      msg.already_read = int(TUN_MSG_HEADER_SIZE + size_t(n));
      tunnel_read_handler(&link, nullptr, &msg);
      return true;
    }
    return false;
  }

  vesk::lab::Lab lab;
  vesk::lab::Node& node;
  int tun = -1;
  vesk::UniqueFd service;    // the PoP's request port
  vesk::UniqueFd requester;  // where the PoP's own requests come from
  std::unique_ptr<TunChannel> channel;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers{timer_init()};
  tunnel_link link;
  std::unique_ptr<TDT> tdt;
  read_msg_context msg;
};

struct Outcome {
  int completions = 0;
  int failures = 0;
  std::string body;
};

TEST(TdtKernel, TheKernelTakesTheSyntheticPacketsAndItsAnswersAreTaken) {
  KernelPeer peer;
  VESK_NEED_LAB(peer.lab);
  ASSERT_TRUE(peer.start());

  // A POST of three blocks: each reaches the socket as a datagram from 169.254.1.3 port 6666.
  Outcome outcome;
  const std::string body(2000, 'b');
  ASSERT_NE(peer.tdt->sendRequestEx(
                &peer.link, 0, "/kernel", false, body.data(), body.size(), true, false, &outcome,
                [](void* ud, int32_t, const uint8_t* b, size_t n) {
                  static_cast<Outcome*>(ud)->completions++;
                  static_cast<Outcome*>(ud)->body.assign(reinterpret_cast<const char*>(b), n);
                },
                [](void* ud) { static_cast<Outcome*>(ud)->failures++; }, nullptr, false),
            nullptr);
  std::string upload;
  for (uint16_t n = 0;; n++) {
    sockaddr_in from{};
    const std::string datagram = receive(peer.service.get(), &from);
    ASSERT_GE(datagram.size(), TDT_HEADER_SIZE) << "block " << n << " never reached the socket";
    EXPECT_EQ(from.sin_addr.s_addr, htonl(TUNNEL_LOCAL_ADDRESS));
    EXPECT_EQ(ntohs(from.sin_port), TDT_FIRST_CLIENT_PORT);
    EXPECT_EQ(datagram.substr(0, 5).substr(2, 2), std::string({char(n & 0xff), char(n >> 8)}));
    EXPECT_EQ(datagram[4], 1);  // data
    upload += datagram.substr(TDT_HEADER_SIZE);
    const bool final_block = datagram[1] == 1;
    send_to_client(peer.service.get(), TDT_FIRST_CLIENT_PORT,
                   block(uint16_t(n + 1), false, false, ""));
    ASSERT_TRUE(peer.from_tun());
    if (final_block) break;
    ASSERT_LT(n, 10);
  }
  EXPECT_EQ(upload.rfind("POST /kernel HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(upload.substr(upload.size() - body.size()), body);

  // The answer, built by the kernel, completes the request; the client's ACK reaches the
  // socket too.
  send_to_client(peer.service.get(), TDT_FIRST_CLIENT_PORT,
                 block(0, true, true, "HTTP/1.1 200 OK\r\n\r\nfrom the kernel"));
  ASSERT_TRUE(peer.from_tun());
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_EQ(outcome.body, "from the kernel");
  sockaddr_in from{};
  const std::string ack = receive(peer.service.get(), &from);
  ASSERT_GE(ack.size(), TDT_HEADER_SIZE);
  EXPECT_EQ(ack.substr(2, 3), std::string({char(1), char(0), char(0)}));

  // The PoP's request: the kernel's datagram to port 5050 is served by the local server and
  // the answer reaches the requesting socket from 169.254.1.3 port 5050.
  send_to_client(peer.requester.get(), TDT_PORT,
                 block(0, true, true, "GET /no-such-page HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(peer.from_tun());
  std::string answer;
  for (int datagrams = 0; datagrams < 20; datagrams++) {
    const std::string d = receive(peer.requester.get(), &from);
    ASSERT_GE(d.size(), TDT_HEADER_SIZE);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(TUNNEL_LOCAL_ADDRESS));
    EXPECT_EQ(ntohs(from.sin_port), TDT_PORT);
    if (d[4] == 0) continue;  // the ACK of the request
    const uint16_t n = uint16_t(uint8_t(d[2]) | uint8_t(d[3]) << 8);
    answer += d.substr(TDT_HEADER_SIZE);
    send_to_client(peer.requester.get(), TDT_PORT, block(uint16_t(n + 1), false, false, ""));
    ASSERT_TRUE(peer.from_tun());
    if (d[1] == 1) break;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("<html>"), std::string::npos);
  EXPECT_FALSE(timer_has_tasks(peer.link.timers));  // every flow ended
}

TEST(TdtKernel, BrokenCopiesNeverReachTheSocket) {
  // The judge itself: a copy of a good packet with its checksum or a length broken never
  // reaches the socket, while the good one, written after it, does.
  KernelPeer peer;
  VESK_NEED_LAB(peer.lab);
  ASSERT_TRUE(peer.start());
  uint8_t packet[TDT_PACKET_MAX];
  const std::string payload = "judge";
  std::copy(payload.begin(), payload.end(), packet + TDT_HEADERS_SIZE);
  tdt_packet_write_ip_udp(packet, htonl(TUNNEL_LOCAL_ADDRESS), htonl(TDT_DEFAULT_SERVER_ADDRESS),
                          7000, TDT_PORT, payload.size());
  tdt_packet_write_header(packet, 0, true, 1);
  set_ipv4_header_checksum(packet);
  const size_t size = TDT_HEADERS_SIZE + payload.size();
  struct Broken {
    const char* name;
    size_t offset;
  } broken[] = {{"checksum", 10}, {"total length", 3}, {"udp length", 25}};
  for (const Broken& b : broken) {
    uint8_t bad[TDT_PACKET_MAX];
    std::copy_n(packet, size, bad);
    bad[b.offset] = uint8_t(bad[b.offset] + 9);
    ASSERT_EQ(write(peer.tun, bad, size), ssize_t(size)) << b.name;
  }
  ASSERT_EQ(write(peer.tun, packet, size), ssize_t(size));
  sockaddr_in from{};
  EXPECT_EQ(receive(peer.service.get(), &from).substr(TDT_HEADER_SIZE), payload);
  char extra[64];
  EXPECT_LT(recv(peer.service.get(), extra, sizeof(extra), MSG_DONTWAIT), 0);
}

// The checksum as RFC 1071 computes it: big-endian words, an odd last byte padded with zero,
// carries folded, inverted; stored as computed it reads in network order.
TEST(TdtPacket, ChecksumOfEvenAndOddLengths) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t sum[2];
  };
  const Case cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},  // RFC 1071's example
      {{0x01, 0x02, 0x03}, {0xfb, 0xfd}},
      {{0xff, 0xff, 0xff}, {0x00, 0xff}},  // the carry of the padded last word is folded in
      {{0x5a}, {0xa5, 0xff}},
      {{}, {0xff, 0xff}},
  };
  for (const Case& c : cases) {
    const uint16_t sum = inet_checksum(c.bytes.data(), c.bytes.size());
    uint8_t stored[2];
    std::memcpy(stored, &sum, 2);
    EXPECT_EQ(stored[0], c.sum[0]) << c.bytes.size();
    EXPECT_EQ(stored[1], c.sum[1]) << c.bytes.size();
    // A zero byte added to an odd length changes nothing.
    if (c.bytes.size() % 2 == 1) {
      std::vector<uint8_t> padded = c.bytes;
      padded.push_back(0);
      EXPECT_EQ(inet_checksum(padded.data(), padded.size()), sum);
    }
  }
}

}  // namespace
