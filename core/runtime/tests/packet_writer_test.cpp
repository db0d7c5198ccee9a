// The packet writer against the kernel: a datagram socket pair stands in for the tun device
// (one write, one packet), its far end read by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/vesk_os_packet_writer.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

// A blocking device makes the writer wait for the reader instead of losing packets.
struct DevicePair {
  vesk::UniqueFd device;  // the writer's end
  vesk::UniqueFd kernel;  // what the kernel would receive
  explicit DevicePair(bool blocking) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    device.reset(fds[0]);
    kernel.reset(fds[1]);
    if (!blocking) {
      EXPECT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    timeval limit{5, 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
};

// Packet i: its index in its first bytes, `size` bytes long.
std::string packet(int index, size_t size) {
  std::string p(size, char('a' + index % 26));
  const std::string tag = std::to_string(index) + ":";
  std::memcpy(p.data(), tag.data(), std::min(tag.size(), size));
  return p;
}

// Many packets of every size a tun of the tunnel takes, several times the ring's size in all (its
// end is passed many times, and the loop waits for room while the device is slower): each one is
// written once, whole, in the order pushed.
TEST(PacketWriter, WritesEveryPacketOnceWholeAndInOrder) {
  DevicePair pair(true);
  std::vector<std::string> pushed;
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> size(20, 8184);
  size_t bytes = 0;
  while (bytes < 8 * vesk::PacketWriter::kRingBytes) {
    pushed.push_back(packet(int(pushed.size()), size(random)));
    bytes += pushed.back().size();
  }
  std::vector<std::string> got;
  std::thread reader([&] {
    char buf[8192];
    while (got.size() < pushed.size()) {
      const ssize_t n = recv(pair.kernel.get(), buf, sizeof(buf), 0);
      if (n < 0) return;  // nothing for 5 s
      got.emplace_back(buf, size_t(n));
    }
  });
  {
    vesk::PacketWriter writer(pair.device.get());
    ASSERT_TRUE(writer.start());
    // Queued, or written here while the writer idles with nothing queued: the order holds
    // across both.
    std::bernoulli_distribution here(0.3);
    for (const std::string& p : pushed) {
      const auto* data = reinterpret_cast<const uint8_t*>(p.data());
      ASSERT_TRUE(here(random) ? writer.write_or_push(data, p.size())
                               : writer.push(data, p.size()));
    }
  }  // the writer's end writes what is still queued
  reader.join();
  EXPECT_EQ(got.size(), pushed.size());
  EXPECT_TRUE(got == pushed) << "a packet was lost, changed, cut or moved";
}

// A lone packet for a writer that has nothing to do is written at once, on the caller's own
// thread, without waking it; one behind queued packets waits its turn on the writer's.
TEST(PacketWriter, ALonePacketIsWrittenAtOnceOnTheCallersThread) {
  DevicePair pair(true);
  struct Seen {
    std::atomic<int> here{0};
    std::atomic<int> there{0};
    std::thread::id caller = std::this_thread::get_id();
  } seen;
  auto hook = [](void* arg, size_t, ssize_t, int) {
    auto* s = static_cast<Seen*>(arg);
    (std::this_thread::get_id() == s->caller ? s->here : s->there)++;
  };
  vesk::PacketWriter writer(pair.device.get(), hook, &seen);
  ASSERT_TRUE(writer.start());
  const std::string p = packet(1, 100);
  const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
  ASSERT_TRUE(writer.push(bytes, p.size()));  // wakes the writer; it then waits again
  ASSERT_TRUE(vesk::test::eventually([&] { return seen.there.load() == 1; }));
  ASSERT_TRUE(vesk::test::eventually([&] {
    EXPECT_TRUE(writer.write_or_push(bytes, p.size()));
    return seen.here.load() > 0;
  }));
  // Written here with nothing queued: every packet handed over is out, each once.
  char buf[200];
  int arrived = 0;
  while (recv(pair.kernel.get(), buf, sizeof(buf), MSG_DONTWAIT) == ssize_t(p.size())) arrived++;
  EXPECT_EQ(arrived, seen.here.load() + seen.there.load());
}

// A device that refuses for the moment (EAGAIN: here a socket pair nobody reads) loses those
// packets, counted, and the writer goes on; a device that fails (its far end gone) stops the
// writer: what is pushed after it is refused, as the tunnel ends.
TEST(PacketWriter, RefusedWritesAreLostAndAFailedDeviceEndsThePushes) {
  DevicePair pair(false);
  vesk::PacketWriter writer(pair.device.get());
  ASSERT_TRUE(writer.start());
  const std::string p = packet(1, 1400);
  const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
  ASSERT_TRUE(vesk::test::eventually([&] {
    EXPECT_TRUE(writer.push(bytes, p.size()));
    return writer.refused() > 0;
  }));
  EXPECT_EQ(writer.error(), 0);
  EXPECT_GT(writer.written(), 0u);

  pair.kernel.reset();
  ASSERT_TRUE(vesk::test::eventually([&] { return !writer.push(bytes, p.size()); }));
  EXPECT_NE(writer.error(), 0);
  EXPECT_NE(writer.error(), EAGAIN);
}

}  // namespace
