// Framing corner cases over a scripted channel, where the exact read and write results matter.
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_channel.h"
#include "test_support.h"
#include "tunnel-msg.h"
#include "vesk-errors.h"

namespace {

// Builds a message as it goes on the wire: type in bytes 0-1, sequence in 2-3, payload length in
// 4-7, all little-endian, then the payload. frame(250, 0x1234, 100) starts fa 00 34 12 64 00 00 00
// and is 108 bytes long.
std::string frame(uint16_t type, uint16_t sequence, uint32_t length, char fill = 'p') {
  std::string m(8, '\0');
  m[0] = char(type & 0xff);
  m[1] = char(type >> 8);
  m[2] = char(sequence & 0xff);
  m[3] = char(sequence >> 8);
  for (size_t i = 0; i < 4; i++) m[4 + i] = char((length >> (8 * i)) & 0xff);
  return m + std::string(length, fill);
}

struct Reports {
  std::vector<std::string> texts;
  static void report(void* ud, const char*, const char*, const char* text, int) {
    static_cast<Reports*>(ud)->texts.emplace_back(text);
  }
};

// Stands in for the message handler and keeps what it was last given. length is already_read,
// which counts the 8 header bytes as well as the payload.
struct Handled {
  int calls = 0;
  uint16_t type = 0;
  int length = 0;
  static int cb(tunnel_link*, void* arg, read_msg_context* msg) {
    auto* h = static_cast<Handled*>(arg);
    h->calls++;
    h->type = tun_msg_type(msg->buffer);
    h->length = msg->already_read;
    return 0;
  }
};

// tcp is 1 for a stream channel and 0 for a datagram one. The link points at the channel and
// reports beside it, so a Fixture must stay where it was built.
struct Fixture {
  explicit Fixture(int tcp) : channel(tcp) {
    link.ssl = &channel;
    link.cb.user_data = &reports;
    link.cb.report_failure = Reports::report;
  }
  ScriptedChannel channel;
  tunnel_link link;
  Reports reports;
  Handled handled;
  read_msg_context msg;
  int read() { return tunnel_read(&link, &msg, &handled, Handled::cb); }
};

// Accepts payloads of 1 to 8184 bytes; with the 8-byte header the largest message is 8192. Lengths
// 0 and 8185 sit just outside and must fail with a report, without reaching the handler.
TEST(TunnelMsg, StreamLengthLimits) {
  struct Case {
    uint32_t length;
    int result;
    int calls;
  } cases[] = {{0, ERR_SSL, 0}, {8185, ERR_SSL, 0}, {8184, 0, 1}, {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Fixture f(1);
    // Keeps only type and sequence, so the length added next can claim a payload that is not
    // there.
    std::string header = frame(254, 0, 0).substr(0, 4);
    for (int i = 0; i < 4; i++) header += char((c.length >> (8 * i)) & 0xff);
    f.channel.reads.push_back(header);
    // Refused lengths get no payload in the script, so the refusal has to come from the header
    // alone.
    if (c.length >= 1 && c.length <= 8184) f.channel.reads.push_back(std::string(c.length, 'x'));
    EXPECT_EQ(f.read(), c.result);
    EXPECT_EQ(f.handled.calls, c.calls);
    if (c.result == ERR_SSL) {
      ASSERT_EQ(f.reports.texts.size(), 1u);
      EXPECT_EQ(f.reports.texts[0], "tcp_corrupt_message_aborting");
    } else {
      EXPECT_EQ(f.handled.length, int(8 + c.length));
    }
  }
}

TEST(TunnelMsg, StreamMessageInPiecesIsReadWhole) {
  Fixture f(1);
  std::string m = frame(250, 0x1234, 100);
  // A want-read after the first byte of a message does not end the read.
  f.channel.reads = {m.substr(0, 1), "", m.substr(1, 9), "", "", m.substr(10, 50), m.substr(60)};
  EXPECT_EQ(f.read(), 0);
  EXPECT_EQ(f.handled.calls, 1);
  EXPECT_EQ(f.handled.type, 250);  // bytes 0-1 alone, whatever the sequence says
  EXPECT_EQ(f.handled.length, 108);
  EXPECT_EQ(f.link.counters.rx_bytes, 108u);
  // Between messages, unlike inside one, finding nothing ends the read at once.
  EXPECT_EQ(f.read(), ERR_NO_MORE_DATA);
  EXPECT_EQ(f.handled.calls, 1);
}

// A bad datagram still gives 0, not an error, so a caller can go straight on to the next one. Only
// the good one reaches the handler and rx_pkts.
TEST(TunnelMsg, DatagramsMustHoldExactlyOneMessage) {
  Fixture f(0);
  // Against the 28 bytes of a whole message, the first datagram has 7, less than a header, and the
  // second has 33.
  f.channel.reads = {frame(254, 0, 20).substr(0, 7), frame(254, 0, 20) + "extra",
                     frame(254, 7, 20)};
  EXPECT_EQ(f.read(), 0);  // 7 bytes: dropped
  EXPECT_EQ(f.read(), 0);  // longer than its header says: dropped
  EXPECT_EQ(f.handled.calls, 0);
  EXPECT_EQ(f.read(), 0);
  EXPECT_EQ(f.handled.calls, 1);
  EXPECT_EQ(f.link.counters.rx_pkts, 1u);
  EXPECT_EQ(f.read(), ERR_NO_MORE_DATA);
}

// Without the retry setting a refused datagram is given up after one attempt: the caller gets
// ERR_NO_MORE_DATA and the drop counter rises. 101 drops are the fewest that show the warning
// coming back after a hundred.
TEST(TunnelMsg, RefusedDatagramIsDroppedAndCounted) {
  Fixture f(0);
  vesk::test::LogCapture log;
  std::string m = frame(254, 0, 40);
  for (int i = 0; i < 101; i++) {
    f.channel.writes.push_back({0, SSL_ERROR_WANT_WRITE});
    EXPECT_EQ(tunnel_send_raw(&f.link, reinterpret_cast<const uint8_t*>(m.data()), int(m.size())),
              ERR_NO_MORE_DATA);
  }
  EXPECT_EQ(f.link.counters.counter_packet_drop, 101u);
  int warnings = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("[W]") != std::string::npos &&
        line.find("Write failed but tunnel remains intact") != std::string::npos) {
      warnings++;
    }
  }
  EXPECT_EQ(warnings, 2);  // the 1st and the 101st
}

