/*
 * Derives the server's AES-GCM read key and salt from a finished DTLS 1.2 handshake, then decrypts
 * application records of the first epoch one at a time. Arming prepares a single cipher context
 * with the key. Each open() call then parses the record header, tests the sequence number against
 * the replay window, decrypts under a nonce built for that record, and moves the window only once
 * the tag has matched. Both arming methods begin with disarm(), so keys, window and counters never
 * carry over between sessions. Stripping uses none of that state and only edits a datagram in
 * place.
 */
#include "dtls-record-opener.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

namespace {

// A DTLS record: type, version, epoch and 48-bit sequence number, length; then, for AES-GCM,
// the explicit half of the nonce, the ciphertext and the tag.
constexpr size_t kHeader = 13;
constexpr size_t kExplicitNonce = 8;
constexpr size_t kTag = 16;
// Salt and explicit part together give 4 + 8 = 12 bytes, the default nonce length of GCM, so the
// context needs no length setting.
constexpr size_t kSalt = 4;
constexpr uint8_t kApplicationData = 23;
constexpr uint8_t kVersionMajor = 0xFE;  // DTLS 1.2
constexpr uint8_t kVersionMinor = 0xFD;
// The largest record body a peer may send (the plaintext limit and its expansion).
constexpr size_t kMaxBody = 16384 + 2048;
// Equals the bit width of window_, which keeps one bit per sequence number.
constexpr uint64_t kWindow = 64;
// The epoch the first handshake's keys read: renegotiated keys (a later epoch) stay OpenSSL's.
constexpr uint16_t kFirstEpoch = 1;

// The session's key block (RFC 5246 6.3): PRF(master secret, "key expansion", server random +
// client random) with the cipher suite's PRF hash.
bool derive_key_block(SSL* ssl, const EVP_MD* prf, uint8_t* out, size_t length) {
  SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr || prf == nullptr) return false;
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  const size_t master_length = SSL_SESSION_get_master_key(session, master, sizeof(master));
  static const char kLabel[] = "key expansion";
  // 13 label bytes without the terminating zero, then two 32-byte randoms, make 77. The server's
  // random goes first here, the reverse of the order used for the master secret; swapping them
  // yields different keys and no record would open.
  uint8_t seed[sizeof(kLabel) - 1 + size_t{2} * SSL3_RANDOM_SIZE];
  std::memcpy(seed, kLabel, sizeof(kLabel) - 1);
  const size_t server = SSL_get_server_random(ssl, seed + sizeof(kLabel) - 1, SSL3_RANDOM_SIZE);
  const size_t client =
      SSL_get_client_random(ssl, seed + sizeof(kLabel) - 1 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE);
  bool made = false;
  // A missing secret or a short random leaves `made` false but still falls through to the wipe of
  // the master secret below.
  if (master_length > 0 && server == SSL3_RANDOM_SIZE && client == SSL3_RANDOM_SIZE) {
    vesk::fn_unique_ptr<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
    vesk::fn_unique_ptr<EVP_KDF_CTX, EVP_KDF_CTX_free> context(kdf ? EVP_KDF_CTX_new(kdf.get())
                                                                   : nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(prf)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_length),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof(seed)),
        OSSL_PARAM_construct_end()};
    made = context && EVP_KDF_derive(context.get(), out, length, params) == 1;
  }
  OPENSSL_cleanse(master, sizeof(master));
  return made;
}

// A record's size on the wire, as its header gives it (at least kHeader bytes at `record`).
size_t record_size(const uint8_t* record) {
  // The length field is big-endian: bytes 0x01 0x18 give 280, so the record takes 293 bytes. The
  // result can exceed the bytes at hand, so callers clamp or compare it.
  return kHeader + (size_t(record[11]) << 8 | record[12]);
}

