// The PoP's tun device against the kernel: packets written to it (merged where they continue
// one TCP segment) are forwarded out of a plain tun device in the same namespace, whose
// reader sees them as the kernel cut them again. Whatever merges, every packet must come out
// as it went in: the same sequence numbers, flags and payload bytes, in order, with a valid
// checksum; the table says how many writes each sequence may take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "pop-tun.h"
#include "test_support.h"

namespace {

constexpr uint8_t kAck = 0x10, kPush = 0x08, kSyn = 0x02;

struct Seg {
  uint32_t seq;
  size_t length;
  uint8_t flags = kAck;
  uint32_t ack = 77;
  bool udp = false;
};

uint16_t checksum(const std::vector<uint8_t>& p, size_t from, uint32_t sum) {
  for (size_t i = from; i < p.size(); i += 2) {
    sum += uint32_t(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t pseudo_sum(const std::vector<uint8_t>& p) {
  uint32_t sum = p[9] + uint32_t(p.size() - 20);
  for (int i = 12; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  return sum;
}

void put16(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  put16(p, at, v >> 16);
  put16(p, at + 2, v & 0xffff);
}
uint32_t get32(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// 10.61.0.2:40000 -> 10.62.0.2:5201, TCP with timestamps, payload bytes drawn from the
// sequence number (so that a misplaced piece shows).
std::vector<uint8_t> packet(const Seg& s) {
  const size_t l4 = s.udp ? 8 : 32;
  std::vector<uint8_t> p(20 + l4 + s.length);
  p[0] = 0x45;
  put16(p, 2, uint32_t(p.size()));
  put16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = s.udp ? 17 : 6;
  put32(p, 12, 0x0a3d0002);
  put32(p, 16, 0x0a3e0002);
  put16(p, 10, checksum(std::vector<uint8_t>(p.begin(), p.begin() + 20), 0, 0));
  put16(p, 20, 40000);
  put16(p, 22, 5201);
  if (s.udp) {
    put16(p, 24, uint32_t(8 + s.length));
  } else {
    put32(p, 24, s.seq);
    put32(p, 28, s.ack);
    p[32] = 8 << 4;
    p[33] = s.flags;
    put16(p, 34, 500);
    const uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 5};
    std::memcpy(&p[40], options, sizeof(options));
  }
  for (size_t i = 0; i < s.length; i++) p[20 + l4 + i] = uint8_t((s.seq + i) * 7 + (i >> 8));
  put16(p, s.udp ? 26 : 36, checksum(p, 20, pseudo_sum(p)));
  return p;
}

std::vector<Seg> run(uint32_t seq, int count, size_t length) {
  std::vector<Seg> segs;
  segs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) segs.push_back({seq + uint32_t(i * length), length});
  return segs;
}

std::vector<Seg> operator+(std::vector<Seg> a, const std::vector<Seg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Seg> segs;
  uint64_t writes;
};

std::vector<Case> cases() {
  std::vector<Seg> push = run(0, 3, 1000);
  push[1].flags |= kPush;
  std::vector<Seg> other_ack = run(0, 4, 1000);
  other_ack[2].ack = other_ack[3].ack = 78;  // the acknowledgement moves on mid-run
  return {
      {"equal run", run(5000, 20, 1300), 1},
      {"short piece ends the run", run(0, 2, 1000) + std::vector<Seg>{{2000, 400}, {2400, 1000}},
       2},
      {"push ends the run", push, 2},
      {"gap in the sequence", run(0, 2, 1000) + run(3000, 2, 1000), 2},
      {"another acknowledgement", other_ack, 2},
      {"udp between",
       run(0, 2, 900) + std::vector<Seg>{{0, 100, kAck, 77, true}} + run(1800, 2, 900), 3},
      {"syn alone", {{0, 0, kSyn}, {1, 0, kSyn}}, 2},
      {"longer than one write", run(0, 51, 1300), 2},
  };
}

// A plain tun device: what the kernel forwards out of it, cut to its MTU.
int open_plain_tun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(PopTun, MergedWritesLeaveTheKernelAsTheyCame) {
  VESK_NEED_ROOT();
  vesk::test::Netns ns("poptun");
  ASSERT_TRUE(ns.ok());
  pop::TunDevice in;
  vesk::UniqueFd out;
  std::string error;
  ns.run([&] {
    in.open("pin", &error);
    out.reset(open_plain_tun("pout"));
  });
  ASSERT_TRUE(in) << error;
  ASSERT_TRUE(out);
  ASSERT_EQ(ns.exec("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 "
                    "net.ipv4.conf.default.rp_filter=0 && "
                    "ip addr add 10.61.0.1/24 dev pin && ip link set pin up && "
                    "ip addr add 10.62.0.1/24 dev pout && ip link set pout mtu 1500 up"),
            0);

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> sent;
    const uint64_t writes_before = in.writes();
    for (const Seg& s : c.segs) {
      sent.push_back(packet(s));
      in.write(sent.back().data(), sent.back().size());
    }
    ASSERT_TRUE(in.flush());
    EXPECT_EQ(in.writes() - writes_before, c.writes);

    std::vector<std::vector<uint8_t>> got;
    EXPECT_TRUE(vesk::test::eventually(
        [&] {
          uint8_t buf[2048];
          ssize_t n;
          while ((n = read(out.get(), buf, sizeof(buf))) > 0) {
            if (n >= 20 && buf[0] == 0x45 && buf[16] == 10 && buf[17] == 62) {
              got.emplace_back(buf, buf + n);
            }
          }
          return got.size() >= sent.size();
        },
        std::chrono::seconds(5)));
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const std::vector<uint8_t>& a = sent[i];
      const std::vector<uint8_t>& b = got[i];
      ASSERT_EQ(b.size(), a.size());
      EXPECT_EQ(b[8], 63);  // forwarded once
      EXPECT_EQ(get32(b, 24), get32(a, 24));
      // Ports, acknowledgement, flags, window, options and payload, byte for byte (UDP: the
      // whole datagram); the checksums hold.
      if (a[9] == 6) {
        EXPECT_TRUE(std::equal(a.begin() + 20, a.begin() + 36, b.begin() + 20));
        EXPECT_TRUE(std::equal(a.begin() + 38, a.end(), b.begin() + 38));
      } else {
        EXPECT_TRUE(std::equal(a.begin() + 20, a.end(), b.begin() + 20));
      }
      EXPECT_EQ(checksum(b, 20, pseudo_sum(b)), 0);
      EXPECT_EQ(checksum(std::vector<uint8_t>(b.begin(), b.begin() + 20), 0, 0), 0);
    }
  }
}

}  // namespace
