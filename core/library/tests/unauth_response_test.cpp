/*
 * Exercises the parser that turns the JSON text of a registration answer into a record, and the
 * freeing of that record. The tests hand text to the parser and read the fields back, from
 * defaults and mistyped keys to derived values: a user code found in a link or a message, a hint
 * and a challenge unpacked from base64 protobuf. Parsed records are held by an owning pointer,
 * except in the last test, which calls the raw parse and free functions. The posture test installs
 * a parser hook and has to remove it again.
 */
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dtls_commands_v2.pb-c.h"
#include "rt_utils.h"
#include "test_support.h"
#include "vesk-unauth-response.h"

namespace {

using vesk::test::LogCapture;

// Maps a null field to a visible marker, so that a failed comparison tells null from an empty
// string and no std::string is built from a null pointer.
std::string text_of(const vesk_cstr& text) { return text == nullptr ? "<null>" : text.get(); }

std::string ip(uint32_t address) {
  char buffer[INET_ADDRSTRLEN] = "";
  in_addr in{};
  // inet_ntop reads the value in network byte order, so the record's addresses are compared
  // without swapping bytes.
  in.s_addr = address;
  return inet_ntop(AF_INET, &in, buffer, sizeof(buffer));
}

TEST(UnauthResponse, AnEmptyObjectTakesEveryDefault) {
  unauth_response_ptr r = unauth_tun_parse_register_json("{}");
  ASSERT_NE(r, nullptr);
  // A missing result becomes 13, which keeps it apart from an explicit 0. In the same way a
  // missing site is -1, while a missing account is 0.
  EXPECT_EQ(r->vpn_reg_result, 13u);
  EXPECT_EQ(r->site_id, -1);
  EXPECT_EQ(r->account_id, 0u);
  EXPECT_EQ(r->token, nullptr);
  EXPECT_EQ(r->user_code, nullptr);
  EXPECT_EQ(r->message, nullptr);
  EXPECT_EQ(r->challenge, nullptr);
  EXPECT_EQ(r->dns_server1, 0u);
  EXPECT_FALSE(r->authenticated);
  EXPECT_EQ(r->out_of_range_key, nullptr);
}

TEST(UnauthResponse, InvalidTextYieldsNoRecord) {
  // Well-formed JSON is not enough: an array and a bare string are refused like the cut-off texts,
  // because the top level must be an object. The capture is made anew for each text, so each
  // refusal has to log by itself.
  for (const char* text : {"", "{", "[1,2]", "\"ws\"", "nul"}) {
    LogCapture log;
    EXPECT_EQ(unauth_tun_parse_register_json(text), nullptr) << text;
    EXPECT_TRUE(log.contains("received invalid register response from server"));
  }
  EXPECT_EQ(unauth_tun_parse_register_json(nullptr), nullptr);
}

TEST(UnauthResponse, FieldsOfAFullAnswer) {
  unauth_response_ptr r = unauth_tun_parse_register_json(R"({
    "version":"2","user":"ann","account":"acme","ws":"acme-ws","account_id":42,"site_id":7,
    "vpn_reg_result":0,"tunnel_id":"t-1","vpn_reg_result_text":"ok","login_status":3,
    "login_status_text":"fine","authenticated":"true","token":"tok","ep_token":"ep",
    "registered":true,"error":false,"ip":"10.8.0.2","service_range":"10.41.0.0-10.41.0.255",
    "location":"https://id.test/next","dns_servers":["10.0.0.1","10.0.0.2","10.0.0.3"],
    "error_description":"none","cert_required":true,"device_posture_required":"True",
    "device_posture":12884901888,"cert_hint":"hint","ext_browser":true,"office_mode":true,
    "idp_token_validity":true,"country_code":"DE","latitude":48.1,"longitude":11.5,
    "device_posture_cache_enabled":true})");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text_of(r->version), "2");
  EXPECT_EQ(text_of(r->workspace), "acme-ws");
  EXPECT_EQ(r->account_id, 42u);
  EXPECT_EQ(r->site_id, 7);
  EXPECT_EQ(r->vpn_reg_result, 0u);
  EXPECT_EQ(r->login_status, 3u);
  EXPECT_TRUE(r->authenticated) << "boolean text";
  EXPECT_TRUE(r->registered);
  // The answer spells this one "True" and authenticated "true", so boolean text is accepted with a
  // capital letter too.
  EXPECT_TRUE(r->device_posture_required);
  EXPECT_EQ(text_of(r->token), "tok");
  EXPECT_EQ(text_of(r->ep_token), "ep");
  EXPECT_EQ(ip(r->dns_server1), "10.0.0.1");
  EXPECT_EQ(ip(r->dns_server2), "10.0.0.2") << "the first two servers";
  // 12884901888 is 3 * 2^32, so its low 32 bits are zero and the check would fail if the value
  // passed through a 32-bit integer on its way to either field.
  EXPECT_EQ(r->device_posture, 12884901888u);
  EXPECT_EQ(r->posture_config.posture_products_bitmask, 12884901888u);
  EXPECT_EQ(text_of(r->cert_hint), "hint");
  EXPECT_TRUE(r->office_mode);
  EXPECT_TRUE(r->idp_token_validity);
  EXPECT_TRUE(r->device_posture_cache_enabled);
  EXPECT_DOUBLE_EQ(r->latitude, 48.1);
  EXPECT_EQ(text_of(r->country_code), "DE");
}

