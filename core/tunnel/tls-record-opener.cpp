/*
 * Opens the incoming records of an established TLS 1.3 session outside OpenSSL, in place in a
 * buffer of its own, while sending stays with OpenSSL. watch() must come before the handshake,
 * because its callbacks pick up the server's traffic secret and count the records OpenSSL opens
 * under it; arm() then turns both into keys and a starting record number. After that the caller
 * repeats space(), a read, commit(), and next() until it asks for more bytes. Key updates and
 * tickets are dealt with inside next(), and a failure or a close is final until the opener is
 * armed again.
 */
#include "tls-record-opener.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <cstring>
#include <new>

namespace {

// Three separate number spaces follow: record content types, then handshake message types, then
// alert descriptions. 22 and 24 are therefore not alternatives of one field.
constexpr uint8_t kApplicationData = 23;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kUserCanceled = 90;
constexpr size_t kHeader = 5;
constexpr size_t kTag = 16;
constexpr size_t kMaxPlaintext = 16384;
// The 256 bytes cover the content type, padding and tag, so a record's length field may be at most
// 16640.
constexpr size_t kMaxSealed = kMaxPlaintext + 256;
// A few records' worth for one socket read, and room for a whole record behind them.
constexpr size_t kBufferBytes = size_t{64} * 1024 + TlsRecordOpener::kMaxRecord;
// The longest handshake message after the handshake: a session ticket with its extensions.
constexpr size_t kMaxMessage = size_t{1} << 18;
// The trailing space belongs to the match: it ends the label, and the search for the next field
// starts right after it.
constexpr char kServerSecretLabel[] = "SERVER_TRAFFIC_SECRET_0 ";
constexpr const char* kTooLong = "a handshake message longer than a ticket";

// The key log callback gets no argument of its own, so the opener is found through a slot in the
// SSL object. The index is reserved once per process, on first use.
int opener_ex_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Why a record's header is not one of this stream; null when it is.
const char* wrong_header(const uint8_t* record, size_t sealed) {
  // In TLS 1.3 a protected record shows type 23 and version 3.3 on the outside whatever it holds;
  // the real type is inside. The smallest record is 17 bytes, a tag and a type byte, and refusing
  // less also keeps the later subtraction of the tag from wrapping.
  if (record[0] != kApplicationData) return "a record of another type after the handshake";
  if (record[1] != 3 || record[2] != 3) return "a record of another version";
  if (sealed > kMaxSealed) return "a record longer than TLS allows";
  if (sealed < kTag + 1) return "a record too short to be sealed";
  return nullptr;
}

// Opens a whole record in place, under the nonce of its number; false when it is not authentic.
bool unseal(EVP_CIPHER_CTX* c, const uint8_t (&iv)[12], uint64_t sequence, uint8_t* record,
            size_t sealed) {
  // The record number is XORed, big-endian, into the last eight bytes of the IV. For number 258
  // (0x0102), nonce[11] is changed by 0x02 and nonce[10] by 0x01; the first four bytes stay those
  // of the IV.
  uint8_t nonce[sizeof(iv)];
  std::memcpy(nonce, iv, sizeof(nonce));
  for (int i = 0; i < 8; i++) nonce[sizeof(nonce) - 1 - i] ^= uint8_t(sequence >> (8 * i));
  uint8_t* body = record + kHeader;
  const size_t plain = sealed - kTag;
  int n = 0;
  int last = 0;
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, body + plain, kTag),
      OSSL_PARAM_construct_end()};
  // The key is already in the context, so only the nonce is set. The five header bytes go in as
  // authenticated data, and the tag is checked in the final step, after the body has been
  // overwritten: on false the bytes in the buffer must not be used.
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &n, record, int(kHeader)) == 1 &&
         EVP_DecryptUpdate(c, body, &n, body, int(plain)) == 1 &&
         EVP_CIPHER_CTX_set_params(c, tag) == 1 && EVP_DecryptFinal_ex(c, body + n, &last) == 1;
}

