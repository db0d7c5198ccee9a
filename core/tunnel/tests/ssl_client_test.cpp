// The TLS/DTLS client against openssl s_server, a peer nobody here wrote.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "VeskSSLClientOpenSSL.h"
#include "test_support.h"
#include "tunnel-build-config.h"
#include "tunnel_test_util.h"
#include "vesk-errors.h"
#include "vesk-unique.h"

using vesk::test::Child;
using vesk::tunnel_test::TestChain;

namespace {

// The s_server listening on the port (its command line names it).
pid_t server_pid(uint16_t port) {
  const std::string wanted = "127.0.0.1:" + std::to_string(port);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.rfind("openssl s_server", 0) == 0 && cmdline.find(wanted) != std::string::npos) {
      return pid_t(std::stoi(name));
    }
  }
  return -1;
}

class SslClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vesk::tunnel_test::make_test_chain(dir_.path(), &chain_)); }

  // Starts s_server with the given certificate, key and chain; DTLS 1.2 when `dtls`.
  void start_server(bool dtls, const std::string& cert, const std::string& key,
                    const std::string& chain_file) {
    port_ = vesk::test::free_port(dtls ? SOCK_DGRAM : SOCK_STREAM);
    std::string cmd = "openssl s_server -accept 127.0.0.1:" + std::to_string(port_) + " -cert '" +
                      cert + "' -key '" + key + "' -trace -ign_eof";
    if (!chain_file.empty()) cmd += " -cert_chain '" + chain_file + "'";
    cmd += dtls ? " -dtls1_2" : " -alpn u8omg-1";
    ASSERT_TRUE(server_.start(cmd, dir_.file("server" + std::to_string(++starts_) + ".out")));
    ASSERT_TRUE(server_.wait_output("ACCEPT", std::chrono::seconds(5))) << server_.output();
  }

  int connect_client(VeskSSLClientOpenSSL& client, int layer, int seconds = 3) {
    sockaddr_in remote = vesk::test::loopback(port_);
    EXPECT_EQ(client.initClient(layer), 0);
    EXPECT_EQ(client.setupSocket(layer, reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 0,
                                 &record_),
              0);
    return client.handshake(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), seconds, nullptr);
  }

  // The server printed "<prefix><i>\n" for i = 0, step, 2 step ... below count, in that order.
  void expect_lines_in_order(const std::string& prefix, int count, int step = 1) {
    ASSERT_TRUE(
        server_.wait_output(prefix + std::to_string(count - 1) + "\n", std::chrono::seconds(5)))
        << server_.output();
    const std::string out = server_.output();
    size_t at = 0;
    for (int i = 0; i < count; i += step) {
      at = out.find(prefix + std::to_string(i) + "\n", at);
      ASSERT_NE(at, std::string::npos) << prefix << i;
    }
  }

  vesk::test::TempDir dir_;
  TestChain chain_;
  Child server_;
  uint16_t port_ = 0;
  int starts_ = 0;
  tunnel_socket_record record_;
};

TEST_F(SslClientTest, TlsHandshakeWithPinnedChainSendsAlpnAndExtension) {
  start_server(false, chain_.leaf, chain_.leaf_key, chain_.chain);
  VeskSSLClientOpenSSL client;
  vesk::test::LogCapture log;
  ASSERT_EQ(connect_client(client, 1), 0) << server_.output();
  EXPECT_EQ(client.isTcp(), 1);
  EXPECT_EQ(client.handshakeStatus(), HANDSHAKE_DONE);
  const char text[] = "hello over tls\n";
  EXPECT_EQ(client.write(text, int(sizeof(text) - 1), nullptr, nullptr), int(sizeof(text) - 1));
  ASSERT_TRUE(server_.wait_output("hello over tls", std::chrono::seconds(3))) << server_.output();
  std::string out = server_.output();
  EXPECT_NE(out.find("u8omg-1"), std::string::npos) << out;
  // s_server's trace names the private extension by its number and shows its payload.
  EXPECT_NE(out.find("65287"), std::string::npos) << out;
  // OpenSSL 3.0 does not know the hybrid group: the list is refused, logged, and TLS goes on.
  if (OPENSSL_VERSION_NUMBER < 0x30500000L) {
    EXPECT_TRUE(log.contains("SSL_CTX_set1_groups_list - failed to set group list"));
  }
  client.closeClient();
  EXPECT_EQ(client.getSocket(), -1);
}