uint64_t read_u48(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Disarming first means that every false return leaves the opener without keys, and open() then
// answers kNotOurs to each record.
bool DtlsRecordOpener::arm(SSL* ssl) {
  disarm();
  if (ssl == nullptr || SSL_version(ssl) != DTLS1_2_VERSION) return false;
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  if (suite == nullptr) return false;
  const EVP_CIPHER* aead = nullptr;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      aead = EVP_aes_128_gcm();
      break;
    case NID_aes_256_gcm:
      aead = EVP_aes_256_gcm();
      break;
    default:
      return false;
  }
  // An AEAD suite has no MAC keys: client key, server key, client salt, server salt.
  const size_t key = size_t(EVP_CIPHER_get_key_length(aead));
  // Sized for the largest case, AES-256: 2 * 32 + 2 * 4 = 72 bytes. AES-128 fills only 40 of them.
  uint8_t block[size_t{2} * 32 + 2 * kSalt];
  if (key > 32 ||
      !derive_key_block(ssl, SSL_CIPHER_get_handshake_digest(suite), block, 2 * key + 2 * kSalt)) {
    OPENSSL_cleanse(block, sizeof(block));
    return false;
  }
  // The server's halves are the ones that read. With a 16-byte key the block holds client key
  // 0-15, server key 16-31, client salt 32-35 and server salt 36-39, so these offsets are 16 and
  // 36.
  const bool ready = arm_keys(aead, block + key, block + 2 * key + kSalt);
  OPENSSL_cleanse(block, sizeof(block));
  return ready;
}

bool DtlsRecordOpener::arm_keys(const EVP_CIPHER* aead, const uint8_t* key, const uint8_t* salt) {
  disarm();
  cipher_.reset(EVP_CIPHER_CTX_new());
  // The nonce is left null because it differs per record; authentic() sets it later while the key
  // schedule stays in the context.
  if (!cipher_ || EVP_DecryptInit_ex(cipher_.get(), aead, nullptr, key, nullptr) != 1) {
    disarm();
    return false;
  }
  std::memcpy(salt_, salt, kSalt);
  armed_ = true;
  return true;
}

// Clearing the counters also turns proven() false until a record opens under the next keys.
void DtlsRecordOpener::disarm() {
  cipher_.reset();
  OPENSSL_cleanse(salt_, sizeof(salt_));
  armed_ = false;
  retired_ = false;
  seen_any_ = false;
  top_ = window_ = 0;
  counts_ = {};
}

// Bit n of window_ stands for sequence top_ - n, so the window covers top_ and the 63 numbers
// before it. With top_ at 100, sequence 37 is 63 back and still judged by its bit, while 36 is too
// old and refused.
bool DtlsRecordOpener::fresh(uint64_t sequence) const {
  if (!seen_any_ || sequence > top_) return true;
  const uint64_t back = top_ - sequence;
  return back < kWindow && (window_ >> back & 1) == 0;
}

void DtlsRecordOpener::mark(uint64_t sequence) {
  if (!seen_any_ || sequence > top_) {
    // Shifting a 64-bit value by 64 or more is undefined, so a long jump clears the window
    // instead, and the first record takes the same path. Going from top_ 10 to 13 shifts by 3 and
    // sets bit 0, which leaves 10 marked at bit 3.
    const uint64_t shift = seen_any_ ? sequence - top_ : kWindow;
    window_ = shift >= kWindow ? 0 : window_ << shift;
    window_ |= 1;
    top_ = sequence;
    seen_any_ = true;
    return;
  }
  window_ |= uint64_t(1) << (top_ - sequence);
}

