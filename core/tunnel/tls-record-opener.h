// Reads the PoP's side of a TLS 1.3 stream once the handshake is done, in OpenSSL's place: the
// socket's bytes go into a buffer of its own, and each record is opened in place with a cipher
// context prepared once per key, its plaintext handed out from there. OpenSSL keeps the
// handshake and everything the client sends.
//
// TLS 1.3 numbers a direction's records implicitly, so from the moment the opener reads, OpenSSL
// reads nothing more of the session: the opener takes over the whole read side, and with it what
// the PoP may send after the handshake besides data: session tickets (passed over), a key update
// (the read keys move on, and one the PoP asks for is answered through OpenSSL's write side), a
// closing alert. It takes over where OpenSSL stops with nothing buffered, numbering on from the
// records OpenSSL opened under the same keys; any version, suite or state it does not know
// leaves the session to OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vesk-unique.h"

class TlsRecordOpener {
 public:
  enum class Result {
    kData,       // a record's data is at data(), data_length() bytes
    kNeedBytes,  // no whole record is buffered: more bytes go to space()
    kClosed,     // the PoP closed the session with its closing alert
    kFailed,     // a record that is not authentic, malformed, or not allowed here: why()
  };

  // The largest record on the wire (its header and 2^14 + 256 bytes).
  static constexpr size_t kMaxRecord = 5 + 16384 + 256;

  TlsRecordOpener() = default;
  TlsRecordOpener(const TlsRecordOpener&) = delete;
  TlsRecordOpener& operator=(const TlsRecordOpener&) = delete;
  ~TlsRecordOpener() { disarm(); }

  // Before the handshake: watches the session for the PoP's traffic secret and counts the
  // records OpenSSL opens under it.
  void watch(SSL* ssl);
  // The watch ends: the session stays OpenSSL's (arm does this itself when it takes over).
  void unwatch(SSL* ssl);
  // Takes over the read side, after an OpenSSL read that left nothing buffered. False, and the
  // session stays OpenSSL's, for any version or suite it does not open, before the secret is
  // known, after a key update OpenSSL read, or when the buffer or a key cannot be made.
  bool arm(SSL* ssl);
  // The same from a traffic secret of a suite's digest and AEAD, reading from record
  // `sequence` on; `ssl` answers key updates and may be null (they are then not answered).
  bool arm_secret(const EVP_MD* digest, const EVP_CIPHER* aead, const uint8_t* secret,
                  size_t secret_length, uint64_t sequence, SSL* ssl);
  void disarm();
  bool armed() const { return armed_; }

  // Where the next bytes of the stream go, at least one record's room, and how many arrived.
  uint8_t* space(size_t* room);
  void commit(size_t length);
  // True while a whole record is buffered.
  bool record_buffered() const;

  // The next record with data; the records before it that carry none are handled on the way.
  // The data stays where it is until the next call to space() or next().
  Result next();
  const uint8_t* data() const { return data_; }
  size_t data_length() const { return data_length_; }
  // What the last failure was, for the log.
  const char* why() const { return why_; }
  // HKDF-Expand-Label of TLS 1.3 with an empty context: a traffic secret's key ("key"), IV
  // ("iv") or next secret ("traffic upd").
  static bool expand_label(const EVP_MD* digest, const uint8_t* secret, size_t secret_length,
                           const char* label, uint8_t* out, size_t length);
  uint64_t key_updates() const { return key_updates_; }
  // Before each write: the PoP asked for a key update, and OpenSSL's write side answers it
  // before its next record.
  void answer_key_update_if_owed() {
    if (answer_owed_) answer_key_update();
  }

 private:
  bool set_secret(const uint8_t* secret, size_t length);
  // A record of another content type than data: none while the stream goes on, else how it
  // ended.
  std::optional<Result> control(uint8_t type, const uint8_t* content, size_t length);
  const char* handshake(const uint8_t* bytes, size_t length);
  const char* finish_message(const uint8_t** at, size_t* left);
  const char* begin_message(const uint8_t* at, size_t left, size_t whole);
  const char* handle(const uint8_t* message, size_t length, bool ends_record);
  void answer_key_update();
  Result end(Result result, const char* why);
  static void keylog(const SSL* ssl, const char* line);
  static void message(int write_p, int version, int content_type, const void* buf, size_t len,
                      SSL* ssl, void* arg);

  // Before arming: what the watch saw.
  uint8_t captured_[EVP_MAX_MD_SIZE]{};
  size_t captured_length_ = 0;
  uint64_t opened_by_ssl_ = 0;  // records OpenSSL opened under the captured secret
  bool ssl_updated_keys_ = false;

  SSL* ssl_ = nullptr;
  const EVP_MD* digest_ = nullptr;
  vesk::fn_unique_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cipher_;
  uint8_t secret_[EVP_MAX_MD_SIZE]{};
  size_t secret_length_ = 0;
  uint8_t iv_[12]{};
  uint64_t sequence_ = 0;
  bool armed_ = false;

  // [start_, end_) of buffer_ are bytes of the stream not yet opened.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  const uint8_t* data_ = nullptr;
  size_t data_length_ = 0;
  // A handshake message that spans records.
  std::unique_ptr<uint8_t[]> message_;
  size_t message_length_ = 0;
  const char* why_ = "";
  // kFailed or kClosed once the stream ended; kData while it goes on.
  Result ended_ = Result::kData;
  bool answer_owed_ = false;
  uint64_t key_updates_ = 0;
};
