// The client's own opening of the PoP's DTLS records, against an OpenSSL DTLS server in this
// process whose records the test sends itself: as they come, replayed, reordered, joined in one
// datagram, cut short or changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VeskSSLClientOpenSSL.h"
#include "dtls-record-opener.h"
#include "test_support.h"
#include "tunnel_test_util.h"
#include "vesk-unique.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// An OpenSSL DTLS 1.2 server on a loopback port, serving the test chain with the given suites.
// After the handshake its records go to memory, so that the test decides how each is sent.
class DtlsPeer {
 public:
  DtlsPeer(const vesk::tunnel_test::TestChain& chain, const std::string& dir,
           const std::string& suites) {
    const std::string served = dir + "/served.pem";
    vesk::test::write_file(served,
                           vesk::test::read_file(chain.leaf) + vesk::test::read_file(chain.chain));
    ctx_.reset(SSL_CTX_new(DTLS_server_method()));
    if (ctx_) SSL_CTX_set_info_callback(ctx_.get(), count_handshakes);
    ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_.get(), served.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_.get(), chain.leaf_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_set_cipher_list(ctx_.get(), suites.c_str()) == 1;
    fd_.reset(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in at = vesk::test::loopback(0);
    socklen_t length = sizeof(at);
    ok_ = ok_ && fd_.get() >= 0 && bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), length) == 0 &&
          getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address_), &length) == 0;
  }

  ~DtlsPeer() {
    if (acceptor_.joinable()) acceptor_.join();
  }
  DtlsPeer(const DtlsPeer&) = delete;
  DtlsPeer& operator=(const DtlsPeer&) = delete;

  bool ok() const { return ok_; }
  const sockaddr_in& address() const { return address_; }

  // The server's half of the handshake, on a thread of its own until it completes or fails.
  void accept_async() {
    acceptor_ = std::thread([this] { accepted_ = accept(); });
  }
  bool accepted() {
    if (acceptor_.joinable()) acceptor_.join();
    return accepted_;
  }

  // One application record with the text, as the server's session sealed it.
  Bytes seal(const std::string& text) {
    EXPECT_EQ(SSL_write(ssl_.get(), text.data(), int(text.size())), int(text.size()))
        << ERR_error_string(ERR_get_error(), nullptr);
    return drain();
  }
  // The server's close_notify alert.
  Bytes close_notify() {
    SSL_shutdown(ssl_.get());
    return drain();
  }
  void send(const Bytes& datagram) {
    ASSERT_EQ(::send(fd_.get(), datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
  }
  // Asks the client for a new handshake; step() moves it on, true once the server's side of it
  // is done.
  void renegotiate() {
    ASSERT_EQ(SSL_renegotiate(ssl_.get()), 1);
    step();
  }
  bool step() {
    if (SSL_in_init(ssl_.get()) == 1) {
      SSL_do_handshake(ssl_.get());
    } else {
      char byte = 0;
      SSL_read(ssl_.get(), &byte, 1);  // takes the client's hello, which starts the handshake
    }
    const Bytes flight = drain();
    if (!flight.empty()) send(flight);
    return finished_ >= 2 && SSL_in_init(ssl_.get()) == 0;
  }

 private:
  bool accept() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    char byte = 0;
    if (recvfrom(fd_.get(), &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&peer), &length) < 0 ||
        connect(fd_.get(), reinterpret_cast<sockaddr*>(&peer), length) != 0) {
      return false;
    }
    ssl_.reset(SSL_new(ctx_.get()));
    if (ssl_) SSL_set_app_data(ssl_.get(), this);
    BIO* bio = BIO_new_dgram(fd_.get(), BIO_NOCLOSE);
    if (!ssl_ || bio == nullptr) return false;
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
    SSL_set_bio(ssl_.get(), bio, bio);
    while (Clock::now() < deadline) {
      const int rc = SSL_accept(ssl_.get());
      if (rc == 1) {
        // From here on the server's records are the test's to send, and its reads never wait.
        SSL_set0_wbio(ssl_.get(), BIO_new(BIO_s_mem()));
        return fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK) == 0;
      }
      if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) return false;
      timeval left{};
      DTLSv1_get_timeout(ssl_.get(), &left);
      poll(&p, 1, int(left.tv_sec * 1000 + left.tv_usec / 1000) + 1);
      DTLSv1_handle_timeout(ssl_.get());
    }
    return false;
  }

  // Counts the server's Finished messages: one per handshake that got that far.
  static void count_handshakes(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_ACCEPT_LOOP) != 0 && SSL_get_state(ssl) == TLS_ST_SW_FINISHED) {
      static_cast<DtlsPeer*>(SSL_get_app_data(ssl))->finished_++;
    }
  }

  Bytes drain() {
    BIO* out = SSL_get_wbio(ssl_.get());
    Bytes bytes(size_t(BIO_pending(out)));
    if (!bytes.empty()) BIO_read(out, bytes.data(), int(bytes.size()));
    return bytes;
  }

  vesk::ssl_ctx_ptr ctx_;
  vesk::ssl_ptr ssl_;
  vesk::UniqueFd fd_;
  sockaddr_in address_{};
  std::thread acceptor_;
  bool accepted_ = false;
  bool ok_ = false;
  int finished_ = 0;
};

class DtlsRecordOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vesk::tunnel_test::make_test_chain(dir_.path(), &chain_)); }

  // The client's handshake with a fresh peer serving `suites`.
  void connect(const std::string& suites) {
    peer_ = std::make_unique<DtlsPeer>(chain_, dir_.path(), suites);
    ASSERT_TRUE(peer_->ok());
    sockaddr_in remote = peer_->address();
    ASSERT_EQ(client_.initClient(0), 0);
    ASSERT_EQ(
        client_.setupSocket(0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 0, &record_),
        0);
    peer_->accept_async();
    ASSERT_EQ(client_.handshake(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 5, nullptr),
              0);
    ASSERT_TRUE(peer_->accepted());
  }

  // What the client reads up to and with the record `last`, each record's text; `error` is the
  // read error that ended it early (0: `last` came).
  std::vector<std::string> read_until(const std::string& last, int* error) {
    std::vector<std::string> got;
    *error = 0;
    char buffer[20000];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      client_.waitReadable(100);
      int err = 0;
      const int n = client_.read(buffer, sizeof(buffer), nullptr, &err);
      if (n > 0) {
        got.emplace_back(buffer, size_t(n));
        if (got.back() == last) return got;
      } else if (err != SSL_READ_ERR_WANT_READ) {
        *error = err;
        return got;
      }
    }
    *error = -1;
    return got;
  }

  vesk::test::TempDir dir_;
  vesk::tunnel_test::TestChain chain_;
  std::unique_ptr<DtlsPeer> peer_;
  VeskSSLClientOpenSSL client_;
  tunnel_socket_record record_;
};

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Every record arrives whole and in order, opened by the client itself, whichever of its two
// suites the PoP chose; the PoP's close_notify still ends the session.
TEST_F(DtlsRecordOpenerTest, RecordsOfEitherSuiteArriveWholeAndInOrder) {
  for (const char* suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}) {
    SCOPED_TRACE(suite);
    connect(suite);
    EXPECT_TRUE(client_.opensRecords());
    std::vector<std::string> sent;
    for (int i = 0; i < 40; i++) {
      std::string text = "record " + std::to_string(i) + " ";
      text.resize(size_t(1 + i * 37 % 1400), char('a' + i % 26));
      sent.push_back(text);
      peer_->send(peer_->seal(text));
    }
    int error = 0;
    EXPECT_EQ(read_until(sent.back(), &error), sent);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(client_.openerCounts().opened, sent.size());
    peer_->send(peer_->close_notify());
    EXPECT_TRUE(read_until("", &error).empty());
    EXPECT_EQ(error, SSL_READ_ERR_ZERO_RETURN);
    client_.closeClient();
  }
}

