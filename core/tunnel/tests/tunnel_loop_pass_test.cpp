// The packet path of the loop under load: a peer that never pauses must not starve the worker
// pipe, and moving a packet in either direction must not allocate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "fake_channel.h"
#include "tdt-packet.h"
#include "tdt.h"
#include "tunnel-loop.h"
#include "tunnel-timers.h"
#include "vesk-errors.h"
#include "vesk-log.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// clang's thread sanitizer links its own operator new into every program, whole, so a program
// of that build cannot count its allocations by replacing it: there the counts stay 0 and the
// tests that read them are skipped.
#if defined(VESK_SANITIZE_THREAD) && defined(__clang__)
#define VESK_COUNTS_ALLOCATIONS 0
#else
#define VESK_COUNTS_ALLOCATIONS 1
// Counts every allocation of this test program; the count is read around the code under test.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The no-throw form too (the timer list allocates so), so that every delete frees what this
// program's own new took.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

constexpr int kPacketLength = 1400;

// A channel that always holds one more data message (until `limit` reads) and takes every
// write. Its socket is kept readable so that the loop's wait returns at once.
class EndlessChannel : public FakeChannel {
 public:
  explicit EndlessChannel(long limit) : FakeChannel(0), limit_(limit) {
    const char byte = 'x';  // keeps the socket readable, so the loop never waits
    if (::write(peerSocket(), &byte, 1) != 1) std::abort();
    std::memset(message_, 0, sizeof(message_));
    tun_msg_write_header(message_, TUN_MSG_TYPE_DATA, kPacketLength);
    message_[TUN_MSG_HEADER_SIZE] = 0x45;  // IPv4, to a routed address
    std::memcpy(message_ + TUN_MSG_HEADER_SIZE + 16, "\x0a\x62\x00\x02", 4);
  }
  long reads = 0;
  long writes = 0;
  // Written to on read number post_at (the first by default): the loop flushes the worker pipe
  // when it starts, so a message for it must arrive once it runs.
  int post_fd = -1;
  int32_t post_type = 0;
  long post_at = 0;

  const char* name() const override { return "endless"; }
  int write(const void*, int length, long* wire, int* ssl_error) override {
    writes++;
    if (wire) *wire = length + 29;
    if (ssl_error) *ssl_error = 0;
    return length;
  }
  int read(void* buffer, int capacity, long* wire, int* ssl_error) override {
    if (reads >= limit_ || capacity < int(sizeof(message_))) {
      *ssl_error = SSL_READ_ERR_WANT_READ;
      return -1;
    }
    if (reads++ == post_at && post_fd >= 0 &&
        worker_pipe_write_local(post_fd, post_type, 0, nullptr) != 0) {
      std::abort();
    }
    std::memcpy(buffer, message_, sizeof(message_));
    if (wire) *wire = long(sizeof(message_)) + 29;
    *ssl_error = 0;
    return int(sizeof(message_));
  }

 private:
  long limit_;
  uint8_t message_[TUN_MSG_HEADER_SIZE + kPacketLength];
};

// A link on the endless channel, with a datagram socket pair standing in for the tun device
// (`tun[1]` is the kernel's side) and a worker pipe.
struct LoopFixture {
  explicit LoopFixture(long limit) : channel(limit) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    tun[0].reset(fds[0]);
    tun[1].reset(fds[1]);
    EXPECT_EQ(worker_pipe_open(&pipe), 0);
    link.ssl = &channel;
    link.timers = timers.get();
    link.local_tunnel_fd = tun[0].get();
    link.pipe = &pipe;
    link.state = STATE_CONNECTED_UNAUTH;
  }
  void post_local(int32_t type) {
    ASSERT_EQ(worker_pipe_write_local(pipe.write_fd.get(), type, 0, nullptr), 0);
  }
  // Takes each packet from the tunnel without a device behind it.
  static int count_delivery(const void*, int, void* user_data) {
    (*static_cast<long*>(user_data))++;
    return 0;
  }
  // A packet supplier that always has one more, and posts `posted` to the worker pipe on its
  // first call.
  static int endless_supply(void* user_data, void* buffer, int capacity, int* length) {
    auto* f = static_cast<LoopFixture*>(user_data);
    if (f->supplied++ == 0) f->post_local(f->posted);
    if (f->supplied > 1000000 || capacity < kPacketLength) return ERR_NO_MORE_DATA;
    std::memset(buffer, 0, kPacketLength);
    static_cast<uint8_t*>(buffer)[0] = 0x45;
    *length = kPacketLength;
    return 0;
  }
  EndlessChannel channel;
  long delivered = 0;
  long supplied = 0;
  int32_t posted = LOCAL_MSG_RECONNECT;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers{timer_init()};
  vesk::UniqueFd tun[2];
  worker_pipe pipe;
  tunnel_link link;
};

