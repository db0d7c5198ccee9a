/*
 * Keeps the process's one crypto provider and routes hashing through it. vesk_openssl_init
 * prepares OpenSSL once, creates an OpenSSLCryptoProvider and passes it to set_crypto_services,
 * which takes ownership and publishes a raw pointer. crypto() reads that pointer without taking
 * the install mutex, and crypto_sha256 and crypto_version_string go through crypto(). A provider
 * must therefore be installed before any of these three is called, or the process stops.
 */
#include "vesk-crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

// Owned here until the process exits; readers on other threads go through the atomic pointer,
// which changes only during start-up.
std::unique_ptr<ICryptoServices> g_owned_crypto_services;
std::atomic<ICryptoServices*> g_cryptoServices{nullptr};
// Serialises installers only; readers never take it, as they use the atomic pointer.
std::mutex g_install_mutex;
std::once_flag g_openssl_once;

char g_version_text[256];

}  // namespace

const char* OpenSSLCryptoProvider::versionString() const {
  // snprintf cuts a longer text at 255 characters and still terminates it, so the result is always
  // a complete C string.
  std::snprintf(g_version_text, sizeof(g_version_text), "%s, %s, %s",
                OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_PLATFORM),
                OpenSSL_version(OPENSSL_BUILT_ON));
  return g_version_text;
}

void OpenSSLCryptoProvider::clearErrors() const { ERR_clear_error(); }

bool OpenSSLCryptoProvider::sha256(const uint8_t* data, size_t length, uint8_t* out) const {
  return SHA256(data, length, out) != nullptr;
}

bool OpenSSLCryptoProvider::hmacSha256(const uint8_t* key, size_t key_length, const uint8_t* data,
                                       size_t data_length, uint8_t* digest,
                                       unsigned int* digest_length) const {
  // HMAC() only writes the length and never checks the room, so the caller's capacity is checked
  // here. A value of 31 is refused, while 32 or more goes on and comes back as 32.
  if (digest_length == nullptr || *digest_length < VESK_SHA256_LEN) return false;
  return HMAC(EVP_sha256(), key, static_cast<int>(key_length), data, data_length, digest,
              digest_length) != nullptr;
}

const ICryptoServices& crypto() {
  ICryptoServices* services = g_cryptoServices.load();
  if (services == nullptr) {
    vesk_lib_assert_fail(&ld_ssl, "g_cryptoServices != nullptr", __func__, __LINE__,
                         "Crypto services not initialized !!!");
  }
  return *services;
}

bool set_crypto_services(std::unique_ptr<ICryptoServices>& provider, bool replace) {
  if (!provider) return false;
  std::lock_guard<std::mutex> lock(g_install_mutex);
  // Checked under the lock, so of two threads that install with `replace` false only one succeeds.
  if (g_owned_crypto_services && !replace) return false;
  // The replaced provider stays alive in `previous` until the function returns. By then the atomic
  // pointer already names the new one, so it never points at a destroyed provider.
  std::unique_ptr<ICryptoServices> previous = std::move(g_owned_crypto_services);
  g_owned_crypto_services = std::move(provider);
  g_cryptoServices.store(g_owned_crypto_services.get());
  return true;
}

// `out` must have room for 32 bytes. There is no result to check: a failed hash ends in the
// assertion.
void crypto_sha256(const uint8_t* data, size_t length, uint8_t out[VESK_SHA256_LEN]) {
  const bool hashed = crypto().sha256(data, length, out);
  VESK_LIB_ASSERT(&ld_ssl, hashed, "SHA-256 failed");
}

const char* crypto_version_string() { return crypto().versionString(); }

namespace {

// A named function rather than a lambda, so its log lines carry a meaningful function name.
void vesk_openssl_init_once() {
  VLOG_I(&ld_ssl, "init openssl (process-global, once)");
  // The system's OpenSSL configuration file could change protocol and cipher choices the PoP
  // relies on, so it is not read.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_NO_LOAD_CONFIG,
                   nullptr);
  VLOG_I(&ld_ssl, "ssleay version: %s, platform: %s, built-on: %s",
         OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_PLATFORM),
         OpenSSL_version(OPENSSL_BUILT_ON));
  // Loads both method tables now rather than on the first connect.
  vesk::ssl_ctx_ptr tls(SSL_CTX_new(TLS_client_method()));
  // Both contexts are freed when this function returns; the library keeps what creating them
  // loaded.
  vesk::ssl_ctx_ptr dtls(SSL_CTX_new(DTLS_client_method()));
  // OpenSSL's error queue belongs to the thread. Entries left by the steps above would otherwise
  // look like the failure of a later, unrelated call.
  ERR_clear_error();
  std::unique_ptr<ICryptoServices> provider = std::make_unique<OpenSSLCryptoProvider>();
  // With `replace` false, a provider installed earlier stays in place. The new one then remains in
  // `provider` and is destroyed at the end of this function, and the log line says "no".
  const bool registered = set_crypto_services(provider, false);
  VLOG_I(&ld_ssl, "OpenSSL registered as crypto provider: %s", registered ? "yes" : "no");
}

}  // namespace

// Threads that call this during the first run wait until it has finished, so a provider is
// installed when any caller returns.
void vesk_openssl_init() { std::call_once(g_openssl_once, vesk_openssl_init_once); }

// Only logs. The provider stays installed, and OpenSSL 1.1 and later release their global state
// themselves at process exit.
void vesk_openssl_cleanup() { VLOG_I(&ld_ssl, "cleanup ssl"); }