// While writes are held (a pass of the loop) a run of messages leaves in a record or two, in
// order, whole; writes that are not held go out at once.
TEST_F(SslClientTest, HeldTlsWritesLeaveGatheredInOrder) {
  start_server(false, chain_.leaf, chain_.leaf_key, chain_.chain);
  VeskSSLClientOpenSSL client;
  ASSERT_EQ(connect_client(client, 1), 0) << server_.output();
  auto records = [&] {
    int n = 0;
    const std::string out = server_.output();
    for (size_t at = 0; (at = out.find("Inner Content Type = ApplicationData", at)) !=
                        std::string::npos;
         at++) {
      n++;
    }
    return n;
  };
  client.holdWrites(true);
  std::string sent;
  for (int i = 0; i < 200; i++) {
    const std::string line = "gathered line " + std::to_string(i) + "\n";
    sent += line;
    ASSERT_EQ(client.write(line.data(), int(line.size()), nullptr, nullptr), int(line.size()));
  }
  EXPECT_TRUE(client.writesPending());
  EXPECT_EQ(client.flush(), 0);
  EXPECT_FALSE(client.writesPending());
  expect_lines_in_order("gathered line ", 200);
  const int gathered = records();
  EXPECT_GE(gathered, 1);
  EXPECT_LE(gathered, 2);  // 200 messages, one pass
  client.holdWrites(false);
  const char alone[] = "not held\n";
  EXPECT_EQ(client.write(alone, int(sizeof(alone) - 1), nullptr, nullptr), int(sizeof(alone) - 1));
  EXPECT_FALSE(client.writesPending());
  ASSERT_TRUE(server_.wait_output("not held", std::chrono::seconds(3)));
  EXPECT_EQ(records(), gathered + 1);
}

