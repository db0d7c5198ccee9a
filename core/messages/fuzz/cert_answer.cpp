// The certificate answer: as bytes (CertificateVpnClientResp), as the base64 text of the
// unauthenticated-tunnel registration answer (the input itself as text, and the input's bytes
// encoded, which must read as the bytes do).
#include <cstdint>
#include <cstdlib>

#include "register-messages.h"
#include "rt_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kCertNeeded = PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__CERT_NEEDED;
  cert_answer direct;
  const int rc = cert_answer_read(data, size, &direct);

  cert_answer text;
  (void)cert_answer_read_b64(reinterpret_cast<const char*>(data), size, kCertNeeded, &text);

  if (size > 0) {
    const std::string b64 = vesk::rt::base64Encode(data, size);
    cert_answer decoded;
    if (cert_answer_read_b64(b64.data(), b64.size(), kCertNeeded, &decoded) != rc) std::abort();
    if (rc == 0 && (decoded.certificate_hint != direct.certificate_hint ||
                    decoded.has_challenge != direct.has_challenge ||
                    decoded.challenge_encrypted != direct.challenge_encrypted)) {
      std::abort();
    }
    // Without a certificate step nothing is read.
    cert_answer skipped;
    if (cert_answer_read_b64(b64.data(), b64.size(), 0, &skipped) != 0 ||
        !skipped.certificate_hint.empty() || skipped.has_challenge) {
      std::abort();
    }
  }
  return 0;
}
