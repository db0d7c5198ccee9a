// The tunnelless posture reporter against the HTTPS stand-in of the tunnel API: the
// configuration GET, the signed report, and the certificate check (hints, certificate,
// challenge) with a PKCS#12 and a challenge that openssl made; due times, pending bits and the
// bound on repeated certificates.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "device-info.h"
#include "dtls_commands_v2.pb-c.h"
#include "network_test_util.h"
#include "posture-config-store.h"
#include "posture-requests.h"
#include "test_support.h"
#include "tunnelless-collector.h"
#include "tunnelless-posture.h"
#include "ua-signing.h"
#include "vesk-log-modules.h"
#include "vesk_cert.h"

namespace {

using namespace network_test;
using vesk::test::HttpRequest;
using vesk::test::HttpResponse;
using vesk::test::LogCapture;

// SetUp encrypts this text to the certificate's key, and the first test expects to find it
// decrypted in the proof sent to /validate_challenge.
constexpr const char* kChallenge = "challenge-7f3a9c";
// One half of the signing key. The key itself is this half XORed with the program part, as
// key_hex() works out.
const uint8_t kHostPart[UA_SIGNING_KEY_LEN] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A development PoP group, so that the test-mode path gives the collection its mock document.
std::string site(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json base = {{"pop_group", "dev"},
                         {"enable_device_posture_check", true},
                         {"enable_certificate_check", true},
                         {"device_posture_collect_period", 600}};
  // Members in changes replace those of the same name in base and new ones are added, so a test
  // names only what it wants different.
  base.update(changes);
  return site_answer(base);
}

// What the test's certificate callbacks read: an openssl-made PKCS#12 and its key.
struct Device {
  std::string p12;
  // Atomic, so the callback may count from whichever thread it is run on.
  std::atomic<int> certificate_calls{0};
};
// The callbacks here are free functions that ignore their user pointer, so they reach the current
// test's device through this. It is valid only between SetUp and TearDown.
Device* g_device = nullptr;
std::string g_mock_path;
// Time moves only when a test adds to this, which makes due times exact and needs no waiting.
std::atomic<int64_t> g_now{1000000};

// Writes the certificate in DER form and asks for no private key. A length of zero or less is
// reported as status 1. It gives the same certificate on every call, which is what the test of
// repeated certificates builds on.
void certificate_cb(const char*, uint8_t* certificate, int32_t* length, int32_t* status, int,
                    void*) {
  ++g_device->certificate_calls;
  *length = static_cast<int32_t>(
      vesk_cert_get_certificate(g_device->p12.c_str(), "pw", certificate, nullptr));
  *status = *length > 0 ? 0 : 1;
}

// Opens the PKCS#12 once more, this time for its private key, and decrypts the challenge with it.
// Without a key the length stays 0 and the status becomes 5; freeing a null key is harmless in
// OpenSSL. The copy is limited to one byte less than the answer's size.
void challenge_cb(const uint8_t* challenge, size_t length, char* answer, int32_t* status, void*) {
  uint8_t der[kCertDerBufferSize];
  EVP_PKEY* key = nullptr;
  vesk_cert_get_certificate(g_device->p12.c_str(), "pw", der, &key);
  uint8_t plain[kChallengeBufferSize] = {};
  const size_t n = key != nullptr ? decrypt_challenge(key, challenge, length, plain) : 0;
  EVP_PKEY_free(key);
  std::memcpy(answer, plain, std::min(n, size_t{VESK_DEV_CERT_CHALLENGE_SIZE - 1}));
  *status = n > 0 ? 0 : 5;
}

void test_mode_path(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", g_mock_path.c_str());
}

// The type 3 appears as OS_LINUX in the queries that the tests compare.
int device_info_cb(void*, device_info* info) {
  info->os_type = 3;
  std::strcpy(info->os_version, "12");
  std::strcpy(info->client_version_name, "4.2.1");
  return 0;
}

int64_t test_clock() { return g_now.load(); }

// Drives whole reporting passes against scripted endpoints. SetUp makes the key material, installs
// the routes, fetches a configuration and hands the collector to the reporter; a test then changes
// the scripted answers, calls pass() and reads the recorded requests by path. The clock, the API
// host, the signing key and the stored posture configuration belong to the process, so the order
// of set-up and the clean-up matter.
class TunnellessPosture : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_NETWORK(net_);
    tunnelless_set_api_host("api.test");
    net_.office_info.set(json_answer(site()));
    // A PKCS#12 and the challenge encrypted to its key, both by openssl.
    const std::string d = dir_.path();
    // Makes a one-day self-signed certificate, packs it with its key into device.p12 and encrypts
    // the challenge with the certificate's public key. Only the key inside that PKCS#12 can
    // decrypt it, so a right answer proves possession of the key.
    ASSERT_EQ(vesk::test::run_command(
                  "cd " + d +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                  "-days 1 -subj /CN=device.test 2>/dev/null"
                  " && openssl pkcs12 -export -inkey key.pem -in cert.pem -out device.p12 "
                  "-passout pass:pw"
                  " && printf %s " +
                  kChallenge +
                  " > challenge.txt && openssl pkeyutl -encrypt -certin -inkey cert.pem "
                  "-in challenge.txt -out challenge.bin"),
              0);
    device_.p12 = dir_.file("device.p12");
    g_device = &device_;
    g_mock_path = dir_.file("mock.json");
    vesk::test::write_file(
        g_mock_path,
        R"({"antimalware":[{"vendor_id":7,"product_id":70,"vendor_name":"Mock AV",)"
        R"("product_name":"Mock Antivirus","version":"1.2","in_running":true}]})");
    encrypted_ = vesk::test::read_file(dir_.file("challenge.bin"));