// A peer that stops reading: the gathered bytes the socket cannot take stay queued in the
// channel (the flush says so) and leave, whole and in order, once the peer reads again.
TEST_F(SslClientTest, GatheredTlsWritesWaitForRoomWithoutLoss) {
  start_server(false, chain_.leaf, chain_.leaf_key, chain_.chain);
  VeskSSLClientOpenSSL client;
  ASSERT_EQ(connect_client(client, 1), 0) << server_.output();
  int small = 4096;
  setsockopt(client.getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const pid_t server = server_pid(port_);
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server};
  client.holdWrites(true);
  std::string sent;
  int flushed = 0;
  int lines = 0;
  // Pass after pass until the socket is full and part of a pass waits.
  for (int pass = 0; pass < 400 && flushed != 1; pass++) {
    for (int i = 0; i < 50; i++, lines++) {
      const std::string line = "queued line " + std::to_string(lines) + "\n";
      sent += line;
      ASSERT_EQ(client.write(line.data(), int(line.size()), nullptr, nullptr), int(line.size()));
    }
    flushed = client.flush();
    ASSERT_GE(flushed, 0);
  }
  ASSERT_EQ(flushed, 1);
  EXPECT_TRUE(client.writesPending());
  ASSERT_EQ(kill(server, SIGCONT), 0);
  ASSERT_TRUE(vesk::test::eventually(
      [&] {
        if (client.flush() < 0) return true;
        return !client.writesPending();
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(client.writesPending());
  expect_lines_in_order("queued line ", lines, 97);
}

// The client reads the stream until `done` holds (true) or 5 s passed; what it read is added
// to `got`.
bool read_until(VeskSSLClientOpenSSL& client, std::string* got,
                const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    client.waitReadable(100);
    int err = 0;
    const int n = client.read(buffer, sizeof(buffer), nullptr, &err);
    if (n > 0) got->append(buffer, size_t(n));
    if (done()) return true;
    if (n < 0 && err != SSL_READ_ERR_WANT_READ) return false;
  }
  return false;
}

// Over TLS 1.3 the client reads the stream itself once the handshake is done, and follows the
// server's key updates: the one asked for is answered before the client's next record, which
// the server then reads.
TEST_F(SslClientTest, TlsKeyUpdatesOfTheServerAreFollowedAndAnswered) {
  start_server(false, chain_.leaf, chain_.leaf_key, chain_.chain);
  VeskSSLClientOpenSSL client;
  ASSERT_EQ(connect_client(client, 1), 0) << server_.output();
  std::string got;
  auto came = [&](const std::string& line) { return got.find(line) != std::string::npos; };
  ASSERT_TRUE(server_.input("before the update\n"));
  ASSERT_TRUE(read_until(client, &got, [&] { return came("before the update\n"); }));
  EXPECT_TRUE(client.readsTlsRecords());
  // s_server sends a key update for a line of "K" (asking for one back) or "k", and takes the
  // next line only after it.
  const std::string reply = "the client's reply\n";
  for (const char* update : {"K\n", "k\n"}) {
    SCOPED_TRACE(update);
    const uint64_t updates = client.tlsKeyUpdates();
    ASSERT_TRUE(server_.input(update));
    ASSERT_TRUE(read_until(client, &got, [&] { return client.tlsKeyUpdates() == updates + 1; }));
    const std::string line = std::string("after ") + update;
    ASSERT_TRUE(server_.input(line));
    ASSERT_TRUE(read_until(client, &got, [&] { return came(line); })) << server_.output();
    EXPECT_EQ(client.write(reply.data(), int(reply.size()), nullptr, nullptr), int(reply.size()));
  }
  ASSERT_TRUE(vesk::test::eventually([&] {
    const std::string out = server_.output();
    return out.find(reply) != out.rfind(reply);
  })) << server_.output();
  // The server's trace shows one key update from the client: the one it asked for.
  const std::string out = server_.output();
  size_t received = 0;
  for (size_t at = 0; (at = out.find("Received Record", at)) != std::string::npos; at++) {
    const size_t end = out.find("Record", at + 15);
    if (out.substr(at, end - at).find("KeyUpdate") != std::string::npos) received++;
  }
  EXPECT_EQ(received, 1u) << out;
  client.closeClient();
}

TEST_F(SslClientTest, DtlsHandshakeWithPinnedChainCarriesData) {
  start_server(true, chain_.leaf, chain_.leaf_key, chain_.chain);
  VeskSSLClientOpenSSL client;
  ASSERT_EQ(connect_client(client, 0), 0) << server_.output();
  EXPECT_EQ(client.isTcp(), 0);
  EXPECT_EQ(record_.udp_fd, client.getSocket());
  const char text[] = "hello over dtls\n";
  EXPECT_GT(client.write(text, int(sizeof(text) - 1), nullptr, nullptr), 0);
  ASSERT_TRUE(server_.wait_output("hello over dtls", std::chrono::seconds(3))) << server_.output();
  EXPECT_NE(server_.output().find("65287"), std::string::npos);
  // Nothing waiting: a want-read, reported as "no data".
  char buf[64];
  int err = -1;
  EXPECT_EQ(client.read(buf, sizeof(buf), nullptr, &err), -1);
  EXPECT_EQ(err, SSL_READ_ERR_WANT_READ);
}

// The loop's pass over DTLS: held records queue under the session and leave with the flush in
// a few send calls (a batch holds 64), each its own datagram, in order; a write that is not
// held leaves at once.
TEST_F(SslClientTest, HeldDtlsWritesLeaveInFewSendsInOrder) {
  start_server(true, chain_.leaf, chain_.leaf_key, chain_.chain);
  VeskSSLClientOpenSSL client;
  ASSERT_EQ(connect_client(client, 0), 0) << server_.output();
  const vesk_datagram_batch_counts before = client.datagramCounts();
  client.holdWrites(true);
  for (int i = 0; i < 200; i++) {
    const std::string line = "batched line " + std::to_string(i) + "\n";
    ASSERT_EQ(client.write(line.data(), int(line.size()), nullptr, nullptr), int(line.size()));
  }
  EXPECT_TRUE(client.writesPending());
  EXPECT_EQ(client.flush(), 0);
  EXPECT_FALSE(client.writesPending());
  const vesk_datagram_batch_counts after = client.datagramCounts();
  EXPECT_EQ(after.datagrams_sent - before.datagrams_sent, 200u);
  EXPECT_LE(after.send_calls - before.send_calls, 4u);
  expect_lines_in_order("batched line ", 200);
  client.holdWrites(false);
  const char alone[] = "not held\n";
  EXPECT_GT(client.write(alone, int(sizeof(alone) - 1), nullptr, nullptr), 0);
  EXPECT_FALSE(client.writesPending());
  EXPECT_TRUE(server_.wait_output("not held", std::chrono::seconds(3)));
  client.closeClient();
  // The counts of the session outlive it: the unheld line and the closing alert.
  EXPECT_EQ(client.datagramCounts().datagrams_sent, after.datagrams_sent + 2);
}

struct PinCase {
  const char* name;
  bool dtls;
  std::string TestChain::*cert;
  std::string TestChain::*key;
  std::string TestChain::*chain;  // null: the server sends its certificate alone
  int expected;
  const char* log_text;
};

TEST_F(SslClientTest, PinningDecidesOverEveryChain) {
  const PinCase cases[] = {
      {"unpinned root", false, &TestChain::other_leaf, &TestChain::other_leaf_key,
       &TestChain::other_chain, VESK_SSL_ERROR, "doesn't match"},
      {"leaf signed by a leaf", false, &TestChain::rogue, &TestChain::rogue_key,
       &TestChain::rogue_chain, VESK_SSL_ERROR, "Issuing certificate is not a CA"},
      {"no root in the chain", true, &TestChain::leaf, &TestChain::leaf_key, nullptr,
       VESK_SSL_ERROR, "doesn't match"},
      // The root at the end is pinned; the leaf before it must still be its own.
      {"foreign leaf before the pinned root", false, &TestChain::other_leaf,
       &TestChain::other_leaf_key, &TestChain::root, VESK_SSL_ERROR,
       "Leaf certificate is not issued by the pinned root"},
      {"foreign leaf naming the pinned root as issuer", false, &TestChain::impostor_leaf,
       &TestChain::impostor_leaf_key, &TestChain::root, VESK_SSL_ERROR,
       "Leaf signature does not verify against the pinned root key"},
      {"the pinned root alone", false, &TestChain::root, &TestChain::root_key, nullptr, 0,
       "skipping leaf verification (chain count 1)"},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.stop();
    start_server(c.dtls, chain_.*c.cert, chain_.*c.key, c.chain ? chain_.*c.chain : "");
    VeskSSLClientOpenSSL client;
    vesk::test::LogCapture log;
    EXPECT_EQ(connect_client(client, c.dtls ? 0 : 1), c.expected) << server_.output();
    EXPECT_TRUE(log.contains(c.log_text));
    if (c.expected != 0) {
      EXPECT_TRUE(log.contains("handshake success, but certificate validation failed, err:-4"));
    }
    client.closeClient();
  }
}

TEST_F(SslClientTest, SilentDtlsServerFailsAfterTheTotalTime) {
  vesk::UniqueFd silent = vesk::tunnel_test::silent_udp_socket(&port_);
  ASSERT_TRUE(silent);
  VeskSSLClientOpenSSL client;
  vesk::test::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_client(client, 0, 2), VESK_SSL_TIMEOUT_NO_SERVER);
  auto spent = std::chrono::steady_clock::now() - start;
  // The total time is a real time-out: the bound above leaves room for a loaded machine.
  EXPECT_GE(spent, std::chrono::milliseconds(1900));
  EXPECT_LT(spent, std::chrono::milliseconds(4500));
  EXPECT_TRUE(log.contains("handshake didnt start yet, no dtls server?"));
  EXPECT_EQ(vesk_ssl_error_to_err(VESK_SSL_TIMEOUT_NO_SERVER),
            ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST);
}

TEST_F(SslClientTest, StopRequestedBeforeTheFirstConnect) {
  start_server(true, chain_.leaf, chain_.leaf_key, chain_.chain);
  VeskSSLClientOpenSSL client;
  sockaddr_in remote = vesk::test::loopback(port_);
  ASSERT_EQ(client.initClient(0), 0);
  ASSERT_EQ(
      client.setupSocket(0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 0, &record_), 0);
  AtomicStopFlag stop;
  stop.set();
  vesk::test::LogCapture log;
  EXPECT_EQ(client.handshake(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 0, &stop),
            VESK_SSL_INTERRUPTED);
  EXPECT_FALSE(log.contains("calling SSL_connect..."));
}

}  // namespace

