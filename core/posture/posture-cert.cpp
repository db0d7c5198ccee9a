#include "posture-cert.h"

#include <cstring>

#include "register-messages.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

namespace {

constexpr int32_t kNoCertificate = 1;

}  // namespace

int certificate_prepare_request(vesk_dev_cert_state_t* state, int os_type, uint8_t* out,
                                size_t* out_len, size_t capacity) {
  *out_len = 0;
  state->challenge[sizeof(state->challenge) - 1] = 0;
  cert_step step{};
  step.os_type = os_type;
  step.status = state->status;
  if (state->certificate_len > 0) {
    step.certificate = state->certificate;
    step.certificate_len =
        std::min(static_cast<size_t>(state->certificate_len), sizeof(state->certificate));
  } else if (state->challenge[0] != 0) {
    step.challenge = state->challenge;
  }
  const int rc = cert_step_pack(&step, out, capacity, out_len);
  state->status = step.status;
  return rc;
}

int get_certificate_from_device(posture_certificate_fn certificate_cb,
                                vesk_dev_cert_state_t* state, const char* hint, int flag,
                                int os_type, uint8_t* out, size_t* out_len, size_t capacity,
                                void* extra) {
  VLOG_D(&ld_posture, "handle_device_certificate: CERT_NEEDED");
  if (certificate_cb != nullptr) {
    certificate_cb(hint, state->certificate, &state->certificate_len, &state->status, flag, extra);
  }
  if (state->certificate_len <= 0 ||
      static_cast<size_t>(state->certificate_len) > sizeof(state->certificate)) {
    VLOG_E(&ld_posture, "Failed to get certificate");
    std::memset(state->certificate, 0, sizeof(state->certificate));
    state->certificate_len = 0;
  } else {
    VLOG_D(&ld_posture, "cert_len (%d)", state->certificate_len);
  }
  certificate_prepare_request(state, os_type, out, out_len, capacity);
  return 0;
}

int sign_certificate_challenge(posture_challenge_fn challenge_cb, vesk_dev_cert_state_t* state,
                               const uint8_t* challenge, size_t challenge_len, int os_type,
                               uint8_t* out, size_t* out_len, size_t capacity, void* extra) {
  if (challenge_cb != nullptr) {
    challenge_cb(challenge, challenge_len, state->challenge, &state->status, extra);
  }
  certificate_prepare_request(state, os_type, out, out_len, capacity);
  return 0;
}

int prepare_empty_certificate_pb(int os_type, uint8_t* out, size_t* out_len, size_t capacity) {
  vesk_dev_cert_state_t state{};
  state.status = kNoCertificate;
  const int rc = certificate_prepare_request(&state, os_type, out, out_len, capacity);
  VLOG_D(&ld_posture, "certificate_prepare_request, ret:(%d), cert_len: %zu", rc, *out_len);
  return rc;
}
