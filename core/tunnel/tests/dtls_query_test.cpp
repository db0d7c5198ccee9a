// Probing a PoP's workers: the answer reader on crafted datagrams, the probe against OpenSSL's
// own DTLS server, and the worker search against the test PoP's responder on loopback.
#include <arpa/inet.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "dtls-query.h"
#include "test_support.h"
#include "tunnel_test_util.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"

namespace {

using vesk::tunnel_test::PopProcess;

// A HelloVerifyRequest as a PoP sends it: the record, handshake and version fields, then the
// cookie length and the cookie.
std::vector<uint8_t> hello_verify(const std::vector<uint8_t>& cookie, uint8_t type = 3) {
  std::vector<uint8_t> d(28 + cookie.size(), 0);
  d[0] = 22;
  d[1] = 0xFE;
  d[2] = 0xFF;
  d[12] = uint8_t(15 + cookie.size());
  d[13] = type;
  d[16] = d[24] = uint8_t(3 + cookie.size());
  d[25] = 0xFE;
  d[26] = 0xFF;
  d[27] = uint8_t(cookie.size());
  for (size_t i = 0; i < cookie.size(); i++) d[28 + i] = cookie[i];
  return d;
}

std::vector<uint8_t> cookie_of(size_t length) {
  // 16 opaque bytes, worker 0x0102 little-endian, address 10.99.0.7, load 0x0304.
  std::vector<uint8_t> c = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                            2, 1, 10, 99, 0, 7, 3, 4};
  c.resize(length, 0xEE);
  return c;
}

TEST(HelloVerify, ReaderTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    int rc;
  };
  std::vector<uint8_t> longer = hello_verify(cookie_of(24));
  longer.push_back(0);
  std::vector<uint8_t> shorter = hello_verify(cookie_of(24));
  shorter.pop_back();
  const Case cases[] = {
      {"24-byte cookie", hello_verify(cookie_of(24)), 0},
      {"22-byte cookie", hello_verify(cookie_of(22)), 0},
      {"16-byte cookie", hello_verify(cookie_of(16)), -4},
      {"40-byte cookie", hello_verify(cookie_of(40)), -4},
      {"another handshake type", hello_verify(cookie_of(24), 2), -1},
      {"a byte past the cookie", longer, -3},
      {"a byte short of the cookie", shorter, -3},
      {"no cookie length byte", std::vector<uint8_t>(27, 3), -2},
      {"a handshake header only", std::vector<uint8_t>(14, 3), -2},
      {"empty", {}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly as long as the datagram: a read past it is caught by the address sanitizer.
    std::vector<uint8_t> exact(c.datagram);
    exact.shrink_to_fit();
    dtls_hello_verify answer{};
    bool valid = true;
    EXPECT_EQ(parse_hello_verify(exact.data(), exact.size(), &answer, &valid), c.rc);
    EXPECT_EQ(valid, c.rc == 0);
  }
}

TEST(HelloVerify, FieldsOfTheCookie) {
  const std::vector<uint8_t> full = hello_verify(cookie_of(24));
  dtls_hello_verify answer{};
  bool valid = false;
  ASSERT_EQ(parse_hello_verify(full.data(), full.size(), &answer, &valid), 0);
  EXPECT_EQ(answer.worker_id, 0x0102);
  EXPECT_EQ(std::memcmp(answer.seen_address, "\x0a\x63\x00\x07", 4), 0);
  EXPECT_TRUE(answer.has_load);
  EXPECT_EQ(answer.load, 0x0304);
  EXPECT_EQ(std::memcmp(answer.record, full.data() + 28, 24), 0);

  // A 22-byte cookie ends before the load: it is absent, and nothing past the datagram is read.
  const std::vector<uint8_t> shorter = hello_verify(cookie_of(22));
  ASSERT_EQ(parse_hello_verify(shorter.data(), shorter.size(), &answer, &valid), 0);
  EXPECT_EQ(answer.worker_id, 0x0102);
  EXPECT_FALSE(answer.has_load);
  EXPECT_EQ(answer.load, 0);
  EXPECT_EQ(answer.record[22], 0);
  EXPECT_EQ(answer.record[23], 0);
}