// An opened record's content type, the last byte that is not padding, and the length of the
// content before it; null, or what was wrong.
const char* content_of(const uint8_t* body, size_t plain, uint8_t* type, size_t* length) {
  // The plaintext is content, one type byte, then zero padding. For the bytes 7, 8, 23, 0, 0 the
  // loop stops at 3, the type is 23 and the length 2.
  size_t inner = plain;
  while (inner > 0 && body[inner - 1] == 0) inner--;
  if (inner == 0) return "a record with no content type";
  *type = body[--inner];
  // The outer limit does not cover this: a record of 16640 leaves up to 16623 bytes of content
  // without padding, more than the 16384 allowed.
  if (inner > kMaxPlaintext) return "a record longer than TLS allows";
  *length = inner;
  return nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// HKDF-Expand-Label of TLS 1.3 with an empty context: two bytes of output length, the label's
// length, the label with its prefix, and a zero. For "key" and 16 bytes that is 0, 16, 9, "tls13
// key", 0, together 13 bytes.
bool TlsRecordOpener::expand_label(const EVP_MD* digest, const uint8_t* secret,
                                   size_t secret_length, const char* label, uint8_t* out,
                                   size_t length) {
  const size_t label_length = 6 + std::strlen(label);
  uint8_t info[2 + 1 + 255 + 1];
  // Must come before the copies below: info has room for a label of 255 bytes including the
  // prefix.
  if (label_length > 255) return false;
  info[0] = uint8_t(length >> 8);
  info[1] = uint8_t(length);
  info[2] = uint8_t(label_length);
  std::memcpy(info + 3, "tls13 ", 6);
  std::memcpy(info + 9, label, label_length - 6);
  info[3 + label_length] = 0;
  vesk::fn_unique_ptr<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  vesk::fn_unique_ptr<EVP_KDF_CTX, EVP_KDF_CTX_free> context(kdf ? EVP_KDF_CTX_new(kdf.get())
                                                                 : nullptr);
  // The traffic secret is already a pseudorandom key, so the extract step is left out.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(digest)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret),
                                        secret_length),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 3 + label_length + 1),
      OSSL_PARAM_construct_end()};
  return context && EVP_KDF_derive(context.get(), out, length, params) == 1;
}

void TlsRecordOpener::watch(SSL* ssl) {
  // Forgets the secret and counters of an earlier connection, so that arm() cannot use them for
  // this one.
  disarm();
  SSL_set_ex_data(ssl, opener_ex_index(), this);
  // This callback belongs to the SSL_CTX and so is called for its other connections too. Those
  // have no opener in their slot, and keylog() ignores them.
  SSL_CTX_set_keylog_callback(SSL_get_SSL_CTX(ssl), keylog);
  SSL_set_msg_callback(ssl, message);
  SSL_set_msg_callback_arg(ssl, this);
}

// OpenSSL's key log: the PoP's first application traffic secret, derived as its records switch
// to it. The records OpenSSL opens from then on are counted by message().
void TlsRecordOpener::keylog(const SSL* ssl, const char* line) {
  auto* self = static_cast<TlsRecordOpener*>(SSL_get_ex_data(ssl, opener_ex_index()));
  if (self == nullptr ||
      std::strncmp(line, kServerSecretLabel, sizeof(kServerSecretLabel) - 1) != 0) {
    return;
  }
  // A line is the label, the client random and the secret in hex, separated by spaces. This finds
  // the space before the secret.
  const char* hex = std::strchr(line + sizeof(kServerSecretLabel) - 1, ' ');
  if (hex == nullptr) return;
  hex++;
  size_t length = 0;
  for (; hex[0] != '\0' && hex[1] != '\0' && length < sizeof(self->captured_); hex += 2) {
    const int high = hex_digit(hex[0]);
    const int low = hex_digit(hex[1]);
    if (high < 0 || low < 0) break;
    self->captured_[length++] = uint8_t(high << 4 | low);
  }
  // Only a line read to its very end counts. An odd digit, a character that is not hex or a secret
  // longer than captured_ leaves hex[0] non-zero, and the length of 0 makes arm() refuse.
  self->captured_length_ = hex[0] == '\0' ? length : 0;
  // Record numbers start again at 0 with each traffic secret, so handshake records counted so far
  // are dropped.
  self->opened_by_ssl_ = 0;
}

void TlsRecordOpener::message(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                              void* arg) {
  auto* self = static_cast<TlsRecordOpener*>(arg);
  if (write_p != 0 || self == nullptr) return;
  if (content_type == SSL3_RT_INNER_CONTENT_TYPE) {
    // OpenSSL reports the inner content type once for each TLS 1.3 record it has decrypted, which
    // makes these calls a count of records and so the number of the next one.
    self->opened_by_ssl_++;
  } else if (content_type == SSL3_RT_HANDSHAKE && len > 0 &&
             static_cast<const uint8_t*>(buf)[0] == kKeyUpdate) {
    // From here on the captured secret is no longer the one in use, so arm() must refuse.
    self->ssl_updated_keys_ = true;
  }
}