// Verbose logging formats every packet; the allocation-free promise is for the levels a
// running tunnel logs at.
class QuietFileLog {
 public:
  QuietFileLog() : saved_(g_file_log_level) { set_file_log_level(LOG_LEVEL_INFO); }
  ~QuietFileLog() { set_file_log_level(saved_); }

 private:
  int32_t saved_;
};

TEST(TunnelLoopPass, PeerThatNeverPausesDoesNotStarveTheWorkerPipe) {
  // Without a bound on the reads of one pass the loop would read all million messages before
  // it looked at the pipe. The message arrives during the first pass, after its wait, so the
  // second pass serves it.
  constexpr long kLimit = 1000000;
  LoopFixture f(kLimit);
  QuietFileLog quiet;
  f.link.cb.on_data_recv = LoopFixture::count_delivery;
  f.link.cb.user_data = &f.delivered;
  f.channel.post_fd = f.pipe.write_fd.get();
  f.channel.post_type = LOCAL_MSG_RECONNECT;
  bool reconnect = false;
  EXPECT_EQ(tunnel_loop(&f.link, &reconnect), ERR_USER_REQUEST_RECONNECT);
  EXPECT_GT(f.delivered, 0);
  EXPECT_LE(f.delivered, 2 * 1024);
}

TEST(TunnelLoopPass, FloodFromTheDeviceDoesNotStarveTheWorkerPipe) {
  // The supplier posts the reconnect during the first pass; the pass that reads it is the
  // next one, once the bound ended the first.
  LoopFixture f(0);
  QuietFileLog quiet;
  f.link.cb.get_data_to_send = LoopFixture::endless_supply;
  f.link.cb.user_data = &f;
  bool reconnect = false;
  EXPECT_EQ(tunnel_loop(&f.link, &reconnect), ERR_USER_REQUEST_RECONNECT);
  EXPECT_GE(f.channel.writes, 1);
  EXPECT_LE(f.channel.writes, 2 * 1024);
}

TEST(TunnelLoopPass, MovingPacketsDoesNotAllocate) {
  if (!VESK_COUNTS_ALLOCATIONS) GTEST_SKIP() << "this build cannot count allocations";
  constexpr int kPackets = 2000;
  LoopFixture f(kPackets);
  QuietFileLog quiet;
  read_msg_context msg;
  char packet[kPacketLength] = {0x45};
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): four address bytes, no text
  std::memcpy(packet + 16, "\x0a\x62\x00\x02", 4);

  char delivered[8192];
  long down = 0;
  for (int i = 0; i < kPackets; i++) {
    const long before_down = g_allocations.load();
    ASSERT_EQ(tunnel_read(&f.link, &msg, nullptr, tunnel_read_handler), 0);
    down += g_allocations.load() - before_down;
    ASSERT_EQ(::read(f.tun[1].get(), delivered, sizeof(delivered)), kPacketLength);
  }

  long up = 0;
  for (int i = 0; i < kPackets; i++) {
    ASSERT_EQ(::write(f.tun[1].get(), packet, sizeof(packet)), ssize_t(sizeof(packet)));
    const long before_up = g_allocations.load();
    ASSERT_EQ(read_from_client_tunnel_device(&f.link), 0);
    up += g_allocations.load() - before_up;
  }
  EXPECT_EQ(down, 0) << "allocations for " << kPackets << " packets from the tunnel";
  EXPECT_EQ(up, 0) << "allocations for " << kPackets << " packets to the tunnel";
  EXPECT_EQ(f.channel.writes, kPackets);
}

