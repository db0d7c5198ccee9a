// The datagram batching filter against the kernel: UDP on loopback (with and without GSO) and a
// datagram socket pair whose peer stops reading, so that a send is refused part-way.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/vesk_os_datagram_batch.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

// Each datagram carries its index in its first bytes and is `size` bytes long.
std::string datagram(int index, size_t size) {
  std::string d(size, char('a' + index % 26));
  const std::string tag = std::to_string(index) + ":";
  std::memcpy(d.data(), tag.data(), std::min(tag.size(), size));
  return d;
}

// A connected pair of UDP sockets on loopback; the receiver's buffer holds a whole test.
struct UdpPair {
  vesk::UniqueFd sender;
  vesk::UniqueFd receiver;
  UdpPair() {
    sender.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    receiver.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    int big = 4 << 20;
    setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    sockaddr_in at = vesk::test::loopback(0);
    EXPECT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    EXPECT_EQ(bind(sender.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    connect_to(sender.get(), receiver.get());
    connect_to(receiver.get(), sender.get());
  }
  static void connect_to(int fd, int peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    EXPECT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  }
};

// The filter pushed on OpenSSL's datagram BIO of `fd`, as a DTLS session has it (the datagram
// BIO told its peer when `fd` is a UDP socket).
vesk::bio_ptr batch_on(int fd) {
  BIO* batch = vesk_datagram_batch_new(fd);
  if (batch == nullptr) return nullptr;
  vesk::bio_ptr bio(BIO_push(batch, BIO_new_dgram(fd, BIO_NOCLOSE)));
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
      peer.sin_family == AF_INET) {
    vesk::fn_unique_ptr<BIO_ADDR, BIO_ADDR_free> addr(BIO_ADDR_new());
    BIO_ADDR_rawmake(addr.get(), AF_INET, &peer.sin_addr, sizeof(peer.sin_addr), peer.sin_port);
    BIO_ctrl(bio.get(), BIO_CTRL_DGRAM_SET_CONNECTED, 0, addr.get());
  }
  return bio;
}

// Every datagram waiting on `fd`, whole.
std::vector<std::string> receive_all(int fd) {
  std::vector<std::string> got;
  char buf[70000];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) >= 0;) {
    got.emplace_back(buf, size_t(n));
  }
  return got;
}

struct SegmentationCase {
  const char* name;
  bool segmentation;
};

// A pass of held writes: runs of equal sizes, odd sizes between them, more than one batch
// holds. They leave in a send call or two, and arrive as written: each datagram whole, none
// merged with another (GSO runs included), in order.
TEST(DatagramBatch, HeldDatagramsLeaveTogetherWholeAndInOrder) {
  std::vector<size_t> sizes;
  sizes.reserve(51);
  for (int i = 0; i < 30; i++) sizes.push_back(1200);
  sizes.push_back(700);
  for (int i = 0; i < 20; i++) sizes.push_back(1200);
  for (size_t s : {100, 2000, 1500, 1500, 60}) sizes.push_back(s);
  for (int i = 0; i < 40; i++) sizes.push_back(900);
  for (const SegmentationCase c : {SegmentationCase{"gso", true}, {"one by one", false}}) {
    SCOPED_TRACE(c.name);
    UdpPair pair;
    vesk::bio_ptr bio = batch_on(pair.sender.get());
    ASSERT_TRUE(bio);
    vesk_datagram_batch_segmentation(bio.get(), c.segmentation);
    vesk_datagram_batch_hold(bio.get(), true);
    std::vector<std::string> sent;
    for (size_t i = 0; i < sizes.size(); i++) {
      sent.push_back(datagram(int(i), sizes[i]));
      ASSERT_EQ(BIO_write(bio.get(), sent.back().data(), int(sent.back().size())),
                int(sent.back().size()));
    }
    // 64 wait at most: the 65th write sent the first 64.
    EXPECT_EQ(vesk_datagram_batch_queued(bio.get()), int(sizes.size()) - 64);
    EXPECT_EQ(vesk_datagram_batch_flush(bio.get()), 0);
    EXPECT_EQ(vesk_datagram_batch_queued(bio.get()), 0);
    const vesk_datagram_batch_counts counts = vesk_datagram_batch_counts_of(bio.get());
    EXPECT_EQ(counts.send_calls, 2u);
    EXPECT_EQ(counts.datagrams_sent, sizes.size());
    if (c.segmentation) {
      EXPECT_GT(counts.segmented_runs, 0u);
    } else {
      EXPECT_EQ(counts.segmented_runs, 0u);
    }
    EXPECT_EQ(receive_all(pair.receiver.get()), sent);
  }
}