bool TlsRecordOpener::arm(SSL* ssl) {
  // Takes over only at a clean boundary. Bytes still held inside OpenSSL would be missing from
  // this opener's stream and its record numbers would be off, so pending data is a reason to
  // refuse.
  if (armed_ || ssl == nullptr || SSL_version(ssl) != TLS1_3_VERSION || captured_length_ == 0 ||
      ssl_updated_keys_ || SSL_has_pending(ssl) != 0 || SSL_is_init_finished(ssl) != 1) {
    return false;
  }
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  const EVP_CIPHER* aead = nullptr;
  switch (suite != nullptr ? SSL_CIPHER_get_cipher_nid(suite) : NID_undef) {
    case NID_aes_128_gcm:
      aead = EVP_aes_128_gcm();
      break;
    case NID_aes_256_gcm:
      aead = EVP_aes_256_gcm();
      break;
    case NID_chacha20_poly1305:
      aead = EVP_chacha20_poly1305();
      break;
    default:
      return false;
  }
  const EVP_MD* digest = SSL_CIPHER_get_handshake_digest(suite);
  // The secret is as long as the suite's hash, for example 32 bytes with SHA-256 or 48 with
  // SHA-384; another length means it does not fit this suite.
  if (digest == nullptr || size_t(EVP_MD_get_size(digest)) != captured_length_) return false;
  // Copies are needed because arm_secret() begins with disarm(), which wipes captured_ and sets
  // opened_by_ssl_ to 0. For the same reason a failed attempt there cannot be repeated without a
  // new watch() and handshake.
  uint8_t secret[EVP_MAX_MD_SIZE];
  const size_t length = captured_length_;
  const uint64_t sequence = opened_by_ssl_;
  std::memcpy(secret, captured_, length);
  const bool armed = arm_secret(digest, aead, secret, length, sequence, ssl);
  OPENSSL_cleanse(secret, sizeof(secret));
  if (armed) unwatch(ssl);
  return armed;
}

// The key log callback stays on the SSL_CTX, but with the slot cleared it returns at once for this
// connection.
void TlsRecordOpener::unwatch(SSL* ssl) {
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_ex_data(ssl, opener_ex_index(), nullptr);
  OPENSSL_cleanse(captured_, sizeof(captured_));
  captured_length_ = 0;
}

bool TlsRecordOpener::arm_secret(const EVP_MD* digest, const EVP_CIPHER* aead,
                                 const uint8_t* secret, size_t secret_length, uint64_t sequence,
                                 SSL* ssl) {
  disarm();
  // disarm() keeps this buffer, so arming again reuses it and only its offsets start afresh.
  if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kBufferBytes]);
  cipher_.reset(EVP_CIPHER_CTX_new());
  if (!buffer_ || !cipher_ || secret_length > sizeof(secret_) ||
      EVP_DecryptInit_ex(cipher_.get(), aead, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(cipher_.get()) != int(sizeof(iv_))) {
    disarm();
    return false;
  }
  // Has to be set before set_secret(), whose key derivation reads digest_.
  digest_ = digest;
  if (!set_secret(secret, secret_length)) {
    disarm();
    return false;
  }
  // Comes after set_secret(), which resets the number to 0. If OpenSSL has already opened 3
  // records, the next one here is number 3.
  sequence_ = sequence;
  ssl_ = ssl;
  armed_ = true;
  return true;
}

// The record keys of a traffic secret (which is kept for the next key update).
bool TlsRecordOpener::set_secret(const uint8_t* secret, size_t length) {
  // A caller may pass secret_ itself, and memcpy must not be given overlapping ranges.
  if (secret != secret_) std::memcpy(secret_, secret, length);
  secret_length_ = length;
  uint8_t key[EVP_MAX_KEY_LENGTH];
  const size_t key_length = size_t(EVP_CIPHER_CTX_get_key_length(cipher_.get()));
  const bool made = key_length <= sizeof(key) &&
                    expand_label(digest_, secret_, length, "key", key, key_length) &&
                    expand_label(digest_, secret_, length, "iv", iv_, sizeof(iv_)) &&
                    EVP_DecryptInit_ex(cipher_.get(), nullptr, nullptr, key, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof(key));
  // Every new key starts its records at 0; going on with the old number would give the wrong
  // nonce.
  sequence_ = 0;
  return made;
}

void TlsRecordOpener::disarm() {
  armed_ = false;
  cipher_.reset();
  // OPENSSL_cleanse rather than memset, which a compiler may drop when the memory is not read
  // again.
  OPENSSL_cleanse(secret_, sizeof(secret_));
  OPENSSL_cleanse(iv_, sizeof(iv_));
  OPENSSL_cleanse(captured_, sizeof(captured_));
  secret_length_ = captured_length_ = 0;
  opened_by_ssl_ = 0;
  ssl_updated_keys_ = false;
  ssl_ = nullptr;
  digest_ = nullptr;
  sequence_ = 0;
  start_ = end_ = 0;
  data_ = nullptr;
  data_length_ = 0;
  message_.reset();
  message_length_ = 0;
  why_ = "";
  // kData stands for a stream that has not ended; next() returns any other value straight away.
  ended_ = Result::kData;
  answer_owed_ = false;
  key_updates_ = 0;
}