// Through the loop, the packets for the tun device pass its tun writer, whole and in
// order; what a whole run of the loop allocates (its timers, the writer and its ring, once)
// does not grow with the packets it moves.
TEST(TunnelLoopPass, WritingPacketsToTheTunDoesNotAllocate) {
  if (!VESK_COUNTS_ALLOCATIONS) GTEST_SKIP() << "this build cannot count allocations";
  struct Run {
    long allocations;
    long delivered;
  };
  auto run = [](long packets) {
    LoopFixture f(packets);
    QuietFileLog quiet;
    // A device that makes the writer wait for the kernel's side rather than lose packets.
    EXPECT_EQ(fcntl(f.tun[0].get(), F_SETFL, 0), 0);
    EXPECT_EQ(fcntl(f.tun[1].get(), F_SETFL, 0), 0);
    timeval limit{2, 0};
    setsockopt(f.tun[1].get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    f.channel.post_fd = f.pipe.write_fd.get();
    f.channel.post_type = LOCAL_MSG_RECONNECT;
    f.channel.post_at = packets - 1;
    long delivered = 0;
    bool in_order = true;
    std::thread kernel([&] {
      char buf[8192];
      // Until the empty datagram that follows the loop's end (or 2 s without any).
      for (ssize_t n; (n = recv(f.tun[1].get(), buf, sizeof(buf), 0)) > 0;) {
        if (n != kPacketLength) in_order = false;
        delivered++;
      }
    });
    const long before = g_allocations.load();
    bool reconnect = false;
    EXPECT_EQ(tunnel_loop(&f.link, &reconnect), ERR_USER_REQUEST_RECONNECT);
    const long allocations = g_allocations.load() - before;
    EXPECT_EQ(send(f.tun[0].get(), "", 0, 0), 0);
    kernel.join();
    EXPECT_TRUE(in_order);
    return Run{allocations, delivered};
  };
  const Run few = run(1000);
  const Run many = run(20000);
  EXPECT_EQ(few.delivered, 1000);
  EXPECT_EQ(many.delivered, 20000);
  EXPECT_EQ(many.allocations, few.allocations) << "a run moving 19000 more packets allocated more";
}

// Packets for the client's own tunnel-side address take the same path: telling where they go,
// and dropping those nothing takes, allocates nothing either.
TEST(TunnelLoopPass, ClassifyingLocalPacketsDoesNotAllocate) {
  if (!VESK_COUNTS_ALLOCATIONS) GTEST_SKIP() << "this build cannot count allocations";
  LoopFixture f(0);
  QuietFileLog quiet;
  auto tdt = vesk::vesklib::createTdt(&f.link, nullptr);
  ASSERT_EQ(tdt->init(), 0);
  f.link.tdt = tdt.get();
  constexpr size_t kPayload = 40;
  constexpr size_t kSize = TDT_HEADERS_SIZE + kPayload;
  struct Kind {
    uint32_t source;
    uint8_t protocol;
    uint16_t source_port, destination_port;
    bool is_data;
    uint16_t block;
    int udp_length_change;
  };
  const uint32_t service = htonl(TDT_DEFAULT_SERVER_ADDRESS);
  const Kind kinds[] = {
      {service, 17, 5050, 6666, true, 0, 0},             // an answer for no flow
      {service, 17, 41000, 5050, false, 1, 0},           // an ACK for no request
      {service, 17, 41000, 5050, true, 3, 0},            // a block of no request
      {htonl(0x0A010203), 17, 41000, 5050, true, 0, 0},  // a request from a stranger
      {service, 17, 5050, 6666, true, 0, 1},             // a UDP length past the end
      {service, 17, 53, 53, true, 0, 0},                 // no endpoint takes it
      {service, 6, 5050, 6666, true, 0, 0},
  };
  read_msg_context msg;
  for (const Kind& k : kinds) {
    uint8_t* p = msg.buffer + TUN_MSG_HEADER_SIZE;
    std::memset(p, 'p', kSize);
    tdt_packet_write_ip_udp(p, k.source, htonl(TUNNEL_LOCAL_ADDRESS), k.source_port,
                            k.destination_port, kPayload);
    tdt_packet_write_header(p, k.block, k.is_data, 0);
    p[9] = k.protocol;
    p[25] = uint8_t(p[25] + k.udp_length_change);
    set_ipv4_header_checksum(p);
    tun_msg_write_header(msg.buffer, TUN_MSG_TYPE_DATA, uint32_t(kSize));
    msg.already_read = int(TUN_MSG_HEADER_SIZE + kSize);
    const long before = g_allocations.load();
    EXPECT_EQ(tunnel_read_handler(&f.link, nullptr, &msg), 0);
    EXPECT_EQ(g_allocations.load() - before, 0) << "protocol " << int(k.protocol) << " from port "
                                                << k.source_port << " to " << k.destination_port;
  }
  EXPECT_EQ(f.channel.writes, 0);  // none was answered
  EXPECT_FALSE(timer_has_tasks(f.link.timers));
  tdt->destroy();
}

}  // namespace
