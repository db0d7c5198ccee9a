// The in-tunnel posture and detected-networks reports over the real request transport, against
// the test PoP's own peer of it (on the test's clock): what the PoP receives, and what each of
// its answers does to the context.
#include "dtls_commands_v2.pb-c.h"
#include "reporting_fixture.h"
#include "tdt_rig.h"
#include "vesk-errors.h"

namespace {

using namespace reporting_test;
using vesk::test::LogCapture;
using vesk::tdt_test::TdtRig;

TdtRig* g_rig = nullptr;

void use_rig(TdtRig* rig) {
  g_rig = rig;
  vesk_posture_requests requests{};
  requests.tunnel_http_handler =
      [](const VeskContext*) -> vesk::vesklib::ITunnelHttpRequestHandler* {
    return g_rig != nullptr ? g_rig->tdt.get() : nullptr;
  };
  vesk_set_posture_requests(&requests);
}

std::string packed_answer(int result) {
  Proto__DtlsCmdV2__DevicePostureReportResp resp;
  proto__dtls_cmd_v2__device_posture_report_resp__init(&resp);
  resp.has_result = 1;
  resp.result = static_cast<Proto__DtlsCmdV2__DevicePostureResult>(result);
  std::string bytes(proto__dtls_cmd_v2__device_posture_report_resp__get_packed_size(&resp), '\0');
  proto__dtls_cmd_v2__device_posture_report_resp__pack(&resp,
                                                       reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

class TunnelReports : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = make_context(recording_callbacks());
    ASSERT_TRUE(ctx);
    ctx->tunnel.state = STATE_AUTHENTICATED;
    use_rig(&rig);
  }
  void TearDown() override { use_rig(nullptr); }

  // Sends the report and runs the transport until its outcome is stored.
  bool send_report(const std::vector<uint8_t>& report) {
    ctx->posture.devposture.last_report_state = -ERR_SERVER_NOT_RESPONDING;
    if (tdt_create_posture_report_request(ctx.get(), report.data(), report.size()) != 0) {
      return false;
    }
    return rig.run([&] {
      return ctx->posture.devposture.last_report_state.load() != -ERR_SERVER_NOT_RESPONDING;
    });
  }

  TdtRig rig;
  ContextPtr ctx;
};

TEST_F(TunnelReports, PostureReportReachesThePopAndItsAnswersApply) {
  constexpr int kAllowed = PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_ALLOWED;
  constexpr int kBlocked = PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_BLOCKED;
  struct Case {
    const char* name;
    pop::TdtAnswer answer;
    int32_t state;                  // the stored outcome
    std::vector<int32_t> messages;  // local messages posted to the loop
  };
  pop::TdtAnswer allowed;
  allowed.body = packed_answer(kAllowed);
  pop::TdtAnswer raw_allowed = allowed;
  raw_allowed.raw = true;
  pop::TdtAnswer blocked;
  blocked.body = packed_answer(kBlocked);
  pop::TdtAnswer server_error;
  server_error.status = 500;
  pop::TdtAnswer unreadable;
  unreadable.body = "\xff\xff\xff";
  pop::TdtAnswer silent;
  silent.answer = false;
  const Case cases[] = {
      {"allowed", allowed, 0, {}},
      {"allowed, without an HTTP head", raw_allowed, 0, {}},
      {"blocked: the client is stopped", blocked, -ERR_POSTURE_REPORT_FAILED, {LOCAL_MSG_STOP}},
      {"an error status", server_error, -ERR_TDT_NETWORK_FAILED, {}},
      {"an answer that does not unpack", unreadable, -ERR_TDT_NETWORK_FAILED, {}},
      {"no answer", silent, -ERR_TDT_NETWORK_FAILED, {}},
  };
  const std::vector<uint8_t> report = packed_report(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pop::TdtRequest> received;
    rig.pop.route("/api_v1/device_posture_report.pb", [&](const pop::TdtRequest& request) {
      received.push_back(request);
      return c.answer;
    });
    ASSERT_TRUE(send_report(report));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].content_type, "application/binary");
    EXPECT_EQ(received[0].body, to_text(report));
    EXPECT_EQ(ctx->posture.devposture.last_report_state.load(), c.state);
    EXPECT_EQ(pipe_locals(ctx.get()), c.messages);
  }
  EXPECT_NE(decode_report(report).find("product_name: \"Example Antivirus\""), std::string::npos);
}

TEST_F(TunnelReports, DetectedNetworksReportOnlyLogsTheAnswer) {
  std::vector<pop::TdtRequest> received;
  rig.pop.route("/api_v1/detected_networks_report.pb", [&](const pop::TdtRequest& request) {
    received.push_back(request);
    pop::TdtAnswer answer;
    answer.body = packed_answer(PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_BLOCKED);
    return answer;
  });
  LogCapture log;
  const std::vector<uint8_t> report = {0x0a, 0x03, 'n', 'e', 't'};
  ASSERT_EQ(tdt_create_detected_networks_report(ctx.get(), report), 0);
  ASSERT_TRUE(rig.run([&] { return log.contains("tdt_networks_report_response: "); }));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, to_text(report));
  EXPECT_TRUE(pipe_locals(ctx.get()).empty());  // nothing is done with its result
  EXPECT_EQ(ctx->posture.devposture.last_report_state.load(), 0);
}

TEST_F(TunnelReports, WithoutAHandlerNothingIsSent) {
  use_rig(nullptr);
  LogCapture log;
  const std::vector<uint8_t> report = packed_report(7);
  EXPECT_EQ(tdt_create_posture_report_request(ctx.get(), report.data(), report.size()),
            -ERR_INTERNAL);
  EXPECT_TRUE(log.contains("no in-tunnel request handler for /api_v1/device_posture_report.pb"));
  EXPECT_EQ(tdt_create_detected_networks_report(ctx.get(), {1, 2, 3}), -ERR_INTERNAL);
  EXPECT_EQ(tdt_create_detected_networks_report(nullptr, {1, 2, 3}), -ERR_INTERNAL);
}

}  // namespace
