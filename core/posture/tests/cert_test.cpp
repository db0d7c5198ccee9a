// The certificate requests as protoc reads them, and the device-certificate steps with a
// PKCS#12 file and a challenge that the openssl program made.
#include <openssl/evp.h>

#include "posture-cert.h"
#include "reporting_fixture.h"
#include "vesk-errors.h"
#include "vesk_cert.h"

namespace {

using namespace reporting_test;
using vesk::test::run_command;

// Lets the protoc program decode the bytes into text, so the packed form is checked by a reader
// other than the code under test.
std::string decode_request(const uint8_t* data, size_t length) {
  return vesk::test::protoc_decode("proto.dtls_cmd_v2.CertificateVpnClientReq",
                                   "dtls_commands_v2.proto",
                                   std::string(reinterpret_cast<const char*>(data), length));
}

TEST(CertificateRequest, FieldsFollowTheState) {
  // `certificate_len` and `challenge` fill the state before the call; `status_after` is what the
  // state must hold afterwards, since preparing a request may rewrite the status.
  struct Case {
    const char* name;
    int32_t certificate_len;
    const char* challenge;
    int32_t status;
    int os_type;
    const char* expected;
    int32_t status_after;
  };
  // With both a certificate and a challenge present, only the certificate is sent. Status 9 is
  // past the known values: it goes out as unknown and the state is changed to 6. OS number 12 is
  // sent as OS_UNKNOWN, while 3 is OS_LINUX.
  const Case cases[] = {
      {"status only", 0, "", 3, 3, "os_type: OS_LINUX\nstatus: certificate_revoked\n", 3},
      {"challenge without certificate", 0, "answer-1", 0, 3,
       "os_type: OS_LINUX\nchallenge: \"answer-1\"\nstatus: no_error\n", 0},
      {"certificate wins over the challenge", 3, "answer-1", 0, 3,
       "os_type: OS_LINUX\ndevice_certificate: \"\\001\\002\\003\"\nstatus: no_error\n", 0},
      {"status beyond the table", 0, "", 9, 3, "os_type: OS_LINUX\nstatus: unknown\n", 6},
      {"own OS number 12", 0, "", 1, 12, "os_type: OS_UNKNOWN\nstatus: no_certificate\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_dev_cert_state_t state{};
    // The certificate bytes are filled in for each row, so the length alone decides whether they
    // are sent.
    state.certificate[0] = 1;
    state.certificate[1] = 2;
    state.certificate[2] = 3;
    state.certificate_len = c.certificate_len;
    std::snprintf(state.challenge, sizeof(state.challenge), "%s", c.challenge);
    state.status = c.status;
    uint8_t out[256];
    // A value no row produces, so a call that failed to set the length would show.
    size_t length = 99;
    EXPECT_EQ(certificate_prepare_request(&state, c.os_type, out, &length, sizeof(out)), 0);
    EXPECT_EQ(decode_request(out, length), c.expected);
    EXPECT_EQ(state.status, c.status_after);
  }

  vesk_dev_cert_state_t big{};
  // A 64-byte certificate cannot fit into the 16-byte buffer. The call must fail and set the
  // length to 0, not leave the earlier 99.
  big.certificate_len = 64;
  uint8_t small[16];
  size_t length = 99;
  vesk::test::LogCapture log;
  EXPECT_EQ(certificate_prepare_request(&big, 3, small, &length, sizeof(small)), -ERR_UNKNOWN);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(log.contains("Not enough space to pack protobuf (certificate)"));

  // Missing callbacks: the request carries what the state held.
  vesk_dev_cert_state_t state{};
  state.status = 2;
  uint8_t out[256];
  EXPECT_EQ(get_certificate_from_device(nullptr, &state, "hint", 1, 3, out, &length, sizeof(out),
                                        nullptr),
            0);
  EXPECT_EQ(decode_request(out, length), "os_type: OS_LINUX\nstatus: certificate_expired\n");
  EXPECT_EQ(prepare_empty_certificate_pb(3, out, &length, sizeof(out)), 0);
  EXPECT_EQ(decode_request(out, length), "os_type: OS_LINUX\nstatus: no_certificate\n");
}

// The daemon's side of the two steps: the configured PKCS#12 file and its password.
struct DeviceCertificate {
  std::string path;
  std::string password;
};

// Reports status 1 (no_certificate) unless the file opens with the password; `length` is written
// only on success, so the caller's value stays on failure.
void certificate_from_file(const char*, uint8_t* certificate, int32_t* length, int32_t* status,
                           int, void* extra) {
  auto* file = static_cast<DeviceCertificate*>(extra);
  *status = 1;
  // The null last argument means that only the certificate is wanted here, not its private key.
  const size_t n = vesk_cert_get_certificate(file->path.c_str(), file->password.c_str(),
                                             certificate, nullptr);
  if (n == 0) return;
  *length = static_cast<int32_t>(n);
  *status = 0;
}

// Opens the same PKCS#12 file for its private key, decrypts the challenge with it and stores the
// plain text as a C string. Status 4 means that no key was obtained, 5 that the decryption gave
// nothing usable.
void challenge_with_key(const uint8_t* challenge, size_t length, char* answer, int32_t* status,
                        void* extra) {
  auto* file = static_cast<DeviceCertificate*>(extra);
  *status = 0;
  // The call needs room for the certificate even though only the key is used.
  uint8_t der[kCertDerBufferSize];
  EVP_PKEY* raw = nullptr;
  if (vesk_cert_get_certificate(file->path.c_str(), file->password.c_str(), der, &raw) == 0) {
    *status = 4;
    return;
  }
  // Takes over the raw key, so it is released on both ways out below.
  vesk::evp_pkey_ptr key(raw);
  uint8_t plain[kChallengeBufferSize];
  const size_t n = decrypt_challenge(key.get(), challenge, length, plain);
  // The answer needs one more byte for its terminating zero, so a plain text of exactly
  // VESK_DEV_CERT_CHALLENGE_SIZE bytes is already too long.
  if (n == 0 || n >= VESK_DEV_CERT_CHALLENGE_SIZE) {
    *status = 5;
    return;
  }
  std::memcpy(answer, plain, n);
  answer[n] = 0;
}

TEST(CertificateSteps, OpensslMadeCertificateAndChallengeAreAnswered) {
  vesk::test::TempDir dir;
  std::string out;
  // Makes a self-signed 2048-bit RSA certificate, packs it with its key into dev.p12, keeps a DER
  // copy to compare with, and encrypts a known text with the certificate's public key. The &&
  // chain stops at the first failing step, and 2>&1 brings its message into the assertion.
  ASSERT_EQ(run_command("cd " + dir.path() +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
                            " -out cert.pem -subj /CN=device-1 -days 2 2>&1"
                            " && openssl pkcs12 -export -inkey key.pem -in cert.pem -out dev.p12"
                            " -passout pass:s3cret 2>&1"
                            " && openssl x509 -in cert.pem -outform DER -out cert.der"
                            " && printf 'challenge-7f3a' > plain"
                            " && openssl pkeyutl -encrypt -certin -inkey cert.pem -in plain"
                            " -out challenge.bin 2>&1",
                        &out),
            0)
      << out;
  const std::string der = vesk::test::read_file(dir.file("cert.der"));
  const std::string challenge = vesk::test::read_file(dir.file("challenge.bin"));

  // Through the sign-in's hooks on a context whose callbacks read the file.
  seen();
  callbacks cb = recording_callbacks();
  cb.get_device_certificate = certificate_from_file;
  cb.get_certificate_challenge = challenge_with_key;
  ContextPtr ctx = make_context(cb);
  DeviceCertificate file{dir.file("dev.p12"), "s3cret"};
  // Reaches both callbacks as `extra`. It is a pointer, so changing the password further down
  // affects the next step.
  ctx->user_data = &file;
  const vesk_posture_hooks& hooks = vesk_get_posture_hooks();
  ASSERT_NE(hooks.certificate_step, nullptr);

  uint8_t request[VESK_POSTURE_PB_CAPACITY];
  size_t length = 0;
  ASSERT_EQ(hooks.certificate_step(ctx.get(), "CN=device-1", request, &length, sizeof(request)), 0);
  // A null allocator makes protobuf-c use its default one. The message is unpacked here instead of
  // printed so that the certificate can be compared byte by byte.
  vesk::pbc_ptr<Proto__DtlsCmdV2__CertificateVpnClientReq> req(
      proto__dtls_cmd_v2__certificate_vpn_client_req__unpack(nullptr, length, request));
  ASSERT_TRUE(req);
  // The field is optional, so the flag is checked before its data is read.
  ASSERT_TRUE(req->has_device_certificate);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(req->device_certificate.data),
                        req->device_certificate.len),
            der);
  EXPECT_EQ(req->status, PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__no_error);