// Datagrams larger than the path MTU cannot leave as one GSO send (the kernel refuses runs it
// would have to fragment): they go one by one and are fragmented, smaller runs still go
// segmented, and nothing is lost or reordered for it.
TEST(DatagramBatch, RunsAboveThePathMtuLeaveOneByOneWithoutLoss) {
  VESK_NEED_ROOT();
  vesk::test::Netns ns("dgb");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip link set lo mtu 1500"), 0);
  ns.run([] {
    UdpPair pair;
    vesk::bio_ptr bio = batch_on(pair.sender.get());
    ASSERT_TRUE(bio);
    vesk_datagram_batch_hold(bio.get(), true);
    std::vector<std::string> sent;
    for (size_t size : {1479, 1000, 1479}) {
      for (int i = 0; i < 10; i++) {
        sent.push_back(datagram(int(sent.size()), size));
        ASSERT_EQ(BIO_write(bio.get(), sent.back().data(), int(sent.back().size())),
                  int(sent.back().size()));
      }
    }
    EXPECT_EQ(vesk_datagram_batch_flush(bio.get()), 0);
    const vesk_datagram_batch_counts counts = vesk_datagram_batch_counts_of(bio.get());
    EXPECT_EQ(counts.datagrams_sent, sent.size());
    EXPECT_EQ(counts.datagrams_dropped, 0u);
    EXPECT_EQ(counts.segmented_runs, 1u);  // the run of 1000-byte datagrams
    EXPECT_EQ(counts.segmentation_refused, 1u);
    EXPECT_EQ(vesk_datagram_batch_segment_limit(bio.get()), 1478);
    EXPECT_EQ(receive_all(pair.receiver.get()), sent);
  });
}

// Released, a write leaves at once; reads are served one datagram each, whole, from one
// receive call, then the read asks to be retried.
TEST(DatagramBatch, UnheldWritesLeaveAtOnceAndReadsServeOneDatagramEach) {
  UdpPair pair;
  vesk::bio_ptr bio = batch_on(pair.sender.get());
  ASSERT_TRUE(bio);
  const std::string alone = datagram(7, 333);
  ASSERT_EQ(BIO_write(bio.get(), alone.data(), int(alone.size())), int(alone.size()));
  EXPECT_EQ(vesk_datagram_batch_queued(bio.get()), 0);
  EXPECT_EQ(receive_all(pair.receiver.get()), std::vector<std::string>{alone});

  std::vector<std::string> sent;
  for (int i = 0; i < 10; i++) {
    sent.push_back(datagram(i, 50 + 100 * size_t(i)));
    ASSERT_EQ(send(pair.receiver.get(), sent.back().data(), sent.back().size(), 0),
              ssize_t(sent.back().size()));
  }
  std::vector<std::string> got;
  char buf[20000];
  for (int n; (n = BIO_read(bio.get(), buf, sizeof(buf))) > 0;) got.emplace_back(buf, size_t(n));
  EXPECT_TRUE(BIO_should_retry(bio.get()));
  EXPECT_EQ(got, sent);
  const vesk_datagram_batch_counts counts = vesk_datagram_batch_counts_of(bio.get());
  EXPECT_EQ(counts.datagrams_received, 10u);
  EXPECT_EQ(counts.receive_calls, 2u);  // the ten, then the empty socket
}

