// The client's own reading of the PoP's TLS 1.3 records once the handshake is done: against an
// OpenSSL server whose bytes the test carries to the client itself (whole, cut anywhere, changed),
// and against records the test seals for what a server of OpenSSL never sends.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "tls-record-opener.h"
#include "tunnel_test_util.h"
#include "vesk-unique.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = TlsRecordOpener::Result;

Bytes drain(BIO* bio) {
  Bytes bytes(size_t(BIO_pending(bio)));
  if (!bytes.empty()) BIO_read(bio, bytes.data(), int(bytes.size()));
  return bytes;
}

void put(BIO* bio, const Bytes& bytes) {
  if (!bytes.empty()) BIO_write(bio, bytes.data(), int(bytes.size()));
}

// A TLS client and server of OpenSSL joined by memory: nothing moves between them unless the
// test moves it. The client is set up as the product's (reading ahead), and its opener watches
// it from the first byte.
class Sessions {
 public:
  Sessions(const vesk::tunnel_test::TestChain& chain, const char* suite, int max_version) {
    server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    ok_ = server_ctx_ && client_ctx_ &&
          SSL_CTX_use_certificate_file(server_ctx_.get(), chain.leaf.c_str(), SSL_FILETYPE_PEM) ==
              1 &&
          SSL_CTX_use_PrivateKey_file(server_ctx_.get(), chain.leaf_key.c_str(),
                                      SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_set_max_proto_version(server_ctx_.get(), max_version) == 1 &&
          SSL_CTX_set_ciphersuites(server_ctx_.get(), suite) == 1;
    if (!ok_) return;
    SSL_CTX_set_msg_callback(server_ctx_.get(), count_key_updates);
    SSL_CTX_set_read_ahead(client_ctx_.get(), 1);
    SSL_CTX_set_default_read_buffer_len(client_ctx_.get(), size_t{64} * 1024);
    server_.reset(SSL_new(server_ctx_.get()));
    client_.reset(SSL_new(client_ctx_.get()));
    ok_ = server_ && client_;
    if (!ok_) return;
    SSL_set_msg_callback_arg(server_.get(), this);
    to_server_ = BIO_new(BIO_s_mem());
    from_server_ = BIO_new(BIO_s_mem());
    to_client_ = BIO_new(BIO_s_mem());
    from_client_ = BIO_new(BIO_s_mem());
    SSL_set_bio(server_.get(), to_server_, from_server_);
    SSL_set_bio(client_.get(), to_client_, from_client_);
    SSL_set_accept_state(server_.get());
    SSL_set_connect_state(client_.get());
    opener.watch(client_.get());
  }

  bool ok() const { return ok_; }
  SSL* client() { return client_.get(); }
  SSL* server() { return server_.get(); }

  // Both sides' handshakes; the server's tickets, written once it read the client's Finished,
  // are left for the test to carry.
  bool handshake() {
    for (int i = 0; i < 10; i++) {
      const int client = SSL_do_handshake(client_.get());
      put(to_server_, drain(from_client_));
      const int server = SSL_do_handshake(server_.get());
      if (client == 1 && server == 1) return true;
      put(to_client_, drain(from_server_));
    }
    return false;
  }

  // What the server sent since the last call: records for the client.
  Bytes from_server() { return drain(from_server_); }
  void to_client(const Bytes& bytes) { put(to_client_, bytes); }
  void to_server(const Bytes& bytes) { put(to_server_, bytes); }
  Bytes from_client() { return drain(from_client_); }

  Bytes seal(const std::string& text) {
    EXPECT_EQ(SSL_write(server_.get(), text.data(), int(text.size())), int(text.size()));
    return from_server();
  }
  // What the client's OpenSSL reads of what it was handed, one read.
  std::string ssl_read() {
    char buffer[20000];
    const int n = SSL_read(client_.get(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }
  std::string server_read() {
    char buffer[20000];
    const int n = SSL_read(server_.get(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }
  // Key updates the server received from the client.
  int key_updates_received() const { return key_updates_received_; }

  TlsRecordOpener opener;

 private:
  static void count_key_updates(int write_p, int, int content_type, const void* buf, size_t len,
                                SSL*, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const uint8_t*>(buf)[0] == 24) {
      static_cast<Sessions*>(arg)->key_updates_received_++;
    }
  }

  vesk::ssl_ctx_ptr server_ctx_;
  vesk::ssl_ctx_ptr client_ctx_;
  vesk::ssl_ptr server_;
  vesk::ssl_ptr client_;
  BIO* to_server_ = nullptr;
  BIO* from_server_ = nullptr;
  BIO* to_client_ = nullptr;
  BIO* from_client_ = nullptr;
  int key_updates_received_ = 0;
  bool ok_ = false;
};

// Hands the opener the bytes in pieces of `piece` (0: all at once) and collects the data of
// the records it opens; `last` is how the reading ended.
std::vector<std::string> feed(TlsRecordOpener& opener, const Bytes& bytes, size_t piece,
                              Result* last) {
  std::vector<std::string> got;
  size_t at = 0;
  for (;;) {
    const Result result = opener.next();
    if (result == Result::kData) {
      got.emplace_back(reinterpret_cast<const char*>(opener.data()), opener.data_length());
      continue;
    }
    *last = result;
    if (result != Result::kNeedBytes || at == bytes.size()) return got;
    size_t room = 0;
    uint8_t* space = opener.space(&room);
    const size_t take = std::min({room, bytes.size() - at, piece == 0 ? bytes.size() : piece});
    std::memcpy(space, bytes.data() + at, take);
    opener.commit(take);
    at += take;
  }
}

class TlsRecordOpenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(chain_.make()); }
  static void TearDownTestSuite() { chain_.drop(); }

  std::unique_ptr<Sessions> connect(const char* suite = "TLS_AES_256_GCM_SHA384",
                                    int max_version = TLS1_3_VERSION) {
    auto sessions = std::make_unique<Sessions>(*chain_, suite, max_version);
    EXPECT_TRUE(sessions->ok());
    EXPECT_TRUE(sessions->handshake());
    return sessions;
  }

  static vesk::tunnel_test::SuiteChain chain_;
};

vesk::tunnel_test::SuiteChain TlsRecordOpenerTest::chain_;

// Records of every size arrive whole and in order whichever suite the server chose and however
// the stream is cut on the way; the server's tickets after the handshake are passed over, and
// its closing alert ends the stream.
TEST_F(TlsRecordOpenerTest, RecordsOfEverySuiteArriveWholeAndInOrder) {
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    for (const size_t piece : {size_t(0), size_t(1), size_t(7), size_t(1500), size_t(70000)}) {
      SCOPED_TRACE(std::string(suite) + ", pieces of " + std::to_string(piece));
      auto s = connect(suite);
      ASSERT_TRUE(s->opener.arm(s->client()));
      Bytes stream = s->from_server();  // the tickets
      ASSERT_FALSE(stream.empty());
      std::vector<std::string> sent;
      for (int i = 0; i < 30; i++) {
        std::string text = "record " + std::to_string(i) + " ";
        text.resize(size_t(1 + i * 997 % 16384), char('a' + i % 26));
        sent.push_back(text);
        const Bytes record = s->seal(text);
        stream.insert(stream.end(), record.begin(), record.end());
      }
      SSL_shutdown(s->server());
      const Bytes close = s->from_server();
      stream.insert(stream.end(), close.begin(), close.end());
      Result last = Result::kData;
      EXPECT_EQ(feed(s->opener, stream, piece, &last), sent);
      EXPECT_EQ(last, Result::kClosed);
    }
  }
}

// The opener takes over only where OpenSSL holds nothing of the stream, and numbers on from the
// records OpenSSL opened under the same keys: the tickets and the data it read.
TEST_F(TlsRecordOpenerTest, TakesOverWhereOpenSslStopped) {
  auto s = connect();
  Bytes stream = s->from_server();
  for (const char* text : {"first", "second"}) {
    const Bytes record = s->seal(text);
    stream.insert(stream.end(), record.begin(), record.end());
  }
  s->to_client(stream);
  EXPECT_EQ(s->ssl_read(), "first");
  EXPECT_FALSE(s->opener.arm(s->client())) << "OpenSSL still holds the second record";
  EXPECT_EQ(s->ssl_read(), "second");
  ASSERT_TRUE(s->opener.arm(s->client()));
  Result last = Result::kData;
  EXPECT_EQ(feed(s->opener, s->seal("third"), 0, &last), std::vector<std::string>{"third"});
  EXPECT_EQ(last, Result::kNeedBytes);
}

// A key update of the server moves the read keys on; one it asks for is answered through the
// client's OpenSSL before its next record, which the server then reads.
TEST_F(TlsRecordOpenerTest, KeyUpdatesOfTheServerAreFollowedAndAnswered) {
  auto s = connect();
  ASSERT_TRUE(s->opener.arm(s->client()));
  Bytes stream = s->from_server();
  ASSERT_EQ(SSL_key_update(s->server(), SSL_KEY_UPDATE_REQUESTED), 1);
  Bytes record = s->seal("after the first update");
  stream.insert(stream.end(), record.begin(), record.end());
  ASSERT_EQ(SSL_key_update(s->server(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  record = s->seal("after the second");
  stream.insert(stream.end(), record.begin(), record.end());
  Result last = Result::kData;
  EXPECT_EQ(feed(s->opener, stream, 0, &last),
            (std::vector<std::string>{"after the first update", "after the second"}));
  EXPECT_EQ(s->opener.key_updates(), 2u);
  // The answer goes out with the client's next write; the server reads on.
  for (const char* text : {"reply", "and more"}) {
    s->opener.answer_key_update_if_owed();
    ASSERT_EQ(SSL_write(s->client(), text, int(std::strlen(text))), int(std::strlen(text)));
    s->to_server(s->from_client());
    EXPECT_EQ(s->server_read(), text);
  }
  EXPECT_EQ(s->key_updates_received(), 1);
  EXPECT_EQ(feed(s->opener, s->seal("and the server's too"), 0, &last),
            std::vector<std::string>{"and the server's too"});
}

// Sessions the opener leaves to OpenSSL: TLS 1.2, and one whose keys OpenSSL already moved on.
TEST_F(TlsRecordOpenerTest, LeavesToOpenSslWhatItCannotNumber) {
  {
    auto s = connect("TLS_AES_256_GCM_SHA384", TLS1_2_VERSION);
    s->to_client(s->seal("over TLS 1.2"));
    EXPECT_EQ(s->ssl_read(), "over TLS 1.2");
    EXPECT_FALSE(s->opener.arm(s->client()));
  }
  {
    auto s = connect();
    s->to_client(s->from_server());
    ASSERT_EQ(SSL_key_update(s->server(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    s->to_client(s->seal("under new keys"));
    EXPECT_EQ(s->ssl_read(), "under new keys");
    EXPECT_FALSE(s->opener.arm(s->client()));
  }
}

// A changed byte anywhere in a record fails it, and the stream stays failed.
TEST_F(TlsRecordOpenerTest, AChangedRecordEndsTheStream) {
  auto s = connect();
  ASSERT_TRUE(s->opener.arm(s->client()));
  Bytes stream = s->from_server();
  const size_t at = stream.size();
  Bytes record = s->seal("a record changed on the way");
  stream.insert(stream.end(), record.begin(), record.end());
  record = s->seal("a genuine one after it");
  stream.insert(stream.end(), record.begin(), record.end());
  stream[at + 5 + 3] ^= 0x01;
  Result last = Result::kData;
  EXPECT_TRUE(feed(s->opener, stream, 0, &last).empty());
  EXPECT_EQ(last, Result::kFailed);
  EXPECT_STREQ(s->opener.why(), "a record that is not authentic");
  EXPECT_EQ(s->opener.next(), Result::kFailed);
}

// Records a server of OpenSSL does not send, sealed here under a known secret.
class Sealer {
 public:
  explicit Sealer(const uint8_t* secret) {
    TlsRecordOpener::expand_label(EVP_sha256(), secret, 32, "key", key_, sizeof(key_));
    TlsRecordOpener::expand_label(EVP_sha256(), secret, 32, "iv", iv_, sizeof(iv_));
  }
  // One record: the content, its type and `padding` zeros; `length` overrides the header's.
  Bytes seal(const Bytes& content, uint8_t type, size_t padding = 0, uint8_t outer = 23,
             int length = -1) {
    Bytes inner = content;
    inner.push_back(type);
    inner.insert(inner.end(), padding, 0);
    const size_t sealed = inner.size() + 16;
    Bytes record = {outer, 3, 3, uint8_t(sealed >> 8), uint8_t(sealed)};
    if (length >= 0) {
      record[3] = uint8_t(length >> 8);
      record[4] = uint8_t(length);
    }
    uint8_t nonce[12];
    std::memcpy(nonce, iv_, sizeof(nonce));
    for (int i = 0; i < 8; i++) nonce[11 - i] ^= uint8_t(sequence_ >> (8 * i));
    sequence_++;
    vesk::fn_unique_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> c(EVP_CIPHER_CTX_new());
    Bytes body(inner.size() + 16);
    int n = 0;
    EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key_, nonce);
    EVP_EncryptUpdate(c.get(), nullptr, &n, record.data(), 5);
    EVP_EncryptUpdate(c.get(), body.data(), &n, inner.data(), int(inner.size()));
    EVP_EncryptFinal_ex(c.get(), body.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, body.data() + inner.size());
    record.insert(record.end(), body.begin(), body.end());
    return record;
  }

 private:
  uint8_t key_[16]{};
  uint8_t iv_[12]{};
  uint64_t sequence_ = 0;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes handshake_message(uint8_t type, size_t length) {
  Bytes m = {type, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  m.insert(m.end(), length, 0x5a);
  return m;
}

TEST(TlsRecordOpenerUnit, RecordsBesideTheData) {
  const uint8_t secret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const Bytes ticket = handshake_message(4, 3000);
  const Bytes update = {24, 0, 0, 1, 0};
  Bytes update_and_more = update;
  update_and_more.push_back(4);
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, uint8_t>> records;  // content and inner type, in order
    Result ends;
    const char* why;
  } cases[] = {
      {"a ticket over three records, its header cut too",
       {{Bytes(ticket.begin(), ticket.begin() + 2), 22},
        {Bytes(ticket.begin() + 2, ticket.begin() + 1000), 22},
        {Bytes(ticket.begin() + 1000, ticket.end()), 22}},
       Result::kNeedBytes,
       ""},
      {"an empty data record and a user's cancel",
       {{{}, 23}, {{1, 90}, 21}},
       Result::kNeedBytes,
       ""},
      {"padding alone", {{{}, 0}}, Result::kFailed, "a record with no content type"},
      {"an unknown content type",
       {{text("x"), 24}},
       Result::kFailed,
       "a record of an unknown content type"},
      {"a fatal alert", {{{2, 40}, 21}}, Result::kFailed, "an alert from the PoP"},
      {"an alert of three bytes", {{{2, 40, 0}, 21}}, Result::kFailed, "a malformed alert"},
      {"more data than a record takes",
       {{Bytes(16385, 'x'), 23}},
       Result::kFailed,
       "a record longer than TLS allows"},
      {"a key update that does not end its record",
       {{update_and_more, 22}},
       Result::kFailed,
       "an unexpected handshake message"},
      {"a certificate request",
       {{handshake_message(13, 10), 22}},
       Result::kFailed,
       "an unexpected handshake message"},
      {"an empty handshake record", {{{}, 22}}, Result::kFailed, "an empty handshake record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsRecordOpener opener;
    ASSERT_TRUE(opener.arm_secret(EVP_sha256(), EVP_aes_128_gcm(), secret, 32, 0, nullptr));
    Sealer sealer(secret);
    Bytes stream;
    for (const auto& [content, type] : c.records) {
      const Bytes record = sealer.seal(content, type, type == 0 ? 3 : 0);
      stream.insert(stream.end(), record.begin(), record.end());
    }
    // Behind them, a data record: it opens whenever the records before it were let through.
    const Bytes after = sealer.seal(text("after"), 23, 40);
    stream.insert(stream.end(), after.begin(), after.end());
    Result last = Result::kData;
    const std::vector<std::string> got = feed(opener, stream, 0, &last);
    EXPECT_EQ(last, c.ends);
    EXPECT_STREQ(opener.why(), c.why);
    EXPECT_EQ(got, c.ends == Result::kNeedBytes ? std::vector<std::string>{"after"}
                                                : std::vector<std::string>{});
  }
}

TEST(TlsRecordOpenerUnit, HeadersThatAreNoRecordOfTheSession) {
  const uint8_t secret[32] = {9};
  const struct {
    const char* name;
    uint8_t outer;
    int length;
    const char* why;
  } cases[] = {
      {"a handshake record", 22, -1, "a record of another type after the handshake"},
      {"a plaintext alert", 21, -1, "a record of another type after the handshake"},
      {"longer than TLS allows", 23, 16384 + 257, "a record longer than TLS allows"},
      {"too short for its tag", 23, 16, "a record too short to be sealed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsRecordOpener opener;
    ASSERT_TRUE(opener.arm_secret(EVP_sha256(), EVP_aes_128_gcm(), secret, 32, 0, nullptr));
    Sealer sealer(secret);
    Result last = Result::kData;
    EXPECT_TRUE(feed(opener, sealer.seal(text("x"), 23, 0, c.outer, c.length), 0, &last).empty());
    EXPECT_EQ(last, Result::kFailed);
    EXPECT_STREQ(opener.why(), c.why);
  }
  // Another version: the same header with 3,1.
  TlsRecordOpener opener;
  ASSERT_TRUE(opener.arm_secret(EVP_sha256(), EVP_aes_128_gcm(), secret, 32, 0, nullptr));
  Sealer sealer(secret);
  Bytes record = sealer.seal(text("x"), 23);
  record[2] = 1;
  Result last = Result::kData;
  EXPECT_TRUE(feed(opener, record, 0, &last).empty());
  EXPECT_STREQ(opener.why(), "a record of another version");
}

}  // namespace