// What the network may do to the PoP's records: reorder them within the window (kept), repeat
// them, also behind another record in one datagram, or deliver them too late (dropped), change
// them or cut them short (dropped, and the genuine record after it still opens). Two records
// in one datagram both open; bytes behind a record that form none are left to OpenSSL.
TEST_F(DtlsRecordOpenerTest, ReplayedChangedAndCutRecordsAreDropped) {
  connect("ECDHE-RSA-AES128-GCM-SHA256");
  ASSERT_TRUE(client_.opensRecords());
  std::vector<Bytes> r;
  r.reserve(90);
  for (int i = 0; i < 90; i++) r.push_back(peer_->seal("r" + std::to_string(i)));
  Bytes changed = r[2];
  changed[changed.size() - 20] ^= 0x40;
  const Bytes cut(r[6].begin(), r[6].end() - 10);
  const Bytes junk = {0x17, 0xfe};

  peer_->send(changed);  // before any record opened: OpenSSL is asked too, and refuses it
  peer_->send(Bytes{});  // an empty datagram carries nothing and holds nothing up
  peer_->send(r[1]);
  peer_->send(r[0]);
  peer_->send(r[1]);
  peer_->send(changed);
  peer_->send(r[2]);
  peer_->send(joined({r[3], r[4]}));
  peer_->send(joined({r[5], junk}));
  peer_->send(cut);
  peer_->send(r[6]);
  peer_->send(joined({r[7], r[1]}));
  peer_->send(r[89]);
  peer_->send(r[10]);  // 79 behind the newest: older than the window
  peer_->send(r[30]);  // 59 behind: still in it
  peer_->send(r[8]);   // 81 behind: dropped
  peer_->send(r[88]);
  int error = 0;
  const std::vector<std::string> want = {"r1", "r0", "r2",  "r3",  "r4", "r5",
                                         "r6", "r7", "r89", "r30", "r88"};
  EXPECT_EQ(read_until("r88", &error), want);
  EXPECT_EQ(error, 0);
  const dtls_opener_counts counts = client_.openerCounts();
  EXPECT_EQ(counts.opened, want.size());
  EXPECT_EQ(counts.replayed, 4u);       // r1 twice, r10, r8
  EXPECT_EQ(counts.not_authentic, 2u);  // the changed r2, twice
  EXPECT_EQ(counts.malformed, 1u);      // the cut r6
  EXPECT_TRUE(client_.opensRecords());
}

// A renegotiation the PoP asks for: the new handshake runs through OpenSSL beside the opener,
// the new epoch's records are OpenSSL's, and a record of the old keys that comes after it is
// late and dropped.
TEST_F(DtlsRecordOpenerTest, AfterARenegotiationTheOldKeysOpenNothing) {
  connect("ECDHE-RSA-AES128-GCM-SHA256");
  int error = 0;
  peer_->send(peer_->seal("before"));
  EXPECT_EQ(read_until("before", &error), std::vector<std::string>{"before"});
  const Bytes late = peer_->seal("late");
  peer_->renegotiate();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  bool done = false;
  char buffer[2048];
  while (!done && Clock::now() < deadline) {
    client_.waitReadable(20);
    int err = 0;
    EXPECT_LT(client_.read(buffer, sizeof(buffer), nullptr, &err), 0);
    ASSERT_EQ(err, SSL_READ_ERR_WANT_READ);
    done = peer_->step();
  }
  ASSERT_TRUE(done);
  // The client's side ends with the server's last flight: the first record of the new keys
  // reads once it is done.
  peer_->send(peer_->seal("after"));
  EXPECT_EQ(read_until("after", &error), std::vector<std::string>{"after"});
  peer_->send(late);
  peer_->send(peer_->seal("last"));
  EXPECT_EQ(read_until("last", &error), std::vector<std::string>{"last"});
  EXPECT_EQ(error, 0);
  const dtls_opener_counts counts = client_.openerCounts();
  EXPECT_EQ(counts.opened, 1u);
  EXPECT_EQ(counts.replayed, 1u);  // the late record of the old keys
  EXPECT_TRUE(client_.opensRecords());
}