// A peer that stops reading: the socket takes part of a flush, the rest stays queued in order
// (the flush says so), a write that finds the queue full and the socket refusing is refused
// as a full socket refuses it (to be retried or dropped by the session); once the peer reads
// again every datagram accepted arrives, whole and in order, none twice.
TEST(DatagramBatch, PartialSendKeepsTheRestQueuedInOrder) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  vesk::UniqueFd sender(fds[0]);
  vesk::UniqueFd receiver(fds[1]);
  vesk::bio_ptr bio = batch_on(sender.get());
  ASSERT_TRUE(bio);
  // A socket pair would join the iovecs of a run into one datagram: no GSO here.
  vesk_datagram_batch_segmentation(bio.get(), false);
  vesk_datagram_batch_hold(bio.get(), true);
  std::vector<std::string> accepted;
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; i++) {
    const std::string d = datagram(i, 1000);
    const int n = BIO_write(bio.get(), d.data(), int(d.size()));
    if (n < 0) {
      EXPECT_TRUE(BIO_should_retry(bio.get()));
      refused = true;
      break;
    }
    ASSERT_EQ(n, int(d.size()));
    accepted.push_back(d);
  }
  ASSERT_TRUE(refused) << "the socket pair took " << accepted.size() << " datagrams";
  EXPECT_EQ(vesk_datagram_batch_queued(bio.get()), 64);
  EXPECT_EQ(vesk_datagram_batch_flush(bio.get()), 1);
  EXPECT_EQ(vesk_datagram_batch_queued(bio.get()), 64);

  std::vector<std::string> got;
  for (int rounds = 0; rounds < 200 && vesk_datagram_batch_queued(bio.get()) > 0; rounds++) {
    for (const std::string& d : receive_all(receiver.get())) got.push_back(d);
    ASSERT_GE(vesk_datagram_batch_flush(bio.get()), 0);
  }
  EXPECT_EQ(vesk_datagram_batch_queued(bio.get()), 0);
  for (const std::string& d : receive_all(receiver.get())) got.push_back(d);
  EXPECT_EQ(got, accepted);
  EXPECT_EQ(vesk_datagram_batch_counts_of(bio.get()).datagrams_dropped, 0u);
}

}  // namespace

namespace {

// Held writes of `sizes`, flushed; the flush's result and the counts.
struct Flushed {
  int result;
  vesk_datagram_batch_counts counts;
};
Flushed send_held(int fd, const std::vector<size_t>& sizes, std::vector<std::string>* sent) {
  vesk::bio_ptr bio = batch_on(fd);
  if (!bio) return {-2, {}};
  vesk_datagram_batch_hold(bio.get(), true);
  for (size_t i = 0; i < sizes.size(); i++) {
    sent->push_back(datagram(int(i), sizes[i]));
    if (BIO_write(bio.get(), sent->back().data(), int(sent->back().size())) !=
        int(sent->back().size())) {
      return {-3, {}};
    }
  }
  const int result = vesk_datagram_batch_flush(bio.get());
  return {result, vesk_datagram_batch_counts_of(bio.get())};
}

}  // namespace

