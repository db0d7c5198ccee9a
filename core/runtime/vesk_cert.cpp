#include "vesk_cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vesk-unique.h"

log_desc veskcert_log_desc = LOG_DESC_INIT("veskcert", LOG_LEVEL_VERBOSE);

namespace {

log_desc* const ld = &veskcert_log_desc;

// Files exported by older tools use RC2 or 3DES, which OpenSSL 3 keeps in its legacy provider.
// Loading it by hand stops the default provider from loading on its own, so both are loaded.
// They stay loaded until the process exits.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;

void load_providers_once() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
  if (g_default_provider == nullptr) VLOG_W(ld, "default crypto provider not loaded");
  g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
  if (g_legacy_provider == nullptr) {
    VLOG_W(ld, "legacy crypto provider not loaded: older PKCS#12 files cannot be read");
  }
  ERR_clear_error();
  // Runs before OpenSSL's own clean-up, which was registered by the initialisation above.
  std::atexit([] {
    if (g_legacy_provider != nullptr) OSSL_PROVIDER_unload(g_legacy_provider);
    if (g_default_provider != nullptr) OSSL_PROVIDER_unload(g_default_provider);
  });
}

void load_crypto_providers() {
  static std::once_flag once;
  std::call_once(once, load_providers_once);
}

// The DER form of the certificate, through a memory BIO.
size_t X509_to_DER(X509* cert, uint8_t* der_out) {
  vesk::bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio || i2d_X509_bio(bio.get(), cert) != 1) {
    VLOG_E(ld, "i2d_X509 failed");
    return 0;
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) {
    VLOG_E(ld, "i2d_X509 failed");
    return 0;
  }
  size_t der_len = static_cast<size_t>(len);
  if (der_len >= kCertDerBufferSize) {
    VLOG_E(ld, "file too large(%zu/%zu)", der_len, kCertDerBufferSize);
    return 0;
  }
  VLOG_D(ld, "BIO_get_mem_data(%zu)", der_len);
  std::memset(der_out, 0, der_len + 1);
  std::memcpy(der_out, data, der_len);
  return der_len;
}

}  // namespace

PKCS12* vesk_cert_read_pkcs12(const char* path) {
  load_crypto_providers();
  if (path == nullptr) return nullptr;
  // Opened without waiting, and only a regular file is read: a FIFO in its place never holds
  // the reader up.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  vesk::file_ptr file(fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(fd, "rb")
                                                                              : nullptr);
  if (!file) {
    if (fd >= 0) ::close(fd);
    VLOG_E(ld, "Error opening file %s", path);
    return nullptr;
  }
  errno = 0;
  PKCS12* p12 = d2i_PKCS12_fp(file.get(), nullptr);
  if (p12 == nullptr) {
    VLOG_E(ld, "Error reading PKCS#12 file (%d)", errno);
    ERR_clear_error();
  }
  return p12;
}

size_t vesk_cert_get_certificate(const char* path, const char* password, uint8_t* der_out,
                                 EVP_PKEY** key_out) {
  load_crypto_providers();
  if (key_out != nullptr) *key_out = nullptr;
  if (path == nullptr || der_out == nullptr) return 0;

  vesk::pkcs12_ptr p12(vesk_cert_read_pkcs12(path));
  if (!p12) return 0;

  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  errno = 0;
  if (PKCS12_parse(p12.get(), password, &raw_key, &raw_cert, &raw_ca) != 1) {
    VLOG_E(ld, "Error parsing PKCS#12 file (%d)", errno);
    ERR_clear_error();
    return 0;
  }
  vesk::evp_pkey_ptr key(raw_key);
  vesk::x509_ptr cert(raw_cert);
  vesk::x509_stack_ptr ca(raw_ca);

  size_t der_len = 0;
  if (cert) der_len = X509_to_DER(cert.get(), der_out);
  // The key goes to the caller only with a certificate to go with it.
  if (key_out != nullptr && der_len > 0) *key_out = key.release();
  return der_len;
}

size_t decrypt_challenge(EVP_PKEY* key, const uint8_t* challenge, size_t challenge_len,
                         uint8_t* out) {
  if (out == nullptr) return 0;
  std::memset(out, 0, kChallengeBufferSize);
  VLOG_D(ld, "decrypt_challenge");
  if (key == nullptr || challenge == nullptr) return 0;

  vesk::evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) {
    VLOG_W(ld, "EVP_PKEY_CTX_new failed");
    return 0;
  }
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) {
    VLOG_W(ld, "EVP_PKEY_decrypt_init failed");
    ERR_clear_error();
    return 0;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    VLOG_W(ld, "EVP_PKEY_CTX_set_rsa_padding failed");
    ERR_clear_error();
    return 0;
  }
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, challenge, challenge_len) <= 0) {
    VLOG_W(ld, "EVP_PKEY_decrypt failed");
    ERR_clear_error();
    return 0;
  }
  if (len > kChallengeBufferSize) {
    VLOG_W(ld, "exceed size: (%zu/%d)", len, static_cast<int>(kChallengeBufferSize));
    return 0;
  }
  if (EVP_PKEY_decrypt(ctx.get(), out, &len, challenge, challenge_len) <= 0) {
    // A failed decryption may have written into the output before it gave up.
    OPENSSL_cleanse(out, kChallengeBufferSize);
    VLOG_W(ld, "EVP_PKEY_decrypt failed");
    ERR_clear_error();
    return 0;
  }
  // The plaintext is what proves the device's key: only its length goes to the log.
  VLOG_D(ld, "decrypt_challenge Done (%zu)", len);
  return len;
}