TEST(UnauthResponse, KeysOfAnotherTypeOrOutOfRangeTakeTheirDefaults) {
  unauth_response_ptr r = unauth_tun_parse_register_json(
      R"({"user":5,"token":true,"account_id":"7","authenticated":1,"dns_servers":"10.0.0.1",
          "site_id":1,"vpn_reg_result":-1,"account_id":4294967296})");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->user, nullptr);
  EXPECT_EQ(r->token, nullptr);
  // The number 1 does not count as a boolean here, unlike the text "true" in the full answer.
  EXPECT_FALSE(r->authenticated);
  EXPECT_EQ(r->dns_server1, 0u);
  // -1 does not fit the unsigned result, so the field falls back to 13, the same value as for an
  // absent key. The record is still returned, with the key's name noted in it.
  EXPECT_EQ(r->vpn_reg_result, 13u);
  EXPECT_STREQ(r->out_of_range_key, "vpn_reg_result") << "the first number that did not fit";

  r = unauth_tun_parse_register_json(R"({"dns_servers":["x","0.0.0.0","::1","10.1.1.1",7]})");
  EXPECT_EQ(ip(r->dns_server1), "10.1.1.1") << "an invalid first element is skipped";
  EXPECT_EQ(r->dns_server2, 0u);
}

TEST(UnauthResponse, DeviceAuthorizationDerivesTheUserCodeAndMessage) {
  struct Case {
    const char* authorization;
    const char* user_code;
    const char* message;
  };
  // The code can come from its own key, from the link's user_code parameter, which ends at & or #,
  // or from the message. An empty parameter or one named my_user_code does not count, and the
  // message is searched instead. There a run of capitals and digits must stand alone: 6, 7 and 8
  // characters pass (ABCD12, KQ7ZP2M, ABCDEFGH), 5 do not (ABCDE), and a lower-case letter
  // touching the run rules it out.
  const Case cases[] = {
      {R"({"user_code":"ABC-123","message":"go"})", "ABC-123", "go"},
      {R"({"verification_url_complete":"https://id.test/d?x=1&user_code=QX7Z#frag"})", "QX7Z",
       "To sign in, use a web browser to open the page https://id.test/d?x=1&user_code=QX7Z#frag "
       "and enter the code QX7Z to authenticate."},
      {R"({"verification_url_complete":"https://id.test/d?user_code=&other=1",
           "message":"Enter KQ7ZP2M."})",
       "KQ7ZP2M", "Enter KQ7ZP2M."},
      {R"({"verification_url_complete":"https://id.test/d?my_user_code=NOPE",
           "message":"Your code: ABCD12 now"})",
       "ABCD12", "Your code: ABCD12 now"},
      {R"({"message":"code ABCDE is short"})", nullptr, "code ABCDE is short"},
      {R"({"message":"code xABCDEF1 or ABCDEF1x do not stand alone"})", nullptr,
       "code xABCDEF1 or ABCDEF1x do not stand alone"},
      {R"({"message":"ABCDEFGH"})", "ABCDEFGH", "ABCDEFGH"},
      {R"({"user_code":"UC1","verification_url":"https://id.test/device"})", "UC1",
       "To sign in, use a web browser to open the page https://id.test/device and enter the code "
       "UC1 to authenticate."},
      {R"({"user_code":"UC1"})", "UC1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    const std::string json = std::string(R"({"device_authorization":)") + c.authorization + "}";
    unauth_response_ptr r = unauth_tun_parse_register_json(json.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(text_of(r->user_code), c.user_code ? c.user_code : "<null>");
    // A message in the answer is kept as it is. Without one, the sentence is composed from a link
    // and the code; with UC1 but no link it stays null.
    EXPECT_EQ(text_of(r->message), c.message ? c.message : "<null>");
  }

  unauth_response_ptr r = unauth_tun_parse_register_json(
      R"({"device_authorization":{"device_code":"dc","interval":5,"expires_in":900,
          "verification_url":"https://id.test/device","interval_extra":1}})");
  EXPECT_EQ(text_of(r->device_code), "dc");
  // The key interval_extra shares its beginning with interval but must not replace the 5.
  EXPECT_EQ(r->interval, 5u);
  EXPECT_EQ(r->expires_in, 900u);
}

