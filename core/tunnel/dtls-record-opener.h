// Opens the PoP's application records of a DTLS 1.2 session with AES-GCM on the data path,
// beside OpenSSL: the read keys come from the session's master secret and randoms once per
// handshake, and a record is opened straight from the receive buffer into the caller's, with a
// cipher context prepared once. OpenSSL keeps everything else: the handshake, alerts, records of
// any other epoch or type, and all sending.
//
// OpenSSL opens no record of the session's data: its replay window would not know what was
// opened here, and handing it such a record would let a replay through. The opener's own window
// (64 records, as the DTLS default) takes that role.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "vesk-unique.h"

struct dtls_opener_counts {
  uint64_t opened;
  uint64_t replayed;       // seen before, older than the window, or of retired keys: dropped
  uint64_t not_authentic;  // the tag did not match: dropped
  uint64_t malformed;      // shorter than its header says, or too short or long for a record
};

class DtlsRecordOpener {
 public:
  enum class Result {
    kOpened,        // the plaintext is in the caller's buffer
    kNotOurs,       // another type, epoch or version, or larger than the caller's buffer
    kDropped,       // replayed or malformed: the record is discarded
    kNotAuthentic,  // the tag did not match
  };

  DtlsRecordOpener() = default;
  DtlsRecordOpener(const DtlsRecordOpener&) = delete;
  DtlsRecordOpener& operator=(const DtlsRecordOpener&) = delete;
  ~DtlsRecordOpener() { disarm(); }

  // Takes the read keys of a session whose first handshake just completed. False, and the
  // session is read by OpenSSL alone, for any other version or cipher, or when a key cannot be
  // made.
  bool arm(SSL* ssl);
  // The same from the keys themselves: the PoP's write key (of the cipher's length) and its
  // 4-byte salt, for the first epoch.
  bool arm_keys(const EVP_CIPHER* aead, const uint8_t* key, const uint8_t* salt);
  void disarm();
  bool armed() const { return armed_; }
  // A renegotiation replaced the keys: records of the old epoch are late from now on and
  // dropped (counted as replayed), and no other epoch is ours.
  void retire() { retired_ = true; }
  // True once a record opened here: the keys are the session's.
  bool proven() const { return counts_.opened > 0; }

  // The first record of `bytes` (a datagram, or what is left of one). `record_bytes` is the
  // record's size on the wire (what is left when its header or body is cut short); the
  // plaintext of an opened record goes to `out`, `plain_length` bytes.
  Result open(const uint8_t* bytes, size_t length, uint8_t* out, size_t capacity,
              size_t* record_bytes, size_t* plain_length);

  const dtls_opener_counts& counts() const { return counts_; }

  // Takes the application records out of a datagram (in place), leaving the rest as it came;
  // returns what is left. While the handshake runs, OpenSSL reads through this: a record it
  // opened then would be one the opener's window never saw, and the PoP sends no data before
  // the handshake is done, so one that comes is late or forged and is lost as UDP loses it.
  static size_t strip_application_records(uint8_t* datagram, size_t length);

 private:
  bool authentic(const uint8_t* record, size_t plain, uint8_t* out);
  bool fresh(uint64_t sequence) const;
  void mark(uint64_t sequence);

  vesk::fn_unique_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cipher_;
  uint8_t salt_[4]{};
  bool armed_ = false;
  bool retired_ = false;
  // The replay window: the highest sequence number opened and the 64 below it.
  bool seen_any_ = false;
  uint64_t top_ = 0;
  uint64_t window_ = 0;
  dtls_opener_counts counts_{};
};
