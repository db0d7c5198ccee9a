// Process-wide crypto services (version text, SHA-256, HMAC-SHA-256) for every unit that
// hashes or signs, and the one-time OpenSSL initialisation that provides them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t VESK_SHA256_LEN = 32;

class ICryptoServices {
 public:
  virtual ~ICryptoServices() = default;
  virtual const char* versionString() const = 0;
  virtual void clearErrors() const = 0;
  // Writes 32 bytes; false when the crypto library fails.
  virtual bool sha256(const uint8_t* data, size_t length, uint8_t* out) const = 0;
  // `digest_length` holds the room of `digest` on entry and the digest's length on return.
  virtual bool hmacSha256(const uint8_t* key, size_t key_length, const uint8_t* data,
                          size_t data_length, uint8_t* digest,
                          unsigned int* digest_length) const = 0;
};

class OpenSSLCryptoProvider final : public ICryptoServices {
 public:
  // Fills one process-wide text buffer: concurrent callers share it.
  const char* versionString() const override;
  void clearErrors() const override;
  bool sha256(const uint8_t* data, size_t length, uint8_t* out) const override;
  bool hmacSha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t data_length,
                  uint8_t* digest, unsigned int* digest_length) const override;
};

// The installed provider; stops the process when none is installed (the crypto feature of
// vesk_init was not requested).
const ICryptoServices& crypto();

// Installs `provider` (taken from the caller) unless the caller holds none, or one is installed
// and `replace` is false; then the caller keeps its provider and false is returned.
bool set_crypto_services(std::unique_ptr<ICryptoServices>& provider, bool replace);

void crypto_sha256(const uint8_t* data, size_t length, uint8_t out[VESK_SHA256_LEN]);
const char* crypto_version_string();

// Once per process; later calls return at once.
void vesk_openssl_init();
void vesk_openssl_cleanup();
