// The loop's tun writer against a datagram socket pair standing in for the device (one write,
// one packet), its far end read by a thread of the test's as the kernel would.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tun-writer.h"
#include "vesk-unique.h"

namespace {

// The device blocks while its far end is full, so nothing is lost; the far end's reads end
// after a second without a packet.
struct Device {
  vesk::UniqueFd writer_end;
  vesk::UniqueFd kernel_end;
  std::vector<std::string> got;
  std::thread reader;
  explicit Device(size_t expected) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    writer_end.reset(fds[0]);
    kernel_end.reset(fds[1]);
    timeval limit{1, 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    reader = std::thread([this, expected] {
      char buf[2048];
      for (ssize_t n;
           got.size() < expected && (n = recv(kernel_end.get(), buf, sizeof(buf), 0)) > 0;) {
        got.emplace_back(buf, size_t(n));
      }
    });
  }
  std::vector<std::string> all() {
    reader.join();
    return got;
  }
};

// Packet i: its index in its first bytes; sizes from an acknowledgement's to the link's MTU.
std::vector<std::string> packets(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) {
    std::string p(size_t(52 + (i * 397) % 1318), char('a' + i % 26));
    const std::string tag = std::to_string(i) + ":";
    std::memcpy(p.data(), tag.data(), tag.size());
    out.push_back(p);
  }
  return out;
}

bool write_all(TunWriter& writer, const std::vector<std::string>& sent) {
  for (const std::string& p : sent) {
    if (!writer.write(reinterpret_cast<const uint8_t*>(p.data()), p.size())) return false;
  }
  return true;
}

// Drains of one packet each, from sent[at] on, until one is written on this thread: the writer
// is then through with what it had, and asleep. The index of the next packet.
size_t until_the_writer_sleeps(TunWriter& writer, const std::vector<std::string>& sent, size_t at) {
  EXPECT_TRUE(vesk::test::eventually([&] {
    const uint64_t before = writer.written_here();
    writer.begin_drain();
    EXPECT_TRUE(write_all(writer, {sent[at++]}));
    EXPECT_TRUE(writer.end_drain());
    return writer.written_here() == before + 1 || at == sent.size();
  }));
  return at;
}

}  // namespace

// A drain's packets (as many as a pass reads) wait until the drain ends, then are written on
// the caller's thread, all of them before end_drain returns: whole, once each, in order.
TEST(TunWriter, ADrainIsWrittenAtItsEndOnTheLoopsThread) {
  const std::vector<std::string> sent = packets(164);
  Device device(sent.size());
  TunWriter writer(device.writer_end.get());
  ASSERT_TRUE(writer.start());
  const size_t at = until_the_writer_sleeps(writer, sent, 0);
  ASSERT_LE(at, 100u);
  const std::vector<std::string> drain(sent.begin() + long(at), sent.begin() + long(at) + 64);
  const uint64_t written = writer.written();
  const uint64_t here = writer.written_here();
  writer.begin_drain();
  ASSERT_TRUE(write_all(writer, drain));
  EXPECT_EQ(writer.written(), written) << "a packet was written before the drain ended";
  ASSERT_TRUE(writer.end_drain());
  EXPECT_EQ(writer.written_here(), here + drain.size());
  EXPECT_EQ(writer.written(), written + drain.size());
  // The rest, in drains of one.
  for (size_t i = at + drain.size(); i < sent.size(); i++) {
    writer.begin_drain();
    ASSERT_TRUE(write_all(writer, {sent[i]}));
    ASSERT_TRUE(writer.end_drain());
  }
  EXPECT_TRUE(device.all() == sent) << "a packet was lost, changed, cut, joined or moved";
}

// A drain larger than the ring hands what does not fit to the writer thread, and what comes
// outside a drain goes to it at once: the order holds across both, and the next drain, once
// the writer is through, is the loop's again.
TEST(TunWriter, WhatTheRingCannotHoldGoesToTheWriterInOrder) {
  const std::vector<std::string> sent = packets(600);  // about three rings
  const std::vector<std::string> drain(sent.begin(), sent.begin() + 500);
  const std::vector<std::string> alone(sent.begin() + 500, sent.begin() + 501);
  const std::vector<std::string> next(sent.begin() + 501, sent.end());
  Device device(sent.size());
  TunWriter writer(device.writer_end.get());
  ASSERT_TRUE(writer.start());
  writer.begin_drain();
  ASSERT_TRUE(write_all(writer, drain));
  ASSERT_TRUE(writer.end_drain());
  ASSERT_TRUE(write_all(writer, alone));
  EXPECT_LT(writer.written_here(), drain.size());
  // Once the writer is through (and asleep), a drain is written here again: then all of it.
  const size_t at = until_the_writer_sleeps(writer, next, 0);
  const std::vector<std::string> rest(next.begin() + long(at), next.end());
  ASSERT_FALSE(rest.empty());
  const uint64_t before = writer.written_here();
  writer.begin_drain();
  ASSERT_TRUE(write_all(writer, rest));
  ASSERT_TRUE(writer.end_drain());
  EXPECT_EQ(writer.written_here(), before + rest.size());
  EXPECT_TRUE(device.all() == sent) << "a packet was lost, changed, cut, joined or moved";
}
