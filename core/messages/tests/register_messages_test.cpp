/*
 * Checks the registration messages: the request made from a device_info and a set of switches, the
 * reading of the PoP's answer, and the certificate steps. linux_device and valid_answer give
 * complete input, which the tests then alter where a case needs it. Requests are read back through
 * the C++ classes, protoc or python, while answers are written with the C++ classes and unpacked
 * with the C binding before the code under test reads them. Several tests pass the same output
 * object to call after call, so a read has to replace what the one before it left there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb.h"
#include "enums.pb-c.h"
#include "proto_peers.h"
#include "register-messages.h"
#include "rt_utils.h"
#include "test_support.h"
#include "vesk-errors.h"
#include "vesk-unique.h"
#include "wire_bytes.h"

namespace {

namespace pb = proto::dtls_cmd_v2;

device_info linux_device() {
  device_info info;
  // What is not set below must be zero, because the request filler reads those members too: the
  // MAC address and UUID go out as empty texts, and an address count of 0 gives an empty list.
  memset(&info, 0, sizeof(info));
  info.device_id = 0x0000a1b2c3d4e5f6ULL;
  info.conn_type = 3;
  info.os_type = 3;
  info.device_category = proto::DEVICE_CATEGORY_DESKTOP;
  info.client_version_number = 9678;
  info.device_uptime = 1734500000;
  // These 19 characters are as many as the request carries from os_version;
  // DeviceInfoIsPrintedFieldByField shows the cut at 19.
  strcpy(info.os_version, "Debian GNU/Linux 12");
  strcpy(info.device_type, "Linux");
  strcpy(info.client_version_name, "6.0.1.9678");
  // The visible id is the low six bytes of device_id, lowest byte first: 0xa1b2c3d4e5f6 becomes
  // f6:e5:d4:c3:b2:a1.
  register_visible_device_id(info.device_id, info.visible_device_id);
  strcpy(info.visible_device_name, "thin-client-07");
  return info;
}

const register_switches kDaemonSwitches = {true, true, false, true, false};

// The rows show what the switches add to a fixed base. With all of them off, 0x4052C00000000 is
// still sent. The first two together add bits 12, 36 and 41, which gives 0x4073C00001000, and the
// fourth adds bit 51, which gives 0xC073C00001000. The third and fifth are only switched on
// together, where they add bit 49 and set the higher word to 4.
TEST(RegisterMessages, CapabilityBitsFollowTheSwitches) {
  struct probe {
    register_switches switches;
    uint64_t capabilities;
    uint64_t higher;
  } cases[] = {
      {{true, true, false, true, false}, 0xC073C00001000ULL, 0},
      {{true, true, false, false, false}, 0x4073C00001000ULL, 0},
      {{false, false, false, false, false}, 0x4052C00000000ULL, 0},
      {{true, true, true, true, true}, 0xE073C00001000ULL, 4},
  };
  for (const probe& p : cases) {
    uint64_t caps = 0;
    uint64_t higher = 0;
    register_capabilities(&p.switches, &caps, &higher);
    EXPECT_EQ(caps, p.capabilities) << std::hex << caps;
    EXPECT_EQ(higher, p.higher);
  }
  EXPECT_EQ(0xC073C00001000ULL, 3385653999964160ULL);
}

// Presence matters here as much as the value: is_tcp is passed as false and capabilities_higher is
// 0, yet both must be set. client_config_version is not taken from device_info; the filler
// supplies the 2. The cookies and the SSO session must stay unset, not be sent empty.
TEST(RegisterMessages, LinuxRequestCarriesEveryAlwaysSetField) {
  const device_info info = linux_device();
  pb::RegisterVpnClientReq req;
  register_request_fill(&info, &kDaemonSwitches, false, &req);
  EXPECT_EQ(req.device_id(), info.device_id);
  EXPECT_EQ(req.device_type(), "Linux");
  EXPECT_EQ(req.os_type(), proto::OS_LINUX);
  EXPECT_EQ(req.os_version(), "Debian GNU/Linux 12");
  EXPECT_EQ(req.client_version_name(), "6.0.1.9678");
  EXPECT_EQ(req.client_version_number(), 9678u);
  EXPECT_EQ(req.client_config_version(), 2u);
  EXPECT_EQ(req.visible_device_id(), "f6:e5:d4:c3:b2:a1");
  EXPECT_EQ(req.capabilities(), 0xC073C00001000ULL);
  EXPECT_TRUE(req.has_capabilities_higher());
  EXPECT_EQ(req.capabilities_higher(), 0u);
  EXPECT_TRUE(req.has_is_tcp());
  // Empty on Linux, but on the wire.
  EXPECT_TRUE(req.has_device_mac_address());
  EXPECT_TRUE(req.has_device_uuid());
  EXPECT_TRUE(req.has_client_release_group());
  EXPECT_EQ(req.all_mac_addresses_size(), 0);
  EXPECT_FALSE(req.has_mfa_cookie());
  EXPECT_FALSE(req.has_sso_session());
  EXPECT_FALSE(req.has_sso_cookie());
  EXPECT_FALSE(req.has_client_core_version());
}

TEST(RegisterMessages, DeviceInfoIsPrintedFieldByField) {
  device_info info = linux_device();
  memset(info.os_version, 'x', sizeof(info.os_version));  // no terminator: never read past it
  vesk::test::LogCapture log;
  print_device_info(&info);
  EXPECT_TRUE(log.contains("device id             : 177789161760246"));
  // This match would also accept a longer run of x, so the exact length of 19 is settled by the
  // request check at the end.
  EXPECT_TRUE(log.contains("os_version            : xxxxxxxxxxxxxxxxxxx"));
  EXPECT_TRUE(log.contains("visible_device_id     : f6:e5:d4:c3:b2:a1"));
  EXPECT_TRUE(log.contains("client_release_group  : 0"));
  pb::RegisterVpnClientReq req;
  register_request_fill(&info, &kDaemonSwitches, false, &req);
  EXPECT_EQ(req.os_version(), std::string(19, 'x'));
}

// Each number is checked against its own range, and one that falls outside becomes 0 without
// touching the others. Category 5 passes and 6 does not, connectivity 3 passes and 4 does not, OS
// 8 passes and 9 does not. A null warning means that the log is not checked for that row.
TEST(RegisterMessages, OutOfRangeNumbersAreSentAsUnknown) {
  struct probe {
    int category;
    int conn;
    int os;
    int want_category;
    int want_conn;
    int want_os;
    const char* warning;
  } cases[] = {
      {6, 3, 3, 0, 3, 3, "device category unknown 6 !"},
      {-1, 3, 3, 0, 3, 3, "device category unknown -1 !"},
      {5, 4, 3, 5, 0, 3, "connectivity type unknown 4 !"},
      {1, 1, 9, 1, 1, 0, nullptr},
      {1, 0, 8, 1, 0, 8, nullptr},
  };
  for (const probe& p : cases) {
    device_info info = linux_device();
    info.device_category = p.category;
    info.conn_type = p.conn;
    info.os_type = p.os;
    vesk::test::LogCapture log;
    pb::RegisterVpnClientReq req;
    register_request_fill(&info, &kDaemonSwitches, true, &req);
    EXPECT_EQ(req.device_category(), p.want_category);
    EXPECT_EQ(req.connectivity_type(), p.want_conn);
    EXPECT_EQ(req.os_type(), p.want_os);
    EXPECT_TRUE(req.is_tcp());
    if (p.warning != nullptr) {
      EXPECT_TRUE(log.contains(p.warning)) << p.warning;
    }
  }
}

// Fills the list to its limit of 12, so the last entry is number 11, printed in hexadecimal as 0b.
// The count member has to be set along with the texts.
TEST(RegisterMessages, MacListIsCopiedInOrder) {
  device_info info = linux_device();
  info.num_all_mac_addresses = MAX_MAC_ADDRESSES_COUNT;
  for (size_t i = 0; i < MAX_MAC_ADDRESSES_COUNT; i++)
    snprintf(info.all_mac_addresses[i], 50, "02:00:00:00:00:%02zx", i);
  pb::RegisterVpnClientReq req;
  register_request_fill(&info, &kDaemonSwitches, false, &req);
  ASSERT_EQ(req.all_mac_addresses_size(), 12);
  EXPECT_EQ(req.all_mac_addresses(0), "02:00:00:00:00:00");
  EXPECT_EQ(req.all_mac_addresses(11), "02:00:00:00:00:0b");
}

TEST(RegisterMessages, JsonEqualsWhatPythonJsonFormatPrints) {
  device_info info = linux_device();
  info.num_all_mac_addresses = 2;
  strcpy(info.all_mac_addresses[0], "52:54:00:12:34:56");
  strcpy(info.all_mac_addresses[1], "52:54:00:ab:cd:ef");
  std::vector<uint8_t> buffer(REGISTER_REQUEST_MAX_SIZE);
  size_t size = 0;
  std::string json;
  ASSERT_EQ(register_request_prepare(&info, &kDaemonSwitches, true, buffer.data(), buffer.size(),
                                     &size, &json),
            0);
  // Only the first size bytes are the message. The zeros behind them would make python's parser
  // fail, since 0 is not a valid protobuf key.
  buffer.resize(size);
  const std::string python =
      vesk::proto_peers::python_json("RegisterVpnClientReq", buffer, ", indent=1");
  // The C++ printer ends its indented text with a line break; python does not.
  EXPECT_EQ(json, python + "\n");
  // The pairs the status page shows, in the standard mapping.
  EXPECT_NE(json.find("\"deviceId\": \"177789161760246\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"osType\": \"OS_LINUX\""), std::string::npos) << json;
  // The empty text is printed because the field is present; an unset field would be missing from
  // the JSON.
  EXPECT_NE(json.find("\"deviceMacAddress\": \"\""), std::string::npos) << json;
}

// The limit of 8192 belongs to the request and not to the buffer, which has room for 16384 bytes
// here. The first request takes 2 + 3 + 8200 = 8205 bytes and is refused, and size must drop from
// 99 to 0 so that no stale length is sent.
TEST(RegisterMessages, OversizeRequestIsRefused) {
  pb::RegisterVpnClientReq req;
  req.set_device_id(1);
  req.set_os_version(std::string(8200, 'x'));
  std::vector<uint8_t> buffer(16384);
  size_t size = 99;
  std::string json = "previous";
  vesk::test::LogCapture log;
  EXPECT_EQ(register_request_serialize(req, buffer.data(), buffer.size(), &size, &json), -ERR_MEM);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(log.contains("packed register request is too big ("));
  EXPECT_TRUE(log.contains(" > 8192)"));

  // The largest request that is still sent: exactly 8192 bytes.
  req.set_os_version(std::string(8192 - 2 - 3, 'x'));  // device_id 2 bytes, key and length 3
  // Confirms the arithmetic before the limit is tried: 2 bytes for device_id, 3 for the key and
  // length of os_version, and 8187 of text make 8192.
  ASSERT_EQ(req.ByteSizeLong(), 8192u);
  EXPECT_EQ(register_request_serialize(req, buffer.data(), buffer.size(), &size, &json), 0);
  EXPECT_EQ(size, 8192u);
}

// Holds the fields that a client's answer needs, and no result: a missing result is read as
// success, as the "valid" case shows.
pb::RegisterVpnClientResp valid_answer() {
  pb::RegisterVpnClientResp resp;
  resp.set_is_site(false);
  resp.set_ip(0x0a000002);
  resp.set_dns_server1(0x0a000001);
  resp.set_dns_server2(0x08080808);
  resp.set_account_srv_from(0xa9fefe00);
  resp.set_account_srv_to(0xa9fefeff);
  resp.set_pop_name("fra-2");
  resp.set_pop_id(17);
  resp.set_pop_group("production");
  resp.set_worker_id(3);
  return resp;
}

// Through the wire, as the tunnel engine reads it: the class binding writes, the flat one reads.
// extra: wire bytes sent after the message's own (a later value of a field replaces the first).
int read_answer(const pb::RegisterVpnClientResp& resp, register_answer* out,
                int64_t receive_ms = -1, const std::string& extra = "") {
  const std::string bytes = resp.SerializeAsString() + extra;
  vesk::pbc_ptr<Proto__DtlsCmdV2__RegisterVpnClientResp> flat(
      proto__dtls_cmd_v2__register_vpn_client_resp__unpack(
          nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())));
  EXPECT_NE(flat, nullptr);
  // 1 cannot be mistaken for an outcome of the reader, which gives 0 or a negated error code.
  if (flat == nullptr) return 1;
  return register_read_response(flat.get(), receive_ms, out);
}

// Each case edits a fresh valid answer, so one change accounts for each code. A missing is_site,
// address or second DNS server gives -ERR_ARG.
TEST(RegisterMessages, AnswerValidation) {
  struct probe {
    const char* name;
    void (*edit)(pb::RegisterVpnClientResp*);
    int rc;
  } cases[] = {
      {"valid", [](pb::RegisterVpnClientResp*) {}, 0},
      {"no is_site", [](pb::RegisterVpnClientResp* r) { r->clear_is_site(); }, -ERR_ARG},
      {"no ip", [](pb::RegisterVpnClientResp* r) { r->clear_ip(); }, -ERR_ARG},
      {"no dns2", [](pb::RegisterVpnClientResp* r) { r->clear_dns_server2(); }, -ERR_ARG},
      {"site without addresses",
       [](pb::RegisterVpnClientResp* r) {
         // A site may register without an ip. The DNS servers are still set in this case.
         r->set_is_site(true);
         r->clear_ip();
       },
       0},
      {"explicit success", [](pb::RegisterVpnClientResp* r) { r->set_result(pb::SUCCESS); }, 0},
      {"cert failed", [](pb::RegisterVpnClientResp* r) { r->set_result(pb::CERT_FAILED); },
       -ERR_UNKNOWN},
      {"refusal wins over missing fields",
       [](pb::RegisterVpnClientResp* r) {
         // Without a result, the missing is_site would give -ERR_ARG. The refusal has to be looked
         // at first, so that the user gets the real reason.
         r->clear_is_site();
         r->set_result(pb::USER_NOT_ALLOWED);
       },
       -ERR_REG_ACCESS_DENIED},
  };
  for (const probe& p : cases) {
    pb::RegisterVpnClientResp resp = valid_answer();
    p.edit(&resp);
    register_answer out;
    EXPECT_EQ(read_answer(resp, &out), p.rc) << p.name;
  }
}

// The table lists the results that have an error of their own, and the loop expects ERR_UNKNOWN
// for every other number from 1 to 48. Adding a mapping therefore means adding a row here. A null
// message text is accepted.
TEST(RegisterMessages, ResultsMapToTheirErrors) {
  const struct {
    int result;
    int error;
  } refusals[] = {{1, ERR_MFA_COOKIE_INVALID},
                  {2, ERR_REG_ACCESS_DENIED},
                  {3, ERR_MFA_DEVICE_REVOKED},
                  {4, ERR_SSO_COOKIE_INVALID},
                  {5, ERR_OS_IN_BLACKLIST},
                  {6, ERR_SSO_LOGIN_NEEDED},
                  {7, ERR_SSO_NOT_ALLOWED},
                  {18, ERR_SITE_IN_BLACKLIST},
                  {37, ERR_POP_NOT_ALLOWED_FOR_ACCOUNT}};
  for (int result = 1; result <= 48; result++) {
    int want = ERR_UNKNOWN;
    for (const auto& r : refusals)
      if (r.result == result) want = r.error;
    EXPECT_EQ(register_result_to_error(result, nullptr), -want) << result;
  }
  EXPECT_EQ(register_result_to_error(0, nullptr), 0);

  pb::RegisterVpnClientResp resp = valid_answer();
  resp.set_result(pb::OS_IN_BLACKLIST);
  resp.set_result_msg("Linux is not allowed here");
  vesk::test::LogCapture log;
  register_answer out;
  EXPECT_EQ(read_answer(resp, &out), -ERR_OS_IN_BLACKLIST);
  // The text sent with a refusal must be kept although the read returns an error.
  EXPECT_TRUE(out.has_result_msg);
  EXPECT_EQ(out.result_msg, "Linux is not allowed here");
  EXPECT_TRUE(log.contains("device OS is at black list for this account"));
  EXPECT_TRUE(log.contains("reg result text=\"Linux is not allowed here\""));

  resp.set_result(static_cast<pb::vpn_user_reg_result>(14));
  EXPECT_EQ(read_answer(resp, &out), -ERR_UNKNOWN);
  EXPECT_TRUE(log.contains("unknown reg result! 14"));
}

// The numbers are appended as raw wire bytes of field 5, which brings them in without the
// generated setter and its declared values. The log must show them with their sign.
TEST(RegisterMessages, ResultsOutsideTheEnumerationAreUnknown) {
  register_answer out;
  for (int64_t result : {int64_t{-1}, int64_t{INT32_MIN}, int64_t{INT32_MAX}}) {
    vesk::test::LogCapture log;
    EXPECT_EQ(read_answer(valid_answer(), &out, -1, vesk::wire::varint_field(5, result)),
              -ERR_UNKNOWN);
    EXPECT_TRUE(log.contains("unknown reg result! " + std::to_string(result)));
  }
}

// The PoP's time is any 64-bit number; a difference that does not fit is left out, never
// computed with an overflow.
TEST(RegisterMessages, ClockDifferenceOnlyWhenItFits) {
  // The difference is the receive time minus the PoP's time, so a PoP 250 ms ahead gives -250.
  // Taking INT64_MIN + 1 from 0 gives exactly INT64_MAX and still fits, but taking it from 1 is
  // one too many. A difference that does not fit is reported as 0 with its flag off, and the
  // registration itself still succeeds.
  constexpr int64_t kNow = 1734500000000;
  struct probe {
    int64_t receive_ms;
    int64_t pop_ms;
    bool has;
    int64_t difference;
  } cases[] = {
      {kNow, kNow + 250, true, -250},
      {kNow, INT64_MAX, true, kNow - INT64_MAX},
      {0, INT64_MIN + 1, true, INT64_MAX},
      {kNow, INT64_MIN, false, 0},
      {1, INT64_MIN + 1, false, 0},
  };
  for (const probe& p : cases) {
    pb::RegisterVpnClientResp resp = valid_answer();
    resp.set_veskd_time_epoch_msec(p.pop_ms);
    register_answer out;
    vesk::test::LogCapture log;
    ASSERT_EQ(read_answer(resp, &out, p.receive_ms), 0) << p.pop_ms;
    EXPECT_EQ(out.has_clock_difference, p.has) << p.pop_ms;
    EXPECT_EQ(out.clock_difference_ms, p.difference) << p.pop_ms;
    EXPECT_EQ(log.contains("clock not compared"), !p.has) << p.pop_ms;
  }
}

// Long values are shortened instead of refused: 40 domains become the first 32, ending with d31,
// an 80-character PoP name keeps 63 characters, and a 30-character group name keeps 15.
TEST(RegisterMessages, AnswerValuesAreCutAndFlagged) {
  pb::RegisterVpnClientResp resp = valid_answer();
  for (int i = 0; i < 40; i++) resp.add_dns_domains("d" + std::to_string(i) + ".example");
  resp.set_pop_name(std::string(80, 'p'));
  resp.set_client_src_ip(0xc0a80001);
  resp.set_veskd_time_epoch_msec(1734500000000);
  register_answer out;
  ASSERT_EQ(read_answer(resp, &out, 1734500000250), 0);
  ASSERT_EQ(out.dns_domains.size(), 32u);
  EXPECT_EQ(out.dns_domains[31], "d31.example");
  EXPECT_EQ(out.pop_name.size(), 63u);
  EXPECT_TRUE(out.production);
  EXPECT_EQ(out.formation, FORMATION_PRODUCTION);
  EXPECT_TRUE(out.has_service_range);
  EXPECT_TRUE(out.has_worker_id);
  EXPECT_EQ(out.worker_id, 3);
  EXPECT_TRUE(out.has_client_src_ip);
  EXPECT_TRUE(out.has_clock_difference);
  // 1734500000250 - 1734500000000 = 250, positive because the answer was received after the PoP's
  // time.
  EXPECT_EQ(out.clock_difference_ms, 250);

  resp.set_pop_group("production-eu");  // only the whole text marks production
  resp.clear_account_srv_from();
  // out still says production and has a service range from the first read, so both flags must be
  // reset. The range needs both of its ends, and only the start was cleared.
  ASSERT_EQ(read_answer(resp, &out), 0);
  EXPECT_FALSE(out.production);
  EXPECT_FALSE(out.has_service_range);
  EXPECT_EQ(out.formation_name, "production-eu");
  resp.set_pop_group(std::string(30, 'g'));
  ASSERT_EQ(read_answer(resp, &out), 0);
  EXPECT_EQ(out.formation_name.size(), 15u);

  resp.clear_pop_name();
  resp.clear_pop_id();
  ASSERT_EQ(read_answer(resp, &out), 0);
  EXPECT_FALSE(out.has_pop_identity);
  // The group is still in the message. It is not reported because the PoP's name and id are both
  // gone.
  EXPECT_FALSE(out.has_pop_group);
}

// Packs the OS number and the status as varints. For the first step 0x08 0x03 is field 1 with OS
// 3, and 0x20 0x01 is field 4 with status 1.
TEST(RegisterMessages, CertificateSteps) {
  uint8_t buffer[256];
  size_t size = 0;

  cert_step empty = {3, 1, nullptr, 0, nullptr};
  ASSERT_EQ(cert_step_pack(&empty, buffer, sizeof(buffer), &size), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size),
            (std::vector<uint8_t>{0x08, 0x03, 0x20, 0x01}));

  // A stored status above 5 is sent, and kept, as unknown; OS numbers from 9 on as OS_UNKNOWN.
  cert_step odd = {9, 9, nullptr, 0, nullptr};
  ASSERT_EQ(cert_step_pack(&odd, buffer, sizeof(buffer), &size), 0);
  // The pack call changes the caller's step as well: the 9 stored as status is 6 afterwards, the
  // same number that was sent.
  EXPECT_EQ(odd.status, 6);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size),
            (std::vector<uint8_t>{0x08, 0x00, 0x20, 0x06}));

  const uint8_t der[] = {0x30, 0x82, 0x01, 0x0a};
  cert_step both = {3, 0, der, sizeof(der), "plain-challenge"};
  ASSERT_EQ(cert_step_pack(&both, buffer, sizeof(buffer), &size), 0);
  vesk::pbc_ptr<Proto__DtlsCmdV2__CertificateVpnClientReq> req(
      proto__dtls_cmd_v2__certificate_vpn_client_req__unpack(nullptr, size, buffer));
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(req->has_device_certificate);
  EXPECT_EQ(req->device_certificate.len, sizeof(der));
  EXPECT_EQ(req->challenge, nullptr);  // only the certificate goes with both held

  // One byte short of the packed size: nothing packed.
  EXPECT_EQ(cert_step_pack(&both, buffer, size - 1, &size), -ERR_UNKNOWN);
  // The capacity size - 1 is worked out before the call starts, so the same variable can serve as
  // input and be cleared as output.
  EXPECT_EQ(size, 0u);
}

// The log may say that a challenge was sent but must not hold its text. The decoded bytes then
// prove that the text did go out, so the log check is not met by simply dropping it.
TEST(RegisterMessages, ChallengeAnswerIsNeverLogged) {
  const char* secret = "f3ec507d7e19a9a7";
  cert_step step = {3, 0, nullptr, 0, secret};
  uint8_t buffer[128];
  size_t size = 0;
  vesk::test::LogCapture log;
  ASSERT_EQ(cert_step_pack(&step, buffer, sizeof(buffer), &size), 0);
  EXPECT_TRUE(log.contains("[STEP 3] dev_auth challenge:"));
  EXPECT_FALSE(log.contains(secret));
  const std::string text = vesk::proto_peers::protoc_decode(
      "proto.dtls_cmd_v2.CertificateVpnClientReq", std::vector<uint8_t>(buffer, buffer + size));
  EXPECT_NE(text.find(std::string("challenge: \"") + secret + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("os_type: OS_LINUX"), std::string::npos) << text;
}

TEST(RegisterMessages, CertificateAnswerKeepsHintAndChallenge) {
  pb::CertificateVpnClientResp resp;
  resp.set_result(pb::CERT_CHALLENGE_NEEDED);
  resp.set_certificate_hint("CN=device-07");
  // The length must be given, because the first byte is 0 and a plain C string would end there.
  // The challenge is binary and has to keep such bytes.
  resp.set_challenge_encrypted(std::string("\x00\x01\x02", 3));
  const std::string bytes = resp.SerializeAsString();
  cert_answer out;
  ASSERT_EQ(cert_answer_read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out),
            0);
  EXPECT_EQ(out.certificate_hint, "CN=device-07");
  EXPECT_TRUE(out.has_challenge);
  EXPECT_EQ(out.challenge_encrypted, (std::vector<uint8_t>{0, 1, 2}));
  // The key announces a text of 16 bytes in field 2, but nothing follows it, so the message cannot
  // be unpacked.
  const uint8_t broken[] = {0x12, 0x10};
  EXPECT_EQ(cert_answer_read(broken, sizeof(broken), &out), -ERR_MEM);
}

// The result passed in decides whether the text is read at all. CERT_CHALLENGE_NEEDED and
// CERT_NEEDED lead to decoding, while SUCCESS returns 0 with an empty answer even though the text
// is valid.
TEST(RegisterMessages, CertificateAnswerFromBase64) {
  pb::CertificateVpnClientResp resp;
  resp.set_certificate_hint("CN=device-07");
  resp.set_challenge_encrypted("\x10\x20");
  const std::string bytes = resp.SerializeAsString();
  const std::string text =
      vesk::rt::base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  cert_answer out;
  ASSERT_EQ(cert_answer_read_b64(text.data(), text.size(), pb::CERT_CHALLENGE_NEEDED, &out), 0);
  EXPECT_EQ(out.certificate_hint, "CN=device-07");
  EXPECT_EQ(out.challenge_encrypted, (std::vector<uint8_t>{0x10, 0x20}));

  // Other results take nothing from the answer.
  ASSERT_EQ(cert_answer_read_b64(text.data(), text.size(), pb::SUCCESS, &out), 0);
  // out held the hint and challenge of the call before, so finding both gone shows that the call
  // clears it.
  EXPECT_TRUE(out.certificate_hint.empty());
  EXPECT_FALSE(out.has_challenge);

  vesk::test::LogCapture log;
  // The two stages fail with different codes: -ERR_ARG when the text is not base64, and -ERR_MEM
  // when it decodes but the bytes do not unpack.
  EXPECT_EQ(cert_answer_read_b64("***", 3, pb::CERT_NEEDED, &out), -ERR_ARG);
  EXPECT_TRUE(log.contains("base64 failed"));
  EXPECT_TRUE(out.certificate_hint.empty());
  // Valid base64 whose bytes are no message.
  EXPECT_EQ(cert_answer_read_b64("EhA=", 4, pb::CERT_NEEDED, &out), -ERR_MEM);
}

}  // namespace