// Builds the text for cert_resp_b64: a protobuf message, packed and then base64 encoded. An empty
// challenge leaves the presence flag unset, so the field is left out of the packed bytes.
std::string certificate_answer_b64(const char* hint, const std::string& challenge) {
  Proto__DtlsCmdV2__CertificateVpnClientResp resp =
      PROTO__DTLS_CMD_V2__CERTIFICATE_VPN_CLIENT_RESP__INIT;
  // The casts are needed because the message struct has non-const pointers. Packing just reads
  // through them, and resp borrows the memory of both arguments without owning it.
  resp.certificate_hint = const_cast<char*>(hint);
  if (!challenge.empty()) {
    resp.has_challenge_encrypted = true;
    resp.challenge_encrypted.data = reinterpret_cast<uint8_t*>(const_cast<char*>(challenge.data()));
    resp.challenge_encrypted.len = challenge.size();
  }
  // The size is taken after all fields are set, since pack writes the whole message without
  // checking the buffer's length.
  std::string packed(proto__dtls_cmd_v2__certificate_vpn_client_resp__get_packed_size(&resp), '\0');
  proto__dtls_cmd_v2__certificate_vpn_client_resp__pack(&resp,
                                                        reinterpret_cast<uint8_t*>(packed.data()));
  return vesk::rt::base64Encode(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
}

TEST(UnauthResponse, CertificateAnswerCountsOnlyForTheCertificateSteps) {
  // The explicit length of 3 keeps the zero byte in the middle; without it the string would end
  // after the first byte.
  const std::string b64 = certificate_answer_b64("from-answer", std::string("\x01\x00\x02", 3));
  struct Case {
    int result;
    const char* b64;
    const char* hint;
    size_t challenge_len;
  };
  // Results 8 and 9 take hint and challenge from the encoded answer, while 0 and 11 ignore the
  // same payload. When the payload of a 9 cannot be used, the plain cert_hint stays and the
  // challenge is empty.
  const Case cases[] = {
      {9, b64.c_str(), "from-answer", 3}, {8, b64.c_str(), "from-answer", 3},
      {0, b64.c_str(), "plain", 0},       {11, b64.c_str(), "plain", 0},
      {9, "!!!not base64", "plain", 0},   {9, "AAAA", "plain", 0},  // decodes, does not unpack
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string json = "{\"vpn_reg_result\":" + std::to_string(c.result) +
                             R"(,"cert_hint":"plain","cert_resp_b64":")" + c.b64 + "\"}";
    unauth_response_ptr r = unauth_tun_parse_register_json(json.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(text_of(r->cert_hint), c.hint);
    EXPECT_EQ(r->challenge_len, c.challenge_len);
    if (c.challenge_len > 0) {
      EXPECT_EQ(std::memcmp(r->challenge.get(), "\x01\x00\x02", 3), 0);
    }
  }
}

TEST(UnauthResponse, PostureConfigurationGoesThroughTheInstalledParser) {
  // Static, because the hook is a lambda without captures and could not reach an ordinary local
  // variable.
  static uint64_t seen_bitmask = 0;
  vesk_set_parse_dev_posture_config([](const cJSON* object, vesk_dev_posture_config_t* config) {
    seen_bitmask = config->posture_products_bitmask;
    const cJSON* version = cJSON_GetObjectItem(object, "posture_config_version");
    if (cJSON_IsNumber(version)) config->posture_config_version = version->valueint;
    return true;
  });
  unauth_response_ptr r =
      unauth_tun_parse_register_json(R"({"device_posture":6,"posture_config_version":4})");
  // Removed before the checks, so that the hook does not stay installed for later tests.
  vesk_set_parse_dev_posture_config(nullptr);
  EXPECT_EQ(seen_bitmask, 6u) << "the bitmask is in place before the parser runs";
  EXPECT_EQ(r->posture_config.posture_config_version, 4u);
}

TEST(UnauthResponse, FreeingClearsTheRecordAndLogs) {
  // This function returns a raw pointer, so the test has to free the record itself. The internal
  // call resets the fields but leaves the struct readable, which is why they can be checked before
  // the record is given up.
  unauth_tunnel_register_response* r =
      vesk_parse_unauth_tunnel_register_response(R"({"token":"secret-token","site_id":3})");
  ASSERT_NE(r, nullptr);
  LogCapture log;
  vesk_free_unauth_tunnel_register_response_internal(r);
  EXPECT_EQ(r->token, nullptr);
  EXPECT_EQ(r->site_id, -1);
  vesk_free_unauth_tunnel_register_response(r);
  // Null is accepted, so callers need no check of their own.
  vesk_free_unauth_tunnel_register_response(nullptr);
  EXPECT_TRUE(log.contains("vesk_free_unauth_tunnel_register_response -->"));
  EXPECT_TRUE(log.contains("vesk_free_unauth_tunnel_register_response <--"));
  // The token was stored in the record while the log was captured, and freeing must not write it
  // out.
  EXPECT_FALSE(log.contains("secret-token"));
}

}  // namespace