TEST(HelloVerify, ProbeLayout) {
  uint8_t probe[DTLS_PROBE_SIZE];
  dtls_build_probe(probe, 1, 7, 0x01020304);
  const uint8_t head[] = {22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 65,   // record
                          1,  0,    0,    53,                            // ClientHello
                          0,  0,    0,    0, 0, 0, 0, 53,                // sequence, fragment
                          0xFE, 0xFD, 1, 2, 3, 4};                      // version, time
  EXPECT_EQ(std::memcmp(probe, head, sizeof(head)), 0);
  const uint8_t tail[] = {0, 0, 0, 4, 0x00, 0xA8, 0x00, 0xFF, 1, 0, 0, 6, 0xFE, 0xFD, 0, 2,
                          0, 1, 7};
  EXPECT_EQ(std::memcmp(probe + 59, tail, sizeof(tail)), 0);
}

struct Probe {
  int index;
  bool sent;
  int elapsed_ms;
  bool valid;
  int rc_worker;
};

struct Recorder {
  std::vector<Probe> probes;
  static void cb(int index, const sockaddr_storage* destination, int elapsed_ms,
                 const dtls_hello_verify* answer, bool valid, void* user_data, int) {
    static_cast<Recorder*>(user_data)->probes.push_back(
        {index, destination != nullptr, elapsed_ms, valid, answer ? answer->worker_id : -1});
  }
};

sockaddr_storage loopback_to(uint16_t port) {
  sockaddr_storage a{};
  sockaddr_set_ipv4(htonl(INADDR_LOOPBACK), htons(port), &a);
  return a;
}

TEST(DtlsQuery, BoundsOfOneQuery) {
  Recorder none;
  EXPECT_EQ(vesk_dtls_query(nullptr, 0, 1, Recorder::cb, true, &none, 1, 0), -ERR_OS);
  EXPECT_TRUE(none.probes.empty());

  // 60 destinations: 50 probes go out. A bound socket that never answers keeps them waiting
  // for the whole second.
  uint16_t port = 0;
  vesk::UniqueFd silent = vesk::tunnel_test::silent_udp_socket(&port);
  ASSERT_TRUE(silent);
  std::vector<sockaddr_storage> to(60, loopback_to(port));
  Recorder r;
  EXPECT_EQ(vesk_dtls_query(to.data(), int(to.size()), 1, Recorder::cb, true, &r, 1, 0), 0);
  // Silent probes get no callback; one whose random port was taken fails its set-up.
  for (const Probe& p : r.probes) EXPECT_FALSE(p.sent);
  int datagrams = 0;
  uint8_t buffer[256];
  while (recv(silent.get(), buffer, sizeof(buffer), MSG_DONTWAIT) == ssize_t(DTLS_PROBE_SIZE)) {
    datagrams++;
  }
  EXPECT_EQ(datagrams + int(r.probes.size()), PUNCHING_MAX_QUERIES);
}

// OpenSSL's DTLS server takes the probe for a ClientHello and asks for its own cookie, whose
// length is none the reader knows.
TEST(DtlsQuery, OpensslAnswersTheProbeWithACookieOfItsOwn) {
  vesk::test::TempDir dir;
  vesk::tunnel_test::TestChain chain;
  ASSERT_TRUE(vesk::tunnel_test::make_test_chain(dir.path(), &chain));
  const uint16_t port = vesk::test::free_port(SOCK_DGRAM);
  vesk::test::Child server;
  ASSERT_TRUE(server.start("openssl s_server -dtls1_2 -listen -accept 127.0.0.1:" +
                               std::to_string(port) + " -cert " + chain.leaf + " -key " +
                               chain.leaf_key,
                           dir.file("s_server.out")));
  ASSERT_TRUE(server.wait_output("ACCEPT", std::chrono::seconds(5))) << server.output();
  // A dozen probes, so that the wait is not cut to a second before most answers are in.
  const std::vector<sockaddr_storage> to(12, loopback_to(port));
  Recorder r;
  vesk::test::LogCapture log;
  EXPECT_EQ(vesk_dtls_query(to.data(), int(to.size()), 3, Recorder::cb, true, &r, 1, 0), 0);
  int answered = 0;
  for (const Probe& p : r.probes) {
    answered += p.sent ? 1 : 0;
    EXPECT_FALSE(p.valid);
  }
  EXPECT_GE(answered, 8);
  EXPECT_TRUE(log.contains("doesn't match valid length")) << server.output();
}

class WorkerSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vesk::tunnel_test::make_test_chain(dir_.path(), &chain_));
    ASSERT_TRUE(pop_.start(chain_, true, "127.0.0.1", 0));
    pop_address_ = loopback_to(pop_.port());
  }

  // The probes the PoP saw: source port, worker and load of each answered one.
  struct Seen {
    uint16_t port;
    int worker;
    int load;
  };
  std::vector<Seen> answered() const {
    std::vector<Seen> out;
    std::istringstream in(pop_.output());
    std::string line;
    while (std::getline(in, line)) {
      unsigned port = 0, wanted = 0, load = 0;
      int worker = 0;
      char lost[8] = {};
      const int n = sscanf(line.c_str(), "pop: probe port %u wanted %u worker %d load %u %7s",
                           &port, &wanted, &worker, &load, lost);
      if (n >= 4 && std::strcmp(lost, "lost") != 0) out.push_back({uint16_t(port), worker, int(load)});
    }
    return out;
  }

  int search(int worker, uint16_t* port) {
    return tunnel_search_worker(&pop_address_, htons(pop_.port()), worker, port);
  }

  vesk::test::TempDir dir_;
  vesk::tunnel_test::TestChain chain_;
  PopProcess pop_;
  sockaddr_storage pop_address_{};
};

// The port kept is the one whose answer named the wanted worker with the lowest load.
TEST_F(WorkerSearch, FindsThePortOfTheWantedWorker) {
  ASSERT_TRUE(pop_.control("hvr workers 2"));
  uint16_t port = 0;
  ASSERT_EQ(search(1, &port), 0);
  int best = INT_MAX;
  uint16_t expected = 0;
  for (const Seen& s : answered()) {
    if (s.worker == 1 && s.load < best) {
      best = s.load;
      expected = s.port;
    }
  }
  ASSERT_NE(expected, 0) << pop_.output();
  EXPECT_EQ(ntohs(port), expected);
  // Thirty probes (fewer only when a random port was taken).
  EXPECT_LE(pop_.lines("pop: probe port"), 30);
  EXPECT_GE(pop_.lines("pop: probe port"), 27);
}

TEST_F(WorkerSearch, NoAnswerNamingTheWorkerGives58) {
  ASSERT_TRUE(pop_.control("hvr workers 2"));
  uint16_t port = 0;
  EXPECT_EQ(search(5, &port), ERR_FRMT_FAILED_PUNCHING_WORKER_ID);
  EXPECT_EQ(port, 0);
  // Cookies the reader refuses name no worker either.
  ASSERT_TRUE(pop_.control("hvr cookie 16"));
  EXPECT_EQ(search(1, &port), ERR_FRMT_FAILED_PUNCHING_WORKER_ID);
}

TEST_F(WorkerSearch, ShortCookiesStillNameTheirWorker) {
  ASSERT_TRUE(pop_.control("hvr workers 2"));
  ASSERT_TRUE(pop_.control("hvr cookie 22"));
  uint16_t port = 0;
  ASSERT_EQ(search(0, &port), 0);
  bool from_worker = false;
  for (const Seen& s : answered()) from_worker |= s.port == ntohs(port) && s.worker == 0;
  EXPECT_TRUE(from_worker);
}

// Lost, doubled and late answers: the search still lands on a port of the worker, and once 27
// of 30 answers are in the last three are waited for one second, not the whole four.
TEST_F(WorkerSearch, LossDuplicationAndDelay) {
  ASSERT_TRUE(pop_.control("hvr workers 2"));
  ASSERT_TRUE(pop_.control("hvr lose-every 10"));
  ASSERT_TRUE(pop_.control("hvr duplicate on"));
  ASSERT_TRUE(pop_.control("hvr delay 200"));
  uint16_t port = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(search(1, &port), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1100));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  bool from_worker = false;
  for (const Seen& s : answered()) from_worker |= s.port == ntohs(port) && s.worker == 1;
  EXPECT_TRUE(from_worker);
  // Every tenth probe's answer lost: three of thirty, or two when a random port was taken and
  // fewer than thirty went out.
  const int probes = pop_.lines("pop: probe port");
  EXPECT_EQ(probes - int(answered().size()), probes / 10);
}

}  // namespace
