// The packet writer against the kernel: a datagram socket pair stands in for the tun device
// (one write, one packet), its far end read by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
// end is passed many times, and the loop waits for room while the device is slower), pushed,
// held and written here, or held for longer than the ring holds: each one is written once,
// whole, in the order handed over.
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
    std::uniform_int_distribution<int> action(0, 9);
    int long_hold = 0;  // packets still to hold without a publish
    for (size_t i = 0; i < pushed.size(); i++) {
      const auto* data = reinterpret_cast<const uint8_t*>(pushed[i].data());
      const size_t length = pushed[i].size();
      if (i % 700 == 0) long_hold = 300;  // about 1.2 MB: more than the ring holds
      if (long_hold > 0) {
        long_hold--;
        ASSERT_TRUE(writer.hold(data, length));
        if (long_hold == 0) {
          ASSERT_TRUE(writer.write_held());
        }
        continue;
      }
      const int a = action(random);
      if (a < 4) {
        ASSERT_TRUE(writer.push(data, length));
      } else {
        ASSERT_TRUE(writer.hold(data, length));
        if (a == 8) {
          ASSERT_TRUE(writer.write_held());
        } else if (a == 9) {
          writer.publish();
        }
      }
    }
  }  // the writer's end publishes what is held and writes what is queued
  reader.join();
  EXPECT_EQ(got.size(), pushed.size());
  EXPECT_TRUE(got == pushed) << "a packet was lost, changed, cut or moved";
}