    route("/posture_config.json", posture_config);
    route("/submit_posture", submit);
    route("/get_certificate_hint", hints);
    // Not registered through route(), because a 200 with an empty body is filled with the
    // encrypted challenge here. A test that scripts its own body or another status gets that sent
    // unchanged.
    net_.api().route("/check_certificate", [this](const HttpRequest& r) {
      record(r);
      HttpResponse a = check.answer();
      if (a.status == 200 && a.body.empty()) a.body = challenge_response();
      return a;
    });
    route("/validate_challenge", validate);

    // Both halves have to be in place before a report is signed, or the HMAC wouldn't match the
    // one computed by openssl.
    ua_set_signing_key_part(kProgramPart());
    ua_init_hmac_key("test", kHostPart);
    tnls_dp_set_clock(test_clock);
    // Raised so that the log lines the tests look for are written; TearDown restores the level
    // kept in level_.
    log_level_store(&ld_tnls_dp.level, LOG_LEVEL_VERBOSE);
    // The stored configuration outlives a test. A version left over from an earlier one would show
    // up in the query of the first pass, which must carry none.
    reset_dev_posture_config(POSTURE_CONFIG_TUNNELLESS);
    posture_clear_periodic_pb();

    ASSERT_EQ(tunnelless_create(nullptr, &collector_), ERR_OK);
    // The reporter takes its switches, period and account from the collector, so the collector
    // needs a configuration before the first pass.
    net_.run([&] { ASSERT_EQ(tunnelless_fetch_configuration(collector_), ERR_OK); });
    tnls_dp_callbacks cb{};
    cb.certificate = certificate_cb;
    cb.challenge = challenge_cb;
    cb.test_mode_path = test_mode_path;
    cb.device_info = device_info_cb;
    cb.os_type = 3;
    ASSERT_EQ(tnls_dp_init_ctx(&ctx_, &cb), 0);
    tnls_dp_set_collector(ctx_, collector_);
  }
  void TearDown() override {
    // SetUp may stop halfway, hence the null checks. The context goes first because it was given
    // the collector.
    if (ctx_ != nullptr) tnls_dp_free_ctx(ctx_);
    if (collector_ != nullptr) tunnelless_release(collector_);
    tnls_dp_set_clock(nullptr);
    log_level_store(&ld_tnls_dp.level, level_);
    tunnelless_set_api_host(nullptr);
    g_device = nullptr;
  }

  static const uint8_t* kProgramPart() {
    static const uint8_t part[UA_SIGNING_KEY_LEN] = {1, 1, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 1, 1, 1, 1, 1};
    return part;
  }
  static std::string key_hex() {
    std::string hex;
    for (size_t i = 0; i < UA_SIGNING_KEY_LEN; ++i) {
      char b[3];
      // Joins the two halves byte by byte as two hex digits each: the first bytes are 1 and 9, and
      // 1 XOR 9 is 8, written as "08". This is the form that openssl's hexkey option takes.
      std::snprintf(b, sizeof(b), "%02x", kProgramPart()[i] ^ kHostPart[i]);
      hex += b;
    }
    return hex;
  }

  // A scripted answer whose requests are recorded in order.
  struct Scripted {
    explicit Scripted(HttpResponse a) : script(std::move(a)) {}
    // The scripted answer doesn't depend on the request, so an empty one will do.
    HttpResponse answer() { return script.handler()(HttpRequest{}); }
    void set(HttpResponse a) { script.set(std::move(a)); }
    Script script;
  };
  void route(const std::string& path, Scripted& scripted) {
    // Holds the Scripted by reference, so set() in the middle of a test changes the next answer
    // without a new route. The request is recorded before it is answered, which means that refused
    // requests count as well.
    net_.api().route(path, [this, &scripted](const HttpRequest& r) {
      record(r);
      return scripted.answer();
    });
  }
  void record(const HttpRequest& r) {
    // The mutex guards seen_ here, in seen() and in total(), since the server's handlers and the
    // test both use it.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(r);
  }
  // Returns copies in order of arrival, so a test can examine them without the lock while more
  // requests come in.
  std::vector<HttpRequest> seen(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HttpRequest> out;
    for (const auto& r : seen_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  size_t total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

  std::string challenge_response() const {
    Proto__DtlsCmdV2__CertificateVpnClientResp resp =
        PROTO__DTLS_CMD_V2__CERTIFICATE_VPN_CLIENT_RESP__INIT;
    // protobuf-c writes an optional bytes field only if its has_ flag is set; without it the
    // packed message would lack the challenge.
    resp.has_challenge_encrypted = 1;
    // Points at encrypted_ without copying. The cast is needed for the C struct's non-const
    // pointer, and packing only reads from it.
    resp.challenge_encrypted.data =
        reinterpret_cast<uint8_t*>(const_cast<char*>(encrypted_.data()));
    resp.challenge_encrypted.len = encrypted_.size();
    std::string packed(proto__dtls_cmd_v2__certificate_vpn_client_resp__get_packed_size(&resp),
                       '\0');
    proto__dtls_cmd_v2__certificate_vpn_client_resp__pack(
        &resp, reinterpret_cast<uint8_t*>(packed.data()));
    return packed;
  }

  std::string hmac_of(const std::string& body) {
    // Has openssl compute the HMAC over the body as received, so the expected value doesn't come
    // from the code under test. The -r option prints the digest first, and its 32 bytes take up 64
    // hex digits.
    vesk::test::write_file(dir_.file("body"), body);
    std::string digest;
    EXPECT_EQ(vesk::test::run_command("openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                                          key_hex() + " -r " + dir_.file("body"),
                                      &digest),
              0);
    return digest.substr(0, 64);
  }

  int pass(bool forced) {
    // Keeps -1 if the pass never ran. Otherwise the result is 0 or the pending bits of the parts
    // that have to be tried again.
    int rc = -1;
    net_.run([&] { rc = collect_tnls_dp(ctx_, forced); });
    return rc;
  }

  NetworkFixture net_;
  vesk::test::TempDir dir_;
  Device device_;
  std::string encrypted_;
  Scripted posture_config{answer(
      200, R"({"posture_config_version":5,"posture_configs":{"antimalware":{}}})",
      {{"X-Vesk-posture_config_response_status", "POSTURE_CONFIG_OK"}})};
  // The ids 77 here and 88 for the challenge differ, so the following /office_info request shows
  // whether each ends up in its own field.
  Scripted submit{answer(200, "", {{"X-Vesk-report_id", "77"}})};
  Scripted hints{answer(200, "CN=device.test")};
  Scripted check{answer(200, "", {{"X-Vesk-cert_status", "CERT_OK"}})};
  Scripted validate{
      answer(200, "", {{"X-Vesk-cert_status", "CHALLENGE_OK"}, {"X-Vesk-report_id", "88"}})};
  std::mutex mutex_;
  std::vector<HttpRequest> seen_;
  tunnelless_collector_instance* collector_ = nullptr;
  tnls_dp_ctx* ctx_ = nullptr;
  // Read when the fixture is constructed, before SetUp raises the level.
  int32_t level_ = log_level_load(&ld_tnls_dp.level);
};

TEST_F(TunnellessPosture, ConfigurationReportAndCertificateCheck) {
  ASSERT_EQ(pass(true), 0);

  auto config = seen("/posture_config.json");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].method, "GET");
  // No posture_config_version in this first query, as SetUp cleared the stored configuration. The
  // second query further down has version 5 from the scripted answer.
  EXPECT_EQ(config[0].query, "os_type=OS_LINUX&account_id=99");
  // Only the posts that carry a report or a certificate are checked for a signature; the GET has
  // none.
  EXPECT_FALSE(config[0].has_header("X-Vesk-DP-HMAC"));
  EXPECT_EQ(get_dev_posture_config_version(POSTURE_CONFIG_TUNNELLESS), 5u);

  auto reports = seen("/submit_posture");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/protobuf");
  EXPECT_EQ(reports[0].header("X-Vesk-DP-HMAC"), hmac_of(reports[0].body));
  const std::string report = vesk::test::protoc_decode(
      "proto.dtls_cmd_v2.DevicePostureReportReq", "dtls_commands_v2.proto", reports[0].body);
  // The name comes from the mock document, so the report was really built from the collection.
  EXPECT_NE(report.find("Mock Antivirus"), std::string::npos) << report;

  ASSERT_EQ(seen("/get_certificate_hint").size(), 1u);
  auto certificates = seen("/check_certificate");
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0].header("X-Vesk-DP-HMAC"), hmac_of(certificates[0].body));
  const std::string request = vesk::test::protoc_decode(
      "proto.dtls_cmd_v2.CertificateVpnClientReq", "dtls_commands_v2.proto", certificates[0].body);
  EXPECT_NE(request.find("device_certificate:"), std::string::npos) << request;
  auto answers = seen("/validate_challenge");
  ASSERT_EQ(answers.size(), 1u);
  const std::string proof = vesk::test::protoc_decode(
      "proto.dtls_cmd_v2.CertificateVpnClientReq", "dtls_commands_v2.proto", answers[0].body);
  EXPECT_NE(proof.find(std::string("challenge: \"") + kChallenge + "\""), std::string::npos)
      << proof;
  EXPECT_TRUE(tnls_dp_last_cert_matched());

  // The next configuration fetch returns both report ids.
  net_.run([&] { ASSERT_EQ(tunnelless_fetch_configuration(collector_), ERR_OK); });
  const auto fetches = net_.api().requests();
  std::string last_fetch;
  // SetUp has already made one such request, without any ids, so the loop keeps the last one.
  for (const auto& r : fetches) {
    if (r.path == "/office_info") last_fetch = r.body;
  }
  EXPECT_NE(last_fetch.find(R"("dp_report_id":77,"cert_report_id":88)"), std::string::npos)
      << last_fetch;

  // Ten seconds later nothing is due.
  const size_t before = total();
  // The period is 600 seconds, so ten more make neither the report nor the certificate check due,
  // and no request at all may go out.
  g_now += 10;
  EXPECT_EQ(pass(false), 0);
  EXPECT_EQ(total(), before);

  // A forced pass asks for the configuration with its version, and tries the certificate that
  // matched last time before any hints.
  EXPECT_EQ(pass(true), 0);
  config = seen("/posture_config.json");
  ASSERT_EQ(config.size(), 2u);
  EXPECT_EQ(config[1].query, "os_type=OS_LINUX&posture_config_version=5&account_id=99");
  // The count of hints stays at 1 while that of certificates rises to 2: the remembered
  // certificate was sent straight away.
  EXPECT_EQ(seen("/get_certificate_hint").size(), 1u);
  EXPECT_EQ(seen("/check_certificate").size(), 2u);
}