// Gives the place for the next socket read. Unread bytes move to the front only when less than a
// whole record fits behind them: with start_ 60000 and end_ 66000 the room is kMaxRecord - 464, so
// 6000 bytes move and end_ becomes 6000. Data from the last next() must be used up before this
// call, as it may be moved or overwritten.
uint8_t* TlsRecordOpener::space(size_t* room) {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0 && kBufferBytes - end_ < kMaxRecord) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  data_ = nullptr;
  data_length_ = 0;
  *room = kBufferBytes - end_;
  return buffer_.get() + end_;
}

void TlsRecordOpener::commit(size_t length) {
  // Limits the count to the room left. Comparing with the room, not adding first, keeps a huge
  // length from wrapping.
  end_ += length <= kBufferBytes - end_ ? length : kBufferBytes - end_;
}

// Looks at lengths only: with header bytes 1 and 4 the body is 260 bytes, so 265 must be there. A
// true answer does not promise data, since the record may hold a ticket or fail to open.
bool TlsRecordOpener::record_buffered() const {
  const size_t have = end_ - start_;
  if (have < kHeader) return false;
  const uint8_t* header = buffer_.get() + start_;
  return have >= kHeader + (size_t(header[3]) << 8 | header[4]);
}

// Nothing of the stream after a failed or closing record can be read.
TlsRecordOpener::Result TlsRecordOpener::end(Result result, const char* why) {
  // The reason is kept by pointer, so it must be a string that outlives the opener's use of it;
  // the callers pass literals.
  why_ = why;
  ended_ = result;
  return result;
}

TlsRecordOpener::Result TlsRecordOpener::next() {
  data_ = nullptr;
  data_length_ = 0;
  if (!armed_) return Result::kFailed;
  if (ended_ != Result::kData) return ended_;
  for (;;) {
    const size_t have = end_ - start_;
    if (have < kHeader) return Result::kNeedBytes;
    uint8_t* record = buffer_.get() + start_;
    const size_t sealed = size_t(record[3]) << 8 | record[4];
    // The header is judged before waiting for the body, so a bad length fails at once and does not
    // leave the caller reading for bytes that may never come.
    if (const char* wrong = wrong_header(record, sealed)) return end(Result::kFailed, wrong);
    if (have < kHeader + sealed) return Result::kNeedBytes;
    // A number that wrapped to 0 would use a nonce twice under one key.
    if (sequence_ == UINT64_MAX) return end(Result::kFailed, "the record numbers are used up");
    if (!unseal(cipher_.get(), iv_, sequence_, record, sealed)) {
      return end(Result::kFailed, "a record that is not authentic");
    }
    // Counted before the content is handled: a key update in control() sets the number to 0, and
    // adding one after that would spoil the first record under the new key.
    sequence_++;
    start_ += kHeader + sealed;
    uint8_t* body = record + kHeader;
    uint8_t type = 0;
    size_t inner = 0;
    if (const char* wrong = content_of(body, sealed - kTag, &type, &inner)) {
      return end(Result::kFailed, wrong);
    }
    if (type == kApplicationData) {
      // An empty data record is legal and has used up a number, but there is nothing to hand out,
      // so the next record is tried.
      if (inner == 0) continue;
      data_ = body;
      data_length_ = inner;
      return Result::kData;
    }
    if (const std::optional<Result> ended = control(type, body, inner)) return *ended;
  }
}

std::optional<TlsRecordOpener::Result> TlsRecordOpener::control(uint8_t type,
                                                                const uint8_t* content,
                                                                size_t length) {
  switch (type) {
    case kHandshake:
      if (length == 0) return end(Result::kFailed, "an empty handshake record");
      if (const char* wrong = handshake(content, length)) return end(Result::kFailed, wrong);
      return std::nullopt;
    case kAlert:
      // An alert is a level and a description, and only the description decides. A close ends the
      // stream without counting as a failure, and a user cancellation is passed over.
      if (length != 2) return end(Result::kFailed, "a malformed alert");
      if (content[1] == kCloseNotify) return end(Result::kClosed, "the PoP closed the session");
      if (content[1] == kUserCanceled) return std::nullopt;
      return end(Result::kFailed, "an alert from the PoP");
    default:
      return end(Result::kFailed, "a record of an unknown content type");
  }
}