// Decrypts into `out` before the tag is checked, so after a false return the buffer may hold
// unverified bytes that must not be used. The caller must have checked that the record holds
// `plain` bytes of ciphertext plus the tag.
bool DtlsRecordOpener::authentic(const uint8_t* record, size_t plain, uint8_t* out) {
  EVP_CIPHER_CTX* c = cipher_.get();
  uint8_t nonce[kSalt + kExplicitNonce];
  std::memcpy(nonce, salt_, kSalt);
  std::memcpy(nonce + kSalt, record + kHeader, kExplicitNonce);
  // Additional data: epoch and sequence number, type, version, the plaintext's length.
  uint8_t aad[kHeader];
  std::memcpy(aad, record + 3, 8);
  aad[8] = record[0];
  aad[9] = record[1];
  aad[10] = record[2];
  aad[11] = uint8_t(plain >> 8);
  aad[12] = uint8_t(plain);
  int n = 0;
  int last = 0;
  const uint8_t* body = record + kHeader + kExplicitNonce;
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                        const_cast<uint8_t*>(body + plain), kTag),
                      OSSL_PARAM_construct_end()};
  // Passing null for cipher and key keeps those already loaded and changes only the nonce. The
  // additional data has to go in before the ciphertext, and the tag has to be set before the final
  // call, which is where it is compared.
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &n, aad, sizeof(aad)) == 1 &&
         EVP_DecryptUpdate(c, out, &n, body, int(plain)) == 1 &&
         EVP_CIPHER_CTX_set_params(c, tag) == 1 && EVP_DecryptFinal_ex(c, out + n, &last) == 1;
}

DtlsRecordOpener::Result DtlsRecordOpener::open(const uint8_t* bytes, size_t length, uint8_t* out,
                                                size_t capacity, size_t* record_bytes,
                                                size_t* plain_length) {
  *plain_length = 0;
  if (length < kHeader) {
    *record_bytes = length;
    return Result::kNotOurs;
  }
  const size_t body = record_size(bytes) - kHeader;
  *record_bytes = std::min(length, kHeader + body);
  const uint16_t epoch = uint16_t(bytes[3] << 8 | bytes[4]);
  // These tests come before any length check, so records left to OpenSSL are never counted as
  // malformed here.
  if (!armed_ || bytes[0] != kApplicationData || bytes[1] != kVersionMajor ||
      bytes[2] != kVersionMinor || epoch != kFirstEpoch) {
    return Result::kNotOurs;
  }
  if (kHeader + body > length || body < kExplicitNonce + kTag || body > kMaxBody) {
    counts_.malformed++;
    return Result::kDropped;
  }
  // A body of 124 bytes carries 100 bytes of plaintext; the check above keeps this subtraction
  // from wrapping.
  const size_t plain = body - kExplicitNonce - kTag;
  if (plain > capacity) return Result::kNotOurs;
  const uint64_t sequence = read_u48(bytes + 5);
  // Testing the window first spares the decryption of duplicates, but changes nothing in it yet.
  if (retired_ || !fresh(sequence)) {
    counts_.replayed++;
    return Result::kDropped;
  }
  if (!authentic(bytes, plain, out)) {
    counts_.not_authentic++;
    return Result::kNotAuthentic;
  }
  // Marking waits for the tag: otherwise a damaged or forged header with a huge sequence number
  // would push the window ahead and shut out genuine records.
  mark(sequence);
  counts_.opened++;
  *plain_length = plain;
  return Result::kOpened;
}

size_t DtlsRecordOpener::strip_application_records(uint8_t* datagram, size_t length) {
  size_t kept = 0;
  size_t at = 0;
  while (length - at >= kHeader) {
    // A record cut short counts as reaching the end of the datagram, so `at` never passes `length`
    // and the unsigned subtraction cannot wrap.
    const size_t record = std::min(length - at, record_size(datagram + at));
    if (datagram[at] != kApplicationData) {
      // `kept` never runs ahead of `at`, but the two ranges may overlap, hence memmove.
      std::memmove(datagram + kept, datagram + at, record);
      kept += record;
    }
    at += record;
  }
  // A piece too short for a header stays, for OpenSSL to refuse.
  std::memmove(datagram + kept, datagram + at, length - at);
  return kept + (length - at);
}