TEST_F(TunnellessPosture, FailuresSetPendingBitsOncePerStreak) {
  submit.set(answer(500));
  hints.set(answer(200, ""));  // no hints: the check ends without failure
  LogCapture log;
  // Only the posture bit is set, because the empty hints ended the certificate check without an
  // error.
  EXPECT_EQ(pass(true), static_cast<int>(TNLS_DP_PENDING_POSTURE));
  EXPECT_TRUE(log.contains("failed to send device posture data. Try again later"));
  EXPECT_TRUE(log.contains("no hints found. Skip certificate check"));
  // The second failure in a row clears the pending bits: the next try waits for the period.
  EXPECT_EQ(pass(false), 0);
  // The clock hasn't moved, so this second report went out because of the pending bit and not
  // because the period was over.
  EXPECT_EQ(seen("/submit_posture").size(), 2u);
  EXPECT_EQ(pass(false), 0);
  // With the bits cleared and the clock standing still, the third pass sends nothing.
  EXPECT_EQ(seen("/submit_posture").size(), 2u);

  // An outdated configuration version fails the report even with a success status.
  submit.set(answer(200, "", {{"X-Vesk-posture_config_valid", "0"}}));
  log.clear();
  // The pending bit is back although the status is 200. The two earlier failures had ended their
  // streak, so this one counts as the first of a new streak.
  EXPECT_EQ(pass(true), static_cast<int>(TNLS_DP_PENDING_POSTURE));
  EXPECT_TRUE(log.contains("posture config version outdated"));

  // A lower-case header name is not the service's: the status stays unknown and the stored
  // configuration is kept; the report still goes out.
  posture_config.set(answer(200, R"({"posture_config_version":9})",
                            {{"x-vesk-posture_config_response_status", "POSTURE_CONFIG_OK"}}));
  submit.set(answer(200));
  log.clear();
  EXPECT_EQ(pass(true), 0);
  EXPECT_TRUE(log.contains("update_tnls_posture_config: response status: "));
  EXPECT_FALSE(log.contains("POSTURE_CONFIG_OK"));
  // Version 9 was in the body, but without a known status it isn't stored, and version 5 stays.
  EXPECT_EQ(get_dev_posture_config_version(POSTURE_CONFIG_TUNNELLESS), 5u);
}