// The opener alone, on bytes no session made: headers of every kind, lengths at and past each
// bound (the window's edges are in the test with a session above).
TEST(DtlsRecordOpenerUnit, HeadersAndLengths) {
  const uint8_t key[16] = {1, 2, 3};
  const uint8_t salt[4] = {9, 8, 7, 6};
  DtlsRecordOpener opener;
  uint8_t out[64];
  size_t record = 0;
  size_t plain = 0;
  auto header = [](uint8_t type, uint16_t epoch, uint64_t sequence, size_t body) {
    Bytes h = {type, 0xfe, 0xfd, uint8_t(epoch >> 8), uint8_t(epoch)};
    for (int i = 5; i >= 0; i--) h.push_back(uint8_t(sequence >> (8 * i)));
    h.push_back(uint8_t(body >> 8));
    h.push_back(uint8_t(body));
    h.resize(13 + std::min<size_t>(body, 100));
    return h;
  };
  // Not armed: nothing is ours.
  Bytes any = header(23, 1, 1, 40);
  EXPECT_EQ(opener.open(any.data(), any.size(), out, sizeof(out), &record, &plain),
            DtlsRecordOpener::Result::kNotOurs);
  ASSERT_TRUE(opener.arm_keys(EVP_aes_128_gcm(), key, salt));
  struct Case {
    Bytes bytes;
    DtlsRecordOpener::Result result;
    size_t record;
  };
  const Case cases[] = {
      {Bytes{23, 0xfe, 0xfd}, DtlsRecordOpener::Result::kNotOurs, 3},
      {header(22, 1, 1, 40), DtlsRecordOpener::Result::kNotOurs, 53},
      {header(21, 0, 1, 2), DtlsRecordOpener::Result::kNotOurs, 15},
      {header(23, 2, 1, 40), DtlsRecordOpener::Result::kNotOurs, 53},
      {header(23, 1, 1, 23), DtlsRecordOpener::Result::kDropped, 36},    // no room for the tag
      {header(23, 1, 1, 200), DtlsRecordOpener::Result::kDropped, 113},  // cut short
      {header(23, 1, 1, 24 + 64 + 1), DtlsRecordOpener::Result::kNotOurs, 102},  // past `out`
      {header(23, 1, 1, 24), DtlsRecordOpener::Result::kNotAuthentic, 37},
      {header(23, 1, 1, 40), DtlsRecordOpener::Result::kNotAuthentic, 53},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.bytes;
    EXPECT_EQ(opener.open(bytes.data(), bytes.size(), out, sizeof(out), &record, &plain), c.result);
    EXPECT_EQ(record, c.record);
  }
  Bytes older_version = header(23, 1, 1, 40);
  older_version[2] = 0xff;  // DTLS 1.0
  EXPECT_EQ(
      opener.open(older_version.data(), older_version.size(), out, sizeof(out), &record, &plain),
      DtlsRecordOpener::Result::kNotOurs);
  EXPECT_EQ(opener.counts().malformed, 2u);
  EXPECT_EQ(opener.counts().not_authentic, 2u);
  EXPECT_FALSE(opener.proven());
  opener.disarm();
  EXPECT_FALSE(opener.armed());
}

// What OpenSSL reads while the handshake runs: every application record taken out, all else
// left in order, a cut record or a piece too short for a header left for OpenSSL to refuse.
TEST(DtlsRecordOpenerUnit, DataRecordsAreTakenOutOfTheHandshakesDatagrams) {
  auto record = [](uint8_t type, uint8_t mark, size_t body) {
    Bytes r = {type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, mark, uint8_t(body >> 8), uint8_t(body)};
    r.resize(13 + body, mark);
    return r;
  };
  const Bytes hs = record(22, 1, 30);
  const Bytes ccs = record(20, 2, 1);
  const Bytes data = record(23, 3, 40);
  const Bytes data2 = record(23, 4, 0);
  const Bytes cut_data(data.begin(), data.end() - 5);
  const Bytes stub = {0x16, 0xfe};
  struct Case {
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {data, {}},
      {hs, hs},
      {joined({hs, data, ccs}), joined({hs, ccs})},
      {joined({data, data2, hs}), hs},
      {joined({ccs, cut_data}), ccs},
      {joined({hs, stub}), joined({hs, stub})},
      {joined({data, stub}), stub},
      {stub, stub},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.in;
    bytes.resize(DtlsRecordOpener::strip_application_records(bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, c.out);
  }
}

}  // namespace
