// Device-certificate primitives: the certificate (and key) of the device's PKCS#12 file, and
// the decryption of the RSA challenge the server encrypted for that key.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstddef>
#include <cstdint>

#include "vesk-log.h"

// The "veskcert" channel; registered by the library initialisation.
extern log_desc veskcert_log_desc;

// The output buffer of vesk_cert_get_certificate; a DER form must be shorter.
constexpr size_t kCertDerBufferSize = 4096;
// The output buffer of decrypt_challenge: the size of an RSA-4096 block.
constexpr size_t kChallengeBufferSize = 512;

// Writes the DER certificate into der_out (kCertDerBufferSize bytes) and returns its length
// (1 to 4095), or 0 on any failure. When key_out is given it receives the private key, which
// the caller frees with EVP_PKEY_free.
size_t vesk_cert_get_certificate(const char* path, const char* password, uint8_t* der_out,
                                 EVP_PKEY** key_out);

// PKCS #1 v1.5 decryption into out (kChallengeBufferSize bytes). Returns the plaintext length,
// or 0 with out all zeros.
size_t decrypt_challenge(EVP_PKEY* key, const uint8_t* challenge, size_t challenge_len,
                         uint8_t* out);

// Reads a DER PKCS#12 file, with the providers that older (RC2/3DES) files need loaded; logs
// "Error opening file %s" or "Error reading PKCS#12 file (%d)" and answers none on failure.
// The caller frees the result with PKCS12_free.
PKCS12* vesk_cert_read_pkcs12(const char* path);