// The stream's one suite below TLS 1.3 may be missing from the library (a build without
// finite-field Diffie-Hellman): a TLS context then offers TLS 1.3 alone, nothing of the
// library's choosing below it; a DTLS context has no TLS 1.3 to fall back to.
TEST(SslClientUnit, ACipherListTheLibraryLacksLeavesTlsToTls13Only) {
  struct Case {
    const SSL_METHOD* method;
    const char* list;
    int result;
    long min_version;
  };
  const Case cases[] = {
      {TLS_client_method(), "ECDHE-RSA-AES128-GCM-SHA256", 1, 0},
      {TLS_client_method(), "NO-SUCH-SUITE", 1, TLS1_3_VERSION},
      {DTLS_client_method(), "ECDHE-RSA-AES128-GCM-SHA256", 1, 0},
      {DTLS_client_method(), "NO-SUCH-SUITE", 0, 0},
  };
  for (const Case& c : cases) {
    SSL_CTX* ctx = SSL_CTX_new(c.method);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vesk_ssl_set_cipher_list(ctx, c.list, c.method == TLS_client_method()), c.result)
        << c.list;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.min_version) << c.list;
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }
}

TEST(SslClientUnit, ErrorMappingAndSmallCases) {
  EXPECT_EQ(vesk_ssl_error_to_err(0), ERR_OK);
  EXPECT_EQ(vesk_ssl_error_to_err(-3), ERR_DTLS_TIMEOUT_SERVER_FINISHED);
  EXPECT_EQ(vesk_ssl_error_to_err(-4), ERR_DTLS_SSL_ERROR);
  EXPECT_EQ(vesk_ssl_error_to_err(-6), ERR_USER_INTERRUPTED);
  EXPECT_EQ(vesk_ssl_error_to_err(-8), ERR_DTLS_RESET);
  EXPECT_EQ(vesk_ssl_error_to_err(-10), ERR_NETWORK_UNREACHABLE);
  EXPECT_EQ(vesk_ssl_error_to_err(-11), ERR_TUNNEL_HANDSHAKE_WAIT_FAILED);
  EXPECT_EQ(vesk_ssl_error_to_err(-12), ERR_SSL);

  VeskSSLClientOpenSSL client;
  EXPECT_STREQ(client.name(), "VeskSSL Client OpenSSL (base)");
  EXPECT_EQ(client.write("x", 0, nullptr, nullptr), 0);
  // Layer 2: TLS without the TCP flag (no ALPN, no group list).
  EXPECT_EQ(client.initClient(2), 0);
  EXPECT_EQ(client.isTcp(), 0);
  sockaddr_in remote = vesk::test::loopback(9);
  EXPECT_EQ(client.setupSocket(2, reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 0, nullptr),
            12);
  EXPECT_EQ(client.getSocket(), -1);
  client.closeClient();

  // The PoP's reset marker: an alert whose record sequence number is 0xFF0A.
  unsigned char alert[15] = {21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0xff, 0x0a, 0, 2, 2, 40};
  EXPECT_TRUE(isDtlsResetPacket(alert, sizeof(alert)));
  alert[10] = 0x0b;
  EXPECT_FALSE(isDtlsResetPacket(alert, sizeof(alert)));
  alert[10] = 0x0a;
  alert[0] = 23;
  EXPECT_FALSE(isDtlsResetPacket(alert, sizeof(alert)));
  EXPECT_FALSE(isDtlsResetPacket(alert, 12));
  EXPECT_EQ(std::strlen(vesk::tunnel_config::kPinnedRootDigests[0]), 44u);
}
