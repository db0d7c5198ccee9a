// The device-certificate steps of a sign-in and of the tunnelless certificate check: the
// CertificateVpnClientReq with the device's certificate (CERT_NEEDED), with the challenge the
// service encrypted to the certificate's key, decrypted (CERT_CHALLENGE_NEEDED), or with
// neither. The certificate and the decryption come from the client's callbacks; reading the
// PKCS#12 file, decrypting and sending belong to the callers. Logs on "posture".
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk-callbacks.h"
#include "vesk-posture-state.h"

using posture_certificate_fn = decltype(callbacks::get_device_certificate);
using posture_challenge_fn = decltype(callbacks::get_certificate_challenge);

// Asks for the certificate (when there is a callback) into the state and packs the request;
// 0 whatever the packing gave (a packed length of 0 tells that it failed).
int get_certificate_from_device(posture_certificate_fn certificate_cb,
                                vesk_dev_cert_state_t* state, const char* hint, int flag,
                                int os_type, uint8_t* out, size_t* out_len, size_t capacity,
                                void* extra);
// Asks for the decrypted challenge (when there is a callback) and packs the request; 0.
int sign_certificate_challenge(posture_challenge_fn challenge_cb, vesk_dev_cert_state_t* state,
                               const uint8_t* challenge, size_t challenge_len, int os_type,
                               uint8_t* out, size_t* out_len, size_t capacity, void* extra);
// The request of the state: the certificate when there is one, else a non-empty challenge
// answer; a status above 5 is sent, and kept, as 6. 0, or -ERR_UNKNOWN (out_len 0).
int certificate_prepare_request(vesk_dev_cert_state_t* state, int os_type, uint8_t* out,
                                size_t* out_len, size_t capacity);
// A request without certificate, status no_certificate.
int prepare_empty_certificate_pb(int os_type, uint8_t* out, size_t* out_len, size_t capacity);
