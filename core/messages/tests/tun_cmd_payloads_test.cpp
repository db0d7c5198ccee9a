/*
 * Covers the payloads carried inside tunnel commands: echo and path MTU answers, disconnect
 * requests, configuration updates and bypass reports. Answers are read back through read_answer,
 * which takes off the header and unpacks the envelope; the test then unpacks the payload.
 * Disconnect requests go through parse_disconnect_pbs into a disconnect_info that owns a copy of
 * its message, and two decision functions judge that record, one for the command and one for the
 * logout page. Configuration updates are read for a given OS type, and bypass reports are packed
 * and then read by protobuf-c or protoc.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "enums.pb-c.h"
#include "proto_peers.h"
#include "test_support.h"
#include "tun-cmd-envelope.h"
#include "tun-cmd-payloads.h"
#include "vesk-errors.h"
#include "vesk-unique.h"
#include "wire_bytes.h"

namespace {

// Reads an answer back through the receiving side: header, envelope and payload.
struct answer {
  vesk::pbc_ptr<Proto__DtlsCmdV2__Command> cmd;
};

// Returns void and fills a parameter because gtest's ASSERT macros need a function that returns
// nothing. The length in the header must account for the whole rest of the answer, so a byte too
// many or too few fails.
void read_answer(const uint8_t* out, size_t size, answer* a) {
  ASSERT_GE(size, TUN_MSG_HEADER_SIZE);
  EXPECT_EQ(out[0], 250);
  EXPECT_EQ(out[1], 0);
  // Low byte first: 0x10 0 0 0 is 16. The last byte is widened to uint32_t, since as an int a byte
  // of 128 or more shifted by 24 would reach the sign bit.
  const uint32_t len = out[4] | (out[5] << 8) | (out[6] << 16) | (uint32_t{out[7]} << 24);
  ASSERT_EQ(len + TUN_MSG_HEADER_SIZE, size);
  a->cmd.reset(proto__dtls_cmd_v2__command__unpack(nullptr, len, out + TUN_MSG_HEADER_SIZE));
  ASSERT_NE(a->cmd, nullptr);
  EXPECT_EQ(a->cmd->command_type, PROTO__DTLS_CMD_V2__COMMAND__TYPE__response);
  ASSERT_TRUE(a->cmd->has_command_payload);
}

TEST(TunCmdPayloads, EchoRepeatsPayloadAndCorrelationId) {
  for (size_t len : {size_t{0}, size_t{3}, size_t{100}}) {
    std::vector<uint8_t> bytes(len);
    // Steps of 7 give 100 different bytes, so a shifted or cut copy cannot pass for the original.
    for (size_t i = 0; i < len; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    for (bool present : {true, false}) {
      // A missing payload can have no bytes, so absence is tried with length 0 only, which leaves
      // four cases.
      if (!present && len > 0) continue;
      Proto__DtlsCmdV2__EchoReq req;
      proto__dtls_cmd_v2__echo_req__init(&req);
      req.has_payload = present;
      req.payload.data = bytes.data();
      req.payload.len = len;
      uint8_t out[TUN_CMD_ANSWER_BUFFER_SIZE];
      size_t size = sizeof(out);
      ASSERT_EQ(tun_cmd_answer_echo(&req, 0xdeadbeef, out, &size), 0);
      answer a;
      read_answer(out, size, &a);
      EXPECT_EQ(a.cmd->command_id, PROTO__DTLS_CMD_V2__COMMAND__ID__echo);
      EXPECT_EQ(a.cmd->correlation_id, 0xdeadbeefu);
      vesk::pbc_ptr<Proto__DtlsCmdV2__EchoResp> resp(proto__dtls_cmd_v2__echo_resp__unpack(
          nullptr, a.cmd->command_payload.len, a.cmd->command_payload.data));
      ASSERT_NE(resp, nullptr);
      // The payload field is on the wire even when the request had none.
      EXPECT_TRUE(resp->has_payload) << "len " << len << " present " << present;
      EXPECT_EQ(std::vector<uint8_t>(resp->payload.data, resp->payload.data + resp->payload.len),
                bytes);
    }
  }
}

TEST(TunCmdPayloads, EchoTooLargeForItsBufferIsRefused) {
  // Header 8 + envelope (2+2+5 for the fixed fields, 1+2 for the payload key and length) +
  // EchoResp (1+2 + n): the largest n that fits 2000 bytes is 1977.
  for (size_t n : {size_t{1977}, size_t{1978}}) {
    // Both sizes need a two-byte length prefix, so one more payload byte makes exactly one more
    // byte in total: 1977 gives 2000, which fills the buffer, and 1978 gives 2001.
    std::vector<uint8_t> bytes(n, 0x55);
    Proto__DtlsCmdV2__EchoReq req;
    proto__dtls_cmd_v2__echo_req__init(&req);
    req.has_payload = 1;
    req.payload.data = bytes.data();
    req.payload.len = n;
    uint8_t out[TUN_CMD_ANSWER_BUFFER_SIZE];
    size_t size = sizeof(out);
    const int rc = tun_cmd_answer_echo(&req, 1, out, &size);
    if (n == 1977) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(size, TUN_CMD_ANSWER_BUFFER_SIZE);
    } else {
      EXPECT_EQ(rc, -ERR_BUFFER_SPACE);
    }
  }
}

TEST(TunCmdPayloads, PathMtuAnswerNeedsMtuAndPadding) {
  struct probe {
    // What counts is that both fields are present: padding of length 0 is accepted, a missing one
    // is not. mtu is given a value in each row, so the refusal in the last row comes from has_mtu
    // alone.
    bool has_mtu;
    bool has_garbage;
    size_t garbage_len;
    int rc;
  } cases[] = {{true, true, 1400, 0},
               {true, true, 0, 0},
               {true, false, 0, -ERR_ARG},
               {false, true, 10, -ERR_ARG}};
  std::vector<uint8_t> garbage(1400, 0xee);
  for (const probe& p : cases) {
    Proto__DtlsCmdV2__PmtudTestReq req;
    proto__dtls_cmd_v2__pmtud_test_req__init(&req);
    req.has_mtu = p.has_mtu;
    req.mtu = 1300;
    req.has_garbage = p.has_garbage;
    req.garbage.data = garbage.data();
    req.garbage.len = p.garbage_len;
    uint8_t out[TUN_CMD_ANSWER_BUFFER_SIZE];
    size_t size = sizeof(out);
    ASSERT_EQ(tun_cmd_answer_pmtud(&req, 99, out, &size), p.rc);
    if (p.rc != 0) continue;
    answer a;
    read_answer(out, size, &a);
    EXPECT_EQ(a.cmd->correlation_id, 99u);
    vesk::pbc_ptr<Proto__DtlsCmdV2__PmtudTestResp> resp(proto__dtls_cmd_v2__pmtud_test_resp__unpack(
        nullptr, a.cmd->command_payload.len, a.cmd->command_payload.data));
    ASSERT_NE(resp, nullptr);
    EXPECT_TRUE(resp->has_mtu);
    EXPECT_EQ(resp->mtu, 1300u);
    EXPECT_EQ(a.cmd->command_payload.len, 5u);  // the padding is not sent back
  }
}

TEST(TunCmdPayloads, DisconnectReasonsMapToTheirErrors) {
  // Indexed by the reason number, one entry for each of the 16 values the loop tries. Reasons 0,
  // 4, 14 and 15 have no error of their own and give ERR_UNKNOWN.
  const int want[] = {ERR_UNKNOWN,
                      ERR_MFA_COOKIE_EXPIRED,
                      ERR_MFA_DEVICE_REVOKED,
                      ERR_SSO_COOKIE_EXPIRED,
                      ERR_UNKNOWN,
                      ERR_MFA_LOGIN_REQUIRED,
                      ERR_CERT_NEEDED,
                      ERR_CERT_CHALLENGE_NEEDED,
                      ERR_CERT_FAILED,
                      ERR_POSTURE_REPORT_FAILED,
                      ERR_MFA_SESSION_WILL_EXPIRE,
                      ERR_SSO_SESSION_WILL_EXPIRE,
                      ERR_POLICY_DECISION_CHANGED,
                      ERR_POSTURE_CONFIG_VERSION_CHANGED,
                      ERR_UNKNOWN,
                      ERR_UNKNOWN};
  for (int reason = 0; reason < 16; reason++) {
    Proto__DtlsCmdV2__DisconnectReq req;
    proto__dtls_cmd_v2__disconnect_req__init(&req);
    req.has_reason = 1;
    req.reason = static_cast<Proto__DtlsCmdV2__DisconnectReason>(reason);
    disconnect_info info;
    EXPECT_EQ(parse_disconnect_pbs(&req, &info), -want[reason]) << reason;
    EXPECT_EQ(info.code, -want[reason]);
    disconnect_info_release(&info);
  }
  // Reported to the failure callback: 0, 2, 4 to 9 and above 13.
  const std::set<int> quiet = {1, 3, 10, 11, 12, 13};
  for (int reason = 0; reason < 16; reason++)
    EXPECT_EQ(disconnect_reason_is_reported(reason), quiet.count(reason) == 0) << reason;
}

TEST(TunCmdPayloads, DisconnectNumbersOutsideTheEnumerationsAreKeptAsNumbers) {
  using vesk::wire::varint_field;
  // Field 1 is the reason, 3 the confidence level, 4 and 5 the access levels. A reason of -1 is
  // unknown but present, so the other fields are still read, unlike in a request without a reason.
  const std::string bytes = varint_field(1, -1) + varint_field(3, -5) +
                            varint_field(4, INT32_MIN) + varint_field(5, 1000);
  vesk::pbc_ptr<Proto__DtlsCmdV2__DisconnectReq> req(proto__dtls_cmd_v2__disconnect_req__unpack(
      nullptr, bytes.size(), vesk::wire::data_of(bytes)));
  ASSERT_NE(req, nullptr);
  disconnect_info info;
  EXPECT_EQ(parse_disconnect_pbs(req.get(), &info), -ERR_UNKNOWN);
  EXPECT_EQ(info.confidence_level, -5);
  EXPECT_EQ(info.access_level, INT32_MIN);
  EXPECT_EQ(info.access_level_for_high_confidence, 1000);
  // Reason -1 is neither 10 nor 11, the two warning reasons, so the session is taken as expired.
  EXPECT_EQ(disconnect_command_action(&info), DISCONNECT_EXPIRED);
  EXPECT_TRUE(disconnect_reason_is_reported(-1));
  disconnect_info_release(&info);
}

// The reason acts as a gate: expiry, message and grace time are all set in the request, yet
// without a reason the record keeps its defaults.
TEST(TunCmdPayloads, DisconnectWithoutReasonReadsNothingElse) {
  Proto__DtlsCmdV2__DisconnectReq req;
  proto__dtls_cmd_v2__disconnect_req__init(&req);
  req.has_time_to_expire_sec = 1;
  req.time_to_expire_sec = 30;
  req.access_policy_message = const_cast<char*>("policy");
  req.has_grace_time = 1;
  req.grace_time = 1;
  disconnect_info info;
  EXPECT_EQ(parse_disconnect_pbs(&req, &info), -ERR_UNKNOWN);
  EXPECT_EQ(info.time_to_expire, 0);
  EXPECT_EQ(info.message, nullptr);
  EXPECT_FALSE(info.grace);
}

TEST(TunCmdPayloads, DisconnectKeepsLevelsMessageAndExpiry) {
  Proto__DtlsCmdV2__DisconnectReq req;
  proto__dtls_cmd_v2__disconnect_req__init(&req);
  req.has_reason = 1;
  req.reason = PROTO__DTLS_CMD_V2__DISCONNECT_REASON__POLICY_DECISION_CHANGED;
  req.has_sdp_host_confidence_level = 1;
  req.sdp_host_confidence_level = PROTO__CONFIDENCE_LEVEL__LOW;
  req.has_sdp_host_access_level = 1;
  req.sdp_host_access_level = PROTO__ACCESS_LEVEL__INTERNET_ONLY;
  req.has_sdp_host_access_level_for_high_confidence = 1;
  req.sdp_host_access_level_for_high_confidence = PROTO__ACCESS_LEVEL__NO_ACCESS;
  req.access_policy_message = const_cast<char*>("ask IT");
  disconnect_info info;
  parse_disconnect_pbs(&req, &info);
  EXPECT_EQ(info.confidence_level, 1);
  EXPECT_EQ(info.access_level, 1);
  EXPECT_EQ(info.access_level_for_high_confidence, 3);
  ASSERT_NE(info.message, nullptr);
  EXPECT_STREQ(info.message, "ask IT");
  EXPECT_NE(info.message, req.access_policy_message);  // a copy the record owns
  // Release comes before the record is filled a second time, because it still owns the first
  // message.
  disconnect_info_release(&info);
  EXPECT_EQ(info.message, nullptr);

  req.access_policy_message = const_cast<char*>("");  // an empty text is not kept
  parse_disconnect_pbs(&req, &info);
  EXPECT_EQ(info.message, nullptr);
}

TEST(TunCmdPayloads, ExpiryDecisionDiffersBetweenCommandAndLogoutPage) {
  // For the command, reasons 10 and 11 warn only with a positive time and no grace, and otherwise
  // have no effect; the other reasons listed end the session whatever the time. In these rows the
  // logout page follows time and grace alone: a positive time without grace warns, all else is
  // expired. So reason 3 with 120 seconds is EXPIRED for the command and WILL_EXPIRE for the page.
  struct probe {
    int reason;
    bool has_expire;
    int64_t expire;
    bool grace;
    disconnect_action command;
    disconnect_action logout;
  } cases[] = {
      {11, true, 0, false, DISCONNECT_NO_EFFECT, DISCONNECT_EXPIRED},
      {11, true, 120, false, DISCONNECT_WILL_EXPIRE, DISCONNECT_WILL_EXPIRE},
      {10, true, 120, true, DISCONNECT_NO_EFFECT, DISCONNECT_EXPIRED},
      {10, false, 0, false, DISCONNECT_NO_EFFECT, DISCONNECT_EXPIRED},
      {3, true, 120, false, DISCONNECT_EXPIRED, DISCONNECT_WILL_EXPIRE},
      {4, false, 0, false, DISCONNECT_EXPIRED, DISCONNECT_EXPIRED},
      {1, true, -5, false, DISCONNECT_EXPIRED, DISCONNECT_EXPIRED},
  };
  for (const probe& p : cases) {
    Proto__DtlsCmdV2__DisconnectReq req;
    proto__dtls_cmd_v2__disconnect_req__init(&req);
    req.has_reason = 1;
    req.reason = static_cast<Proto__DtlsCmdV2__DisconnectReason>(p.reason);
    req.has_time_to_expire_sec = p.has_expire;
    req.time_to_expire_sec = p.expire;
    req.has_grace_time = 1;
    req.grace_time = p.grace;
    disconnect_info info;
    parse_disconnect_pbs(&req, &info);
    EXPECT_EQ(disconnect_command_action(&info), p.command) << p.reason << " " << p.expire;
    EXPECT_EQ(disconnect_logout_action(&info), p.logout) << p.reason << " " << p.expire;
  }
}

TEST(TunCmdPayloads, ConfigurationUpdateStoresEachOsSwitch) {
  Proto__DtlsCmdV2__ConfigurationUpdateReq req;
  proto__dtls_cmd_v2__configuration_update_req__init(&req);
  req.has_never_off_enabled = 1;  // the Windows switch only
  req.never_off_enabled = 1;
  always_on_update update;
  // The caller is Linux and only the Windows switch is on, so enabled is false. The Windows value
  // is still recorded: os_flag keeps the switches as sent, while enabled is the decision for one
  // OS.
  configuration_update_read(&req, PROTO__CLIENT_OS_TYPE__OS_LINUX, &update);
  EXPECT_FALSE(update.enabled);
  EXPECT_TRUE(update.has_os_flag[ALWAYS_ON_OS_WINDOWS]);
  EXPECT_TRUE(update.os_flag[ALWAYS_ON_OS_WINDOWS]);
  EXPECT_FALSE(update.has_os_flag[ALWAYS_ON_OS_LINUX]);

  req.has_never_off_enabled_linux = 1;
  req.never_off_enabled_linux = 1;
  req.has_never_off_enabled_android = 1;
  // Present but off: has_os_flag must become true while os_flag stays false, so a switch that was
  // sent as off differs from one not sent.
  req.never_off_enabled_android = 0;
  req.has_override_active = 1;
  req.override_active = 1;
  req.has_start_minimized = 1;
  req.start_minimized = 1;
  req.has_connect_on_boot = 1;
  req.connect_on_boot = 1;
  configuration_update_read(&req, PROTO__CLIENT_OS_TYPE__OS_LINUX, &update);
  EXPECT_TRUE(update.enabled);
  EXPECT_TRUE(update.allow_bypass);
  EXPECT_TRUE(update.start_minimized);
  // The request asks for connect_on_boot, but for Linux it is not taken over, while
  // start_minimized is.
  EXPECT_FALSE(update.connect_on_boot);
  EXPECT_TRUE(update.has_os_flag[ALWAYS_ON_OS_ANDROID]);
  EXPECT_FALSE(update.os_flag[ALWAYS_ON_OS_ANDROID]);

  // ChromeOS reads the Android switch.
  configuration_update_read(&req, PROTO__CLIENT_OS_TYPE__OS_CHROME, &update);
  // The same request now gives false, since the Android switch is off although the Linux one is
  // on.
  EXPECT_FALSE(update.enabled);
  EXPECT_EQ(always_on_os_for_type(PROTO__CLIENT_OS_TYPE__OS_CHROME), ALWAYS_ON_OS_ANDROID);
  EXPECT_EQ(always_on_os_for_type(7), -1);
}

TEST(TunCmdPayloads, AlwaysOnTextNeverCarriesTheSeed) {
  const uint8_t seed[] = "s3cr3t-seed-0123456789";
  Proto__DtlsCmdV2__ConfigurationUpdateReq req;
  proto__dtls_cmd_v2__configuration_update_req__init(&req);
  req.has_never_off_bypass_seed = 1;
  req.never_off_bypass_seed.data = const_cast<uint8_t*>(seed);
  // One less than the array, to leave out the terminating zero; the seed is 22 bytes.
  req.never_off_bypass_seed.len = sizeof(seed) - 1;
  req.has_never_off_enabled_linux = 1;
  req.never_off_enabled_linux = 1;
  req.has_override_active = 1;
  req.override_active = 1;
  always_on_update update;
  configuration_update_read(&req, PROTO__CLIENT_OS_TYPE__OS_LINUX, &update);
  EXPECT_TRUE(update.has_bypass_seed);
  EXPECT_EQ(update.bypass_seed, "s3cr3t-seed-0123456789");
  const std::string text = always_on_config_json(&update);
  // The whole text is compared, so a change in spacing or key order fails too. The mask has 16
  // characters for a seed of 22 bytes, so its length is not that of the seed.
  EXPECT_EQ(text,
            "{\n   \"always_on\": {\n     \"enabled\" : true,\n     \"bypass_seed\" : "
            "\"________________\",\n     \"connect_on_boot\": false,\n     \"start_minimized\": "
            "false,\n     \"allow_bypass\": true\n   }\n}");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

TEST(TunCmdPayloads, BypassReportCarriesOneEntryWithItsReasonCut) {
  const std::string reason(250, 'r');
  // The reason is 250 bytes long and the report carries at most 200, so the last 50 are dropped.
  bypass_report_entry entry = {1734540000, 1, 900, reason.c_str()};
  std::vector<uint8_t> payload;
  ASSERT_EQ(bypass_report_pack(&entry, &payload), 0);

  vesk::pbc_ptr<Proto__DtlsCmdV2__ReportNeverOffBypassReq> report(
      proto__dtls_cmd_v2__report_never_off_bypass_req__unpack(nullptr, payload.size(),
                                                              payload.data()));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->n_timestamps, 0u);
  ASSERT_EQ(report->n_bypass_requests, 1u);
  const auto* b = report->bypass_requests[0];
  EXPECT_TRUE(b->has_bypass_timestamp && b->has_bypass_method && b->has_bypass_duration_sec);
  EXPECT_EQ(b->bypass_timestamp, 1734540000);
  EXPECT_EQ(static_cast<int>(b->bypass_method), 1);
  EXPECT_EQ(b->bypass_duration_sec, 900u);
  EXPECT_EQ(std::string(b->bypass_reason), std::string(200, 'r'));

  // A method of 0 is still on the wire, as protoc shows.
  entry = {5, 0, 0, "short"};
  ASSERT_EQ(bypass_report_pack(&entry, &payload), 0);
  const std::string text =
      vesk::proto_peers::protoc_decode("proto.dtls_cmd_v2.ReportNeverOffBypassReq", payload);
  EXPECT_NE(text.find("bypass_timestamp: 5"), std::string::npos) << text;
  // The search stops after the key, because protoc prints a declared enum value by name and the
  // name for 0 is not the subject.
  EXPECT_NE(text.find("bypass_method: "), std::string::npos) << text;
  EXPECT_NE(text.find("bypass_duration_sec: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("bypass_reason: \"short\""), std::string::npos) << text;

  // The whole command fits the sender's buffer even with the longest reason.
  entry = {INT64_MAX, 2, UINT32_MAX, reason.c_str()};
  // With time and duration at the top of their types and the reason cut to 200 bytes, a longer
  // reason could not make the payload grow; header and envelope must still fit around it.
  ASSERT_EQ(bypass_report_pack(&entry, &payload), 0);
  uint8_t out[TUN_CMD_BYPASS_REPORT_BUFFER_SIZE];
  size_t size = sizeof(out);
  EXPECT_EQ(prepare_tun_cmd_v2(PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass,
                               PROTO__DTLS_CMD_V2__COMMAND__TYPE__request, payload.data(),
                               payload.size(), out, &size, 7),
            0);
}

TEST(TunCmdPayloads, BypassReasonIsNeverCutInsideACharacter) {
  // 199 ASCII bytes then a two-byte character: byte 200 would split it.
  const std::string reason = std::string(199, 'a') + "\xc3\xa9" + "tail";
  // The two-byte character takes bytes 200 and 201, so a cut at 200 would leave its first byte
  // alone; the cut moves back to 199 and drops the character whole.
  EXPECT_EQ(bypass_reason_cut(reason.c_str()), std::string(199, 'a'));
  // One ASCII byte fewer puts the character at bytes 199 and 200, so it just fits and stays.
  const std::string exact = std::string(198, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(bypass_reason_cut(exact.c_str()), std::string(198, 'a') + "\xc3\xa9");
  EXPECT_EQ(bypass_reason_cut(nullptr), "");
  EXPECT_EQ(bypass_reason_cut("ok"), "ok");
}

}  // namespace