TEST(TunnelMsg, DatagramRetriesWhenTheSettingIsOn) {
  Fixture f(0);
  VeskSettings settings = kSettingsTemplate;
  // Set on a copy, so the template stays as it is for other tests.
  settings.ssl_want_write_retry_enable_udp = true;
  f.link.settings = &settings;
  for (int i = 0; i < 5; i++) f.channel.writes.push_back({0, SSL_ERROR_WANT_WRITE});
  std::string m = frame(254, 0, 40);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tunnel_send_raw(&f.link, reinterpret_cast<const uint8_t*>(m.data()), int(m.size())),
            ERR_SOCKET_SEND_BUFFER_FULL);
  // Five refused attempts take at least 500 ms of real time, so the sender must wait between them
  // and not spin.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(f.channel.written_attempts.size(), 5u);
}

// On a stream, losing or cutting a message would shift the framing of all that follows, so the
// send must go on until the whole message is out. The script refuses the 3008-byte message twice,
// takes 1000 bytes, then accepts the remaining 2008.
TEST(TunnelMsg, StreamNeverDropsOrCutsACommittedMessage) {
  Fixture f(1);
  std::string first = frame(254, 0, 3000, 'a');
  std::string second = frame(254, 0, 50, 'b');
  // Refused twice with the record committed, then a short write, then the rest.
  f.channel.writes = {{0, SSL_ERROR_WANT_WRITE}, {0, SSL_ERROR_WANT_WRITE}, {1000, 0}};
  EXPECT_EQ(
      tunnel_send_raw(&f.link, reinterpret_cast<const uint8_t*>(first.data()), int(first.size())),
      0);
  EXPECT_EQ(
      tunnel_send_raw(&f.link, reinterpret_cast<const uint8_t*>(second.data()), int(second.size())),
      0);
  EXPECT_EQ(f.channel.stream, first + second);
  // Every retry repeated the committed bytes exactly.
  EXPECT_EQ(f.channel.written_attempts[0], first);
  // After a want-write OpenSSL expects the same data again, so a retry may not change or shorten
  // it.
  EXPECT_EQ(f.channel.written_attempts[1], first);
  EXPECT_EQ(f.channel.written_attempts[2], first);
  EXPECT_EQ(f.link.counters.counter_packet_drop, 0u);
  EXPECT_EQ(f.link.counters.tx_pkts, 2u);
}

// Unlike a want-write, a hard failure is returned to the caller at once and raises the SSL write
// counter.
TEST(TunnelMsg, StreamWriteFailureCountsAnError) {
  Fixture f(1);
  f.channel.writes = {{-1, SSL_ERROR_SYSCALL}};
  std::string m = frame(254, 0, 10);
  EXPECT_EQ(tunnel_send_raw(&f.link, reinterpret_cast<const uint8_t*>(m.data()), int(m.size())),
            ERR_WRITE_TO_REMOTE);
  EXPECT_EQ(f.link.counters.info.COUNTER_ERR_SSL_WRITE, 1u);
}

TEST(TunnelMsg, BlockingReadSkipsTheIntervalForEmptyReads) {
  Fixture f(0);
  f.channel.reads = {"", "", frame(254, 0, 20)};
  struct Interval {
    int calls = 0;
    static bool cb(tunnel_link*, void* arg, long, long, long, long) {
      // True on its first call. Had it run for one of the empty reads, calls would not end at 2
      // with the handler's count included.
      return ++static_cast<Handled*>(arg)->calls > 0;
    }
  };
  // The handler and the interval callback share the argument: the interval sees one call,
  // the handled message's.
  EXPECT_EQ(
      tunnel_read_blocking_until(&f.link, &f.msg, &f.handled, Handled::cb, Interval::cb, 100000),
      0);
  EXPECT_EQ(f.handled.calls, 2);  // one message, one interval call after it
}

}  // namespace
