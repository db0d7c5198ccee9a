/*
 * Builds command envelopes as bytes, hands them to tun_cmd_receive and compares the return code,
 * the two counters and the kept payload with a table written out by hand. Receiving judges in
 * steps: unpack the envelope, then look at type, id and payload. Other tests go the opposite way,
 * from prepare_tun_cmd_v2 to exact wire bytes, or check how an answer is matched to a pending
 * command by correlation id and command id. The last one covers the log descriptors, which are
 * global state and so are unregistered and reset at its end.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "messages-log.h"
#include "proto_peers.h"
#include "test_support.h"
#include "tun-cmd-envelope.h"
#include "vesk-errors.h"
#include "vesk-unique.h"
#include "wire_bytes.h"

namespace {

// ABSENT leaves the payload field out, EMPTY sends it with length 0, GARBAGE sends bytes that do
// not unpack. The first two must stay apart: a command that reads its payload refuses ABSENT with
// -ERR_ARG but accepts EMPTY.
enum payload_state { ABSENT, EMPTY, GARBAGE };

// Packs one command without the tunnel header, the form tun_cmd_receive takes. A null pointer
// passed to init_tun_cmd_v2 means no payload, so EMPTY passes a real address with length 0.
std::vector<uint8_t> envelope(int id, int type, uint32_t correlation_id, payload_state state) {
  // A length-delimited field whose length runs past the end: no message unpacks from it.
  static const uint8_t kGarbage[] = {0x0a, 0x05, 0x01};
  static const uint8_t kEmpty[1] = {0};
  Proto__DtlsCmdV2__Command cmd;
  if (state == ABSENT) init_tun_cmd_v2(&cmd, id, type, correlation_id, nullptr, 0);
  if (state == EMPTY) init_tun_cmd_v2(&cmd, id, type, correlation_id, kEmpty, 0);
  if (state == GARBAGE) init_tun_cmd_v2(&cmd, id, type, correlation_id, kGarbage, sizeof(kGarbage));
  std::vector<uint8_t> bytes(proto__dtls_cmd_v2__command__get_packed_size(&cmd));
  proto__dtls_cmd_v2__command__pack(&cmd, bytes.data());
  return bytes;
}

// What the receiver must do, written out from the command table: handled ids per direction,
// unrecognised ones, and which handled commands need their payload.
struct expectation {
  int rc;
  int unknown;
  int unsupported;
};

// The order of the checks decides the result: a bad type is refused before its id is looked at,
// and an id is refused before its payload is. So an unsupported request with GARBAGE gives
// -ERR_NOT_SUPPORTED, not -ERR_MEM.
expectation expected(int type, int id, payload_state state) {
  if (type != 0 && type != 1) return {-ERR_TYPE, 0, 0};
  const std::set<int> handled_requests = {0, 9, 15, 22, 24};
  const std::set<int> handled_responses = {0, 11, 12, 25};
  const bool request = type == 0;
  const bool handled = request ? handled_requests.count(id) : handled_responses.count(id);
  if (!handled) {
    // Handled ids are gone by this point, so the range for responses can run past 25. Id 25 is
    // unknown as a request but handled as a response; id 23 is unknown both ways; id 24 is handled
    // as a request and unknown as a response.
    const bool unknown = request ? (id == 23 || id > 24) : id > 22;
    return unknown ? expectation{-ERR_TYPE, 1, 0} : expectation{-ERR_NOT_SUPPORTED, 0, 1};
  }
  // Responses 11 and 25 succeed even with GARBAGE, since nothing unpacks their payload.
  const bool reads_payload = request || id == 0 || id == 12;
  if (!reads_payload) return {0, 0, 0};  // keepalive and bypass-report answers
  if (state == ABSENT) return {-ERR_ARG, 0, 0};
  if (state == GARBAGE) return {-ERR_MEM, 0, 0};
  return {0, 0, 0};
}

TEST(TunCmdEnvelope, EveryTypeIdAndPayloadStateFollowsTheCommandTable) {
  // Type 2 is neither request nor response, and ids up to 31 run past the last handled one, 25.
  // That makes 3 x 32 x 3 = 288 envelopes.
  for (int type : {0, 1, 2}) {
    for (int id = 0; id <= 31; id++) {
      for (payload_state state : {ABSENT, EMPTY, GARBAGE}) {
        SCOPED_TRACE("type " + std::to_string(type) + " id " + std::to_string(id) + " payload " +
                     std::to_string(state));
        const std::vector<uint8_t> bytes = envelope(id, type, 77, state);
        tun_cmd_counters counters = {};
        tun_cmd_received received;
        const int rc = tun_cmd_receive(bytes.data(), bytes.size(), &counters, &received);
        const expectation want = expected(type, id, state);
        EXPECT_EQ(rc, want.rc);
        EXPECT_EQ(counters.unknown, static_cast<uint64_t>(want.unknown));
        EXPECT_EQ(counters.unsupported, static_cast<uint64_t>(want.unsupported));
        // The envelope unpacked in every case, so it is kept whatever the verdict.
        EXPECT_NE(received.envelope, nullptr);
        if (rc == 0) {
          EXPECT_EQ(received.command()->correlation_id, 77u);
          const tun_cmd_rule rule = tun_cmd_rule_for(type, id);
          // The payload object exists exactly when the rule names a descriptor; a response with id
          // 11 succeeds without one.
          EXPECT_EQ(received.payload != nullptr, rule.payload_desc != nullptr);
          if (received.payload) {
            EXPECT_EQ(received.payload->descriptor, rule.payload_desc);
          }
        }
      }
    }
  }
}

TEST(TunCmdEnvelope, EnvelopesThatDoNotUnpackAreDroppedUncounted) {
  // No correlation id (fields 1 and 2 only), a truncated field, and no bytes at all.
  const std::vector<std::vector<uint8_t>> cases = {{0x08, 0x00, 0x10, 0x00}, {0x08}, {}};
  // The first case is well-formed wire data and fails for its missing required field alone; 0x08
  // is a tag with no value after it. No command could be read, so there is no id to count.
  for (const auto& bytes : cases) {
    tun_cmd_counters counters = {};
    tun_cmd_received received;
    EXPECT_EQ(tun_cmd_receive(bytes.data(), bytes.size(), &counters, &received), -ERR_MEM);
    EXPECT_EQ(counters.unknown + counters.unsupported, 0u);
    EXPECT_EQ(received.envelope, nullptr);
  }
}

TEST(TunCmdEnvelope, CountersAccumulateAcrossCommands) {
  tun_cmd_counters counters = {};
  tun_cmd_received received;
  // report_stability_level (23) and set_password (29) are unknown; handle_mfa_pin_code (21),
  // system_cmd (4) and upgrade (5) requests are unsupported and never acted on.
  for (int id : {23, 29, 21, 4, 5}) {
    const auto bytes = envelope(id, 0, 1, EMPTY);
    tun_cmd_receive(bytes.data(), bytes.size(), &counters, &received);
  }
  EXPECT_EQ(counters.unknown, 2u);
  EXPECT_EQ(counters.unsupported, 3u);
}

TEST(TunCmdEnvelope, BypassReportAnswerCompletesItsPendingEntry) {
  const uint32_t corr = 5123456;
  const auto bytes =
      envelope(PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass, 1, corr, ABSENT);
  tun_cmd_counters counters = {};
  tun_cmd_received received;
  ASSERT_EQ(tun_cmd_receive(bytes.data(), bytes.size(), &counters, &received), 0);
  EXPECT_EQ(counters.unknown, 0u);
  EXPECT_TRUE(tun_cmd_matches_pending(received.command(), corr,
                                      PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass));
}

TEST(TunCmdEnvelope, PendingMatchNeedsBothCorrelationAndCommandId) {
  const auto bytes = envelope(PROTO__DTLS_CMD_V2__COMMAND__ID__echo, 1, 42, EMPTY);
  tun_cmd_counters counters = {};
  tun_cmd_received received;
  ASSERT_EQ(tun_cmd_receive(bytes.data(), bytes.size(), &counters, &received), 0);
  EXPECT_TRUE(
      tun_cmd_matches_pending(received.command(), 42, PROTO__DTLS_CMD_V2__COMMAND__ID__echo));
  // Same correlation id, other command: the clock-based ids repeat every 64 seconds, so the number
  // alone does not identify an answer.
  EXPECT_FALSE(
      tun_cmd_matches_pending(received.command(), 42, PROTO__DTLS_CMD_V2__COMMAND__ID__get_info));
  EXPECT_FALSE(
      tun_cmd_matches_pending(received.command(), 43, PROTO__DTLS_CMD_V2__COMMAND__ID__echo));
}

TEST(TunCmdEnvelope, EchoResponsePacksToItsWireBytesAndProtocReadsThemBack) {
  const uint8_t echo_resp[] = {0x0a, 0x03, 'a', 'b', 'c'};
  uint8_t out[64];
  size_t size = sizeof(out);
  // size goes in as the buffer's capacity and comes back as the bytes written, here 8 of header
  // and 16 of envelope.
  ASSERT_EQ(prepare_tun_cmd_v2(PROTO__DTLS_CMD_V2__COMMAND__ID__echo,
                               PROTO__DTLS_CMD_V2__COMMAND__TYPE__response, echo_resp,
                               sizeof(echo_resp), out, &size, 1),
            0);
  // Bytes 4 to 7 hold the envelope length, 0x10, low byte first. In the envelope 0x1d is field 3
  // as a fixed 32-bit value, which is why correlation id 1 takes four bytes, and 0x52 is field 10,
  // the payload, with length 5.
  const std::vector<uint8_t> want = {0xfa, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,  // header
                                     0x08, 0x00, 0x10, 0x01, 0x1d, 0x01, 0x00, 0x00,
                                     0x00, 0x52, 0x05, 0x0a, 0x03, 0x61, 0x62, 0x63};
  EXPECT_EQ(std::vector<uint8_t>(out, out + size), want);

  const std::string text = vesk::proto_peers::protoc_decode(
      "proto.dtls_cmd_v2.Command", std::vector<uint8_t>(out + TUN_MSG_HEADER_SIZE, out + size));
  EXPECT_NE(text.find("command_id: echo"), std::string::npos) << text;
  EXPECT_NE(text.find("command_type: response"), std::string::npos) << text;
  EXPECT_NE(text.find("correlation_id: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("command_payload: \"\\n\\003abc\""), std::string::npos) << text;
}

TEST(TunCmdEnvelope, BuilderRefusesABufferOneByteShort) {
  const uint8_t payload[] = {1, 2, 3};
  uint8_t out[64];
  size_t size = sizeof(out);
  ASSERT_EQ(prepare_tun_cmd_v2(0, 0, payload, sizeof(payload), out, &size, 9), 0);
  // Header 8, fixed fields 2 + 2 + 5, payload tag and length 2, payload 3: 22 bytes. size is set
  // again before each further call, because a successful call overwrites the capacity with the
  // length written.
  const size_t needed = size;
  size = needed - 1;
  EXPECT_EQ(prepare_tun_cmd_v2(0, 0, payload, sizeof(payload), out, &size, 9), -ERR_BUFFER_SPACE);
  size = needed;
  EXPECT_EQ(prepare_tun_cmd_v2(0, 0, payload, sizeof(payload), out, &size, 9), 0);
}

TEST(TunCmdEnvelope, PayloadIsPresentWhenABufferIsGivenEvenIfEmpty) {
  const uint8_t none[1] = {0};
  Proto__DtlsCmdV2__Command with;
  Proto__DtlsCmdV2__Command without;
  init_tun_cmd_v2(&with, 11, 0, 5, none, 0);
  init_tun_cmd_v2(&without, 11, 0, 5, nullptr, 0);
  EXPECT_TRUE(with.has_command_payload);
  EXPECT_FALSE(without.has_command_payload);
  // The empty payload still costs its tag and length on the wire.
  EXPECT_EQ(proto__dtls_cmd_v2__command__get_packed_size(&with),
            proto__dtls_cmd_v2__command__get_packed_size(&without) + 2);
}

TEST(TunCmdEnvelope, CorrelationIdsFollowTheWallClockModulo64Seconds) {
  struct timeval t = {1700000005, 123456};
  // 1700000005 is 5 above a multiple of 64, so the result is 5 * 1000000 + 123456. The largest
  // possible id is 63999999, which fits 32 bits.
  EXPECT_EQ(tun_cmd_correlation_id(&t), 5123456u);
  struct timeval later = {1700000005 + 64, 123456};
  EXPECT_EQ(tun_cmd_correlation_id(&later), tun_cmd_correlation_id(&t));
  struct timeval last = {63, 999999};
  EXPECT_EQ(tun_cmd_correlation_id(&last), 63999999u);
  EXPECT_LT(tun_cmd_correlation_id_now(), 64000000u);
}

TEST(TunCmdEnvelope, RegistrationTakesOnlyItsOwnAnswer) {
  // The accepted row needs id 20, a response, correlation id 1234 and a payload that is present,
  // even if empty; each other row changes one of these.
  struct probe {
    int id;
    int type;
    uint32_t corr;
    payload_state state;
    bool accepted;
  } cases[] = {
      {20, 1, 1234, EMPTY, true},  {20, 1, 1234, ABSENT, false}, {20, 0, 1234, EMPTY, false},
      {20, 1, 1235, EMPTY, false}, {0, 1, 1234, EMPTY, false},
  };
  for (const probe& p : cases) {
    const auto bytes = envelope(p.id, p.type, p.corr, p.state);
    // Unpacked directly, as tun_cmd_receive refuses a response with id 20 as unsupported.
    vesk::pbc_ptr<Proto__DtlsCmdV2__Command> cmd(
        proto__dtls_cmd_v2__command__unpack(nullptr, bytes.size(), bytes.data()));
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(tun_cmd_is_register_answer(cmd.get()), p.accepted) << p.id << " " << p.corr;
  }
}

// A PoP may send any 32-bit number as command id or type; numbers outside the enumerations
// (negative ones included) are classified as numbers like any undeclared one.
TEST(TunCmdEnvelope, NumbersOutsideTheEnumerationsAreClassifiedAsNumbers) {
  using vesk::wire::fixed32_field;
  using vesk::wire::varint_field;
  // The numbers are 64 bits wide because protobuf sends a negative enum value sign-extended, as a
  // ten-byte varint. The rows with type -2 and INT32_MIN keep unknown at 0: the type is refused
  // before the id is classed.
  struct probe {
    int64_t id;
    int64_t type;
    int rc;
    uint64_t unknown;
  } cases[] = {
      {-1, 0, -ERR_TYPE, 1},       {INT32_MIN, 1, -ERR_TYPE, 1}, {INT32_MAX, 0, -ERR_TYPE, 1},
      {0, -2, -ERR_TYPE, 0},       {0, INT32_MIN, -ERR_TYPE, 0},
  };
  for (const probe& p : cases) {
    const std::string bytes = varint_field(1, p.id) + varint_field(2, p.type) +
                              fixed32_field(3, 7) + vesk::wire::bytes_field(10, "");
    tun_cmd_counters counters = {};
    tun_cmd_received received;
    EXPECT_EQ(tun_cmd_receive(vesk::wire::data_of(bytes), bytes.size(), &counters, &received),
              p.rc)
        << p.id << " " << p.type;
    EXPECT_EQ(counters.unknown, p.unknown) << p.id << " " << p.type;
    EXPECT_EQ(counters.unsupported, 0u);

    vesk::pbc_ptr<Proto__DtlsCmdV2__Command> cmd(
        proto__dtls_cmd_v2__command__unpack(nullptr, bytes.size(), vesk::wire::data_of(bytes)));
    ASSERT_NE(cmd, nullptr);
    EXPECT_FALSE(tun_cmd_is_register_answer(cmd.get()));
    // A match asks for a response with the same numbers, whether or not the id is declared:
    // INT32_MIN with type 1 matches, -1 with type 0 does not.
    EXPECT_EQ(tun_cmd_matches_pending(cmd.get(), 7, static_cast<int>(p.id)), p.type == 1);
  }
}

TEST(TunCmdEnvelope, NamesComeFromTheSchema) {
  EXPECT_STREQ(tun_cmd_id_name(25), "report_never_off_bypass");
  EXPECT_STREQ(tun_cmd_type_name(1), "response");
}

}  // namespace

namespace {

TEST(ProtoCommandsLog, DescriptorsRegisterUnderTheLibraryModuleNames) {
  log_desc* descs[8];
  ASSERT_EQ(messages_log_descs(descs, 8), 5u);
  const char* names[] = {"tuncmd", "register", "posture", "tdtserv", "veskcert"};
  const int levels[] = {LOG_LEVEL_INFO, LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, LOG_LEVEL_INFO,
                        LOG_LEVEL_VERBOSE};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_STREQ(descs[i]->name, names[i]);
    EXPECT_EQ(descs[i]->level, levels[i]);
    register_log_desc(descs[i]);
  }
  // A level command by name reaches the descriptor the rules log through.
  EXPECT_EQ(set_ld_level("tuncmd", LOG_LEVEL_ERROR), 0);
  EXPECT_EQ(g_log_tuncmd.level, LOG_LEVEL_ERROR);
  for (size_t i = 0; i < 5; i++) unregister_log_desc(descs[i]);
  // g_log_tuncmd is a global that outlives this test, so its level goes back to the value checked
  // above.
  g_log_tuncmd.level = LOG_LEVEL_INFO;
  EXPECT_EQ(messages_log_descs(descs, 2), 2u);
}

}  // namespace