// The rest of a message begun in an earlier record: its length is known once its header is.
// What the record holds after it is left in *at and *left (nothing while the message goes on).
const char* TlsRecordOpener::finish_message(const uint8_t** at, size_t* left) {
  // Called only with a message begun, so message_ is allocated. Say 3 bytes of a 204-byte message
  // are stored and the record has 250: one byte completes the header, 200 more the message, and 49
  // are left for the caller's loop.
  const size_t header_left = message_length_ < 4 ? 4 - message_length_ : 0;
  const size_t take_header = *left < header_left ? *left : header_left;
  std::memcpy(message_.get() + message_length_, *at, take_header);
  message_length_ += take_header;
  *at += take_header;
  *left -= take_header;
  if (message_length_ < 4) return nullptr;
  const uint8_t* m = message_.get();
  const size_t whole = 4 + (size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3]);
  // Checked before the body is copied, because message_ holds no more than kMaxMessage bytes.
  if (whole > kMaxMessage) return kTooLong;
  const size_t take = *left < whole - message_length_ ? *left : whole - message_length_;
  std::memcpy(message_.get() + message_length_, *at, take);
  message_length_ += take;
  *at += take;
  *left -= take;
  if (message_length_ < whole) return nullptr;
  // Cleared before handling, so that the next bytes start a new message; the bytes m points to
  // stay in place.
  message_length_ = 0;
  return handle(m, whole, *left == 0);
}

// The start of a message (`whole` bytes, SIZE_MAX while its header is not whole) that the next
// records continue.
const char* TlsRecordOpener::begin_message(const uint8_t* at, size_t left, size_t whole) {
  // With fewer than 4 bytes the length is still unknown and whole is SIZE_MAX, so the limit is
  // left to finish_message().
  if (left >= 4 && whole > kMaxMessage) return kTooLong;
  if (!message_) message_.reset(new (std::nothrow) uint8_t[kMaxMessage]);
  if (!message_) return "no memory for a handshake message";
  std::memcpy(message_.get(), at, left);
  message_length_ = left;
  return nullptr;
}

// Handshake messages after the handshake: tickets, which this client does not use, and key
// updates. A message may span records. Null, or what was wrong.
const char* TlsRecordOpener::handshake(const uint8_t* bytes, size_t length) {
  const uint8_t* at = bytes;
  size_t left = length;
  if (message_length_ > 0) {
    if (const char* wrong = finish_message(&at, &left)) return wrong;
  }
  while (left > 0) {
    const size_t whole =
        left < 4 ? SIZE_MAX : 4 + (size_t(at[1]) << 16 | size_t(at[2]) << 8 | at[3]);
    // SIZE_MAX makes an incomplete header take the same way as an incomplete body: both are stored
    // until the next handshake record.
    if (whole > left) return begin_message(at, left, whole);
    if (const char* wrong = handle(at, whole, left == whole)) return wrong;
    at += whole;
    left -= whole;
  }
  return nullptr;
}

// One whole handshake message; `ends_record` when no byte of its record follows it.
const char* TlsRecordOpener::handle(const uint8_t* message, size_t length, bool ends_record) {
  if (message[0] == kNewSessionTicket) return nullptr;
  // A key update ends its record: what follows is under the new keys.
  if (message[0] != kKeyUpdate || length != 5 || message[4] > 1 || !ends_record) {
    return "an unexpected handshake message";
  }
  // The next secret is derived from the current one into a separate array, because secret_ is the
  // input. set_secret() then replaces the key, the IV and the record number together.
  uint8_t next[EVP_MAX_MD_SIZE];
  const bool made =
      expand_label(digest_, secret_, secret_length_, "traffic upd", next, secret_length_) &&
      set_secret(next, secret_length_);
  OPENSSL_cleanse(next, sizeof(next));
  if (!made) return "the keys of the PoP's key update cannot be made";
  key_updates_++;
  // A value of 1 asks this side to change its sending keys too. It is only noted here; several
  // requests before answer_key_update() succeeds are met by one answer.
  if (message[4] == 1) answer_owed_ = true;
  return nullptr;
}

void TlsRecordOpener::answer_key_update() {
  if (!answer_owed_ || ssl_ == nullptr) return;
  // Refused while a record OpenSSL began is still going out: tried again before the next.
  if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
    answer_owed_ = false;
  } else {
    // An entry left in OpenSSL's error queue could make a later SSL_get_error() on this thread
    // report a failure that belongs to this call.
    ERR_clear_error();
  }
}