  // The challenge step answers without the certificate: the sign-in sends the state it has.
  ctx->posture.cert_state.certificate_len = 0;
  ASSERT_EQ(hooks.challenge_step(ctx.get(), reinterpret_cast<const uint8_t*>(challenge.data()),
                                 challenge.size(), request, &length, sizeof(request)),
            0);
  EXPECT_EQ(decode_request(request, length),
            "os_type: OS_LINUX\nchallenge: \"challenge-7f3a\"\nstatus: no_error\n");

  // A wrong password: no key, status no_private_key; garbage: decryption fails.
  file.password = "wrong";
  // The request itself is of no interest here; the outcome is read from the state's status.
  hooks.challenge_step(ctx.get(), reinterpret_cast<const uint8_t*>(challenge.data()),
                       challenge.size(), request, &length, sizeof(request));
  EXPECT_EQ(ctx->posture.cert_state.status, 4);
  file.password = "s3cret";
  // 256 bytes is the length of a genuine challenge for a 2048-bit key, so the input differs in
  // content and not in size.
  const uint8_t garbage[256] = {1, 2, 3};
  // Empties the answer left by the successful step before the next attempt.
  ctx->posture.cert_state.challenge[0] = 0;
  hooks.challenge_step(ctx.get(), garbage, sizeof(garbage), request, &length, sizeof(request));
  EXPECT_EQ(ctx->posture.cert_state.status, 5);
}

}  // namespace