// Sends the host refuses on its own (here its packet filter, which sendmmsg reports as EPERM)
// lose what they carried, as a single send would: a datagram, or a whole segmented run (the
// filter judges a run as one packet); the rest leave in order and the socket goes on. A port
// the peer refuses (ECONNREFUSED after its ICMP answer) fails the socket.
TEST(DatagramBatch, SendsTheHostRefusesAreDroppedAndTheRestGoOn) {
  VESK_NEED_ROOT();
  vesk::test::Netns ns("dgbr");
  ASSERT_TRUE(ns.ok());
  // The filter refuses IP packets of 228 and 428 bytes (datagrams of 200 and 400) and of 7118
  // (a segmented run of 7090 bytes, which it sees as one packet).
  ASSERT_EQ(ns.exec("nft add table ip vt && nft 'add chain ip vt out { type filter hook output "
                    "priority 0; }' && nft add rule ip vt out udp dport 9999 meta length "
                    "'{ 228, 428, 7118 }' drop"),
            0);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t dropped;  // datagrams lost with the refused sends
  };
  const Case cases[] = {
      // Sizes that never form a run: a datagram each, two of them refused.
      {"single datagrams", {100, 200, 300, 400, 500, 600}, 2},
      // Ten of 700 and the shorter one that ends the run go as one send, refused whole; the
      // datagram after it passes.
      {"a segmented run", {700, 700, 700, 700, 700, 700, 700, 700, 700, 700, 90, 80}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns.run([&] {
      vesk::UniqueFd receiver(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
      vesk::UniqueFd sender(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
      sockaddr_in at = vesk::test::loopback(9999);
      ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
      ASSERT_EQ(connect(sender.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
      std::vector<std::string> sent;
      const Flushed f = send_held(sender.get(), c.sizes, &sent);
      EXPECT_EQ(f.result, 0);
      EXPECT_EQ(f.counts.datagrams_dropped, c.dropped);
      const std::vector<std::string> got = receive_all(receiver.get());
      EXPECT_EQ(got.size(), sent.size() - c.dropped);
      // What arrived is what was sent, in order, each datagram whole.
      size_t next = 0;
      for (const std::string& d : got) {
        while (next < sent.size() && sent[next] != d) next++;
        EXPECT_LT(next, sent.size()) << "a datagram arrived out of order or changed";
        next++;
      }
    });
  }
  ns.run([] {
    // Nothing listens on port 9998: the first datagram draws an ICMP answer, the next send
    // learns of it.
    vesk::UniqueFd sender(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_in at = vesk::test::loopback(9998);
    ASSERT_EQ(connect(sender.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    std::vector<std::string> sent;
    EXPECT_EQ(send_held(sender.get(), {100}, &sent).result, 0);
    sent.clear();
    errno = 0;
    EXPECT_EQ(send_held(sender.get(), {100, 200}, &sent).result, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  });
}

// With coalescing on, a segmented run from the peer arrives in one receive and is read back as
// the datagrams it was sent as, each whole, in order, the short last one included; a datagram
// of another size after it stays its own.
TEST(DatagramBatch, CoalescedRunsAreReadAsTheDatagramsSent) {
  UdpPair pair;
  vesk::bio_ptr sender = batch_on(pair.sender.get());
  vesk::bio_ptr receiver = batch_on(pair.receiver.get());
  ASSERT_TRUE(sender && receiver);
  if (!vesk_datagram_batch_coalesce(receiver.get())) GTEST_SKIP() << "no UDP_GRO on this kernel";
  vesk_datagram_batch_hold(sender.get(), true);
  std::vector<std::string> sent;
  sent.reserve(42);
  for (int i = 0; i < 40; i++) sent.push_back(datagram(i, 1300));
  sent.push_back(datagram(40, 500));   // ends the run
  sent.push_back(datagram(41, 1300));  // a run of its own
  for (const std::string& d : sent) {
    ASSERT_EQ(BIO_write(sender.get(), d.data(), int(d.size())), int(d.size()));
  }
  ASSERT_EQ(vesk_datagram_batch_flush(sender.get()), 0);
  ASSERT_GT(vesk_datagram_batch_counts_of(sender.get()).segmented_runs, 0u);
  std::vector<std::string> got;
  char buf[70000];
  for (int n; (n = BIO_read(receiver.get(), buf, sizeof(buf))) > 0;) {
    got.emplace_back(buf, size_t(n));
  }
  EXPECT_EQ(got, sent);
  const vesk_datagram_batch_counts counts = vesk_datagram_batch_counts_of(receiver.get());
  EXPECT_EQ(counts.datagrams_received, sent.size());
  // The run of 41 in one receive, the last datagram in another, then the empty socket.
  EXPECT_LE(counts.receive_calls, 3u);
  EXPECT_EQ(counts.coalesced_runs, 1u);
}