// The largest packets and small ones between them, so that records of every size meet the
// ring's end at many places. First the largest one meets it where it leaves the most behind:
// the packets before it end 8 bytes short of a whole record of it before the end (it waits for
// the room of the end and of itself). Each one is written once, whole, in order.
TEST(PacketWriter, TheLargestPacketsPassTheRingsEnd) {
  DevicePair pair(true);
  const int buffer = 1 << 20;
  ASSERT_EQ(setsockopt(pair.device.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)), 0);
  const size_t largest = vesk::PacketWriter::kMaxPacket;
  // A record: a 4-byte length, the packet, padding to 8 bytes.
  const size_t largest_record = (4 + largest + 7) / 8 * 8;
  std::vector<std::string> pushed;
  for (size_t lead = vesk::PacketWriter::kRingBytes - (largest_record - 8); lead > 0;) {
    const size_t record = std::min(lead, largest_record);
    pushed.push_back(packet(int(pushed.size()), std::min(record - 4, largest)));
    lead -= record;
  }
  const size_t sizes[] = {largest, 1, largest - 1, 4000, largest, 777, largest - 4, 60000};
  for (size_t bytes = 0, i = 0; bytes < 6 * vesk::PacketWriter::kRingBytes; i++) {
    pushed.push_back(packet(int(pushed.size()), sizes[i % std::size(sizes)]));
    bytes += pushed.back().size();
  }
  std::vector<std::string> got;
  std::thread reader([&] {
    std::vector<char> buf(largest + 1);
    while (got.size() < pushed.size()) {
      const ssize_t n = recv(pair.kernel.get(), buf.data(), buf.size(), 0);
      if (n < 0) return;  // nothing for 5 s
      got.emplace_back(buf.data(), size_t(n));
    }
  });
  {
    vesk::PacketWriter writer(pair.device.get());
    ASSERT_TRUE(writer.start());
    for (const std::string& p : pushed) {
      ASSERT_TRUE(writer.push(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    }
  }
  reader.join();
  EXPECT_EQ(got.size(), pushed.size());
  EXPECT_TRUE(got == pushed) << "a packet was lost, changed, cut or moved";
}

// Which thread writes: the packets held while the writer has nothing to do are written at
// once on the caller's own thread, without waking it; packets pushed or published, or held
// behind queued ones, are written on the writer's.
TEST(PacketWriter, HeldPacketsAreWrittenHereOnlyWhileTheWriterIdles) {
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
  // Held and published: the writer's.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(writer.hold(bytes, p.size()));
  EXPECT_EQ(seen.there.load() + seen.here.load(), 1) << "a held packet was written early";
  writer.publish();
  ASSERT_TRUE(vesk::test::eventually([&] { return seen.there.load() == 4; }));
  EXPECT_EQ(seen.here.load(), 0);
  // Held while the writer idles, then written: here, all of them.
  ASSERT_TRUE(vesk::test::eventually([&] {
    const int before = seen.here.load();
    EXPECT_TRUE(writer.hold(bytes, p.size()));
    EXPECT_TRUE(writer.hold(bytes, p.size()));
    EXPECT_TRUE(writer.write_held());
    return seen.here.load() == before + 2;
  }));
  // Every packet handed over is out, each once.
  char buf[200];
  int arrived = 0;
  while (recv(pair.kernel.get(), buf, sizeof(buf), MSG_DONTWAIT) == ssize_t(p.size())) arrived++;
  EXPECT_EQ(arrived, seen.here.load() + seen.there.load());
}

// A writer slower than the pushes keeps the ring full (here its device is not read until the
// pusher has waited once, then read as fast as it goes): the pusher then waits for a good part
// of the ring to be free, not for each packet's room in turn.
TEST(PacketWriter, APusherAheadOfTheWriterWaitsForManyPacketsAtOnce) {
  DevicePair pair(true);
  const std::string p = packet(1, 1400);
  const size_t count = 8 * vesk::PacketWriter::kRingBytes / p.size();
  uint64_t waits = 0;
  size_t got = 0;
  {
    vesk::PacketWriter writer(pair.device.get());
    ASSERT_TRUE(writer.start());
    std::thread reader([&] {
      if (!vesk::test::eventually([&] { return writer.room_waits() > 0; })) return;
      char buf[2000];
      while (got < count && recv(pair.kernel.get(), buf, sizeof(buf), 0) > 0) got++;
    });
    for (size_t i = 0; i < count; i++) {
      if (!writer.push(reinterpret_cast<const uint8_t*>(p.data()), p.size())) break;
    }
    waits = writer.room_waits();
    reader.join();
  }
  EXPECT_EQ(got, count);
  ASSERT_GT(waits, 0u);
  // About one wait for each quarter of the ring written (a race adds one now and then), where
  // waiting for each packet's room would make it one for each packet.
  EXPECT_LE(waits, 2 * count * p.size() / (vesk::PacketWriter::kRingBytes / 4) + 2);
}

// A pusher far ahead of its writer waits for it to catch up: until no more than the bytes it
// names are left to write (the device read as fast as it goes), or for the bound it sets while
// the device takes nothing (then nothing is lost: every packet arrives once, in order, when it
// is read). A writer within the bytes costs no wait.
TEST(PacketWriter, APusherFarAheadWaitsForTheWriterToCatchUpWithinItsBound) {
  DevicePair pair(true);
  // The device takes a few packets before it blocks the writer, far fewer than are held.
  const int buffer = 4096;
  ASSERT_EQ(setsockopt(pair.device.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)), 0);
  const size_t count = vesk::PacketWriter::kRingBytes / 2 / 1400;
  const uint64_t within = vesk::PacketWriter::kRingBytes / 16;
  std::atomic<bool> reading{false};
  std::vector<std::string> got;
  vesk::PacketWriter writer(pair.device.get());
  ASSERT_TRUE(writer.start());
  std::thread reader([&] {
    if (!vesk::test::eventually([&] { return reading.load(); })) return;
    char buf[2000];
    ssize_t n;
    while (got.size() < count && (n = recv(pair.kernel.get(), buf, sizeof(buf), 0)) > 0) {
      got.emplace_back(buf, size_t(n));
    }
  });
  for (size_t i = 0; i < count; i++) {
    const std::string p = packet(int(i), 1400);
    EXPECT_TRUE(writer.hold(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  // Nothing read: the wait ends at its bound, the writer still behind.
  const auto start = std::chrono::steady_clock::now();
  writer.wait_until_within(within, 50 * 1000);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(writer.behind(), within);
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_EQ(writer.catch_up_waits(), 1u);
  // Read: the wait ends once the writer is within the bytes, well before its bound.
  reading = true;
  const auto caught_up = std::chrono::steady_clock::now();
  writer.wait_until_within(within, 30 * 1000 * 1000);
  EXPECT_LE(writer.behind(), within);
  EXPECT_LT(std::chrono::steady_clock::now() - caught_up, std::chrono::seconds(10))
      << "the writer did not wake the wait when it caught up";
  EXPECT_EQ(writer.catch_up_waits(), 2u);
  reader.join();
  writer.wait_until_within(within, 30 * 1000 * 1000);
  EXPECT_EQ(writer.catch_up_waits(), 2u) << "a writer with nothing left was waited for";
  ASSERT_EQ(got.size(), count);
  for (size_t i = 0; i < count; i++) EXPECT_EQ(got[i], packet(int(i), 1400)) << i;
}

// A stream (here a Unix stream socket pair with a small buffer, which takes part of a large
// packet and then nothing until its reader catches up) gets every packet whole, in order.
TEST(PacketWriter, AStreamGetsEveryPacketWhole) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  vesk::UniqueFd device(fds[0]);
  vesk::UniqueFd kernel(fds[1]);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  timeval limit{5, 0};
  setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string sent;
  for (int i = 0; i < 40; i++) sent += packet(i, 1000 + size_t{1500} * i);
  std::string got;
  std::thread reader([&] {
    char buf[3000];
    while (got.size() < sent.size()) {
      const ssize_t n = recv(kernel.get(), buf, sizeof(buf), 0);
      if (n <= 0) return;
      got.append(buf, size_t(n));
    }
  });
  {
    vesk::PacketWriter writer(device.get());
    writer.write_whole();
    ASSERT_TRUE(writer.start());
    for (size_t at = 0, i = 0; i < 40; i++) {
      const size_t length = 1000 + 1500 * i;
      ASSERT_TRUE(writer.push(reinterpret_cast<const uint8_t*>(sent.data() + at), length));
      at += length;
    }
  }
  reader.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the stream lost, changed or reordered bytes";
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