TEST_F(TunnellessPosture, RepeatedCertificatesEndTheCheck) {
  // Switches the posture report off, so the result of the pass comes from the certificate check
  // alone.
  net_.office_info.set(json_answer(site({{"enable_device_posture_check", false}})));
  net_.run([&] { ASSERT_EQ(tunnelless_fetch_configuration(collector_), ERR_OK); });
  validate.set(answer(200, "", {{"X-Vesk-cert_status", "CHALLENGE_BAD"}}));
  // A rejected challenge followed by the same certificate again ends the check with 0, so no retry
  // is left pending.
  EXPECT_EQ(pass(true), 0);
  // The callback yields the same certificate every time: the second try ends the check.
  EXPECT_EQ(seen("/check_certificate").size(), 2u);
  // One call for each certificate sent. The number would keep growing if the repeated certificate
  // didn't end the loop.
  EXPECT_EQ(device_.certificate_calls.load(), 2);
  EXPECT_TRUE(seen("/submit_posture").empty());
  EXPECT_FALSE(tnls_dp_last_cert_matched());

  // A refused certificate fails the check.
  check.set(answer(200, "", {{"X-Vesk-cert_status", "CERT_BAD"}}));
  // Unlike the rejected challenge above, CERT_BAD sets the pending bit, so the check will be tried
  // again.
  EXPECT_EQ(pass(true), static_cast<int>(TNLS_DP_PENDING_CERTIFICATE));
}

TEST_F(TunnellessPosture, AccountZeroResetsTheConfigurationAndStillReports) {
  // Account 0 is a valid value for the parser, not a missing member, so the fetch below succeeds.
  net_.office_info.set(json_answer(site({{"acc", 0}, {"enable_certificate_check", false}})));
  net_.run([&] { ASSERT_EQ(tunnelless_fetch_configuration(collector_), ERR_OK); });
  EXPECT_EQ(pass(true), 0);
  // The configuration request carries the account id, and with account 0 it isn't sent at all; the
  // report goes out regardless.
  EXPECT_TRUE(seen("/posture_config.json").empty());
  EXPECT_EQ(seen("/submit_posture").size(), 1u);
  EXPECT_TRUE(seen("/get_certificate_hint").empty());
}

}  // namespace
