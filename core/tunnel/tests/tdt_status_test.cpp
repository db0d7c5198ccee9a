// The status pages as the PoP asks for them: through the in-tunnel request transport (the test
// PoP's own peer of it) to the local server, with a real library context behind it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "dtls_commands_v2.pb-c.h"
#include "tdt_rig.h"
#include "test_support.h"
#include "vesk-api.h"

namespace {

using vesk::tdt_test::TdtRig;

int g_notifications = 0;
std::string g_title;
void on_note(void*, const Proto__DtlsCmdV2__UserNotification* message) {
  g_notifications++;
  g_title = message->title != nullptr ? message->title : "";
}

TEST(TdtStatusPages, ThePopReadsStatusAndStatisticsAndNotifiesTheUser) {
  if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
  create_context_args args{};
  args.support_user_notifications = true;
  callbacks cb{};
  cb.on_user_notification = on_note;
  VeskContext* ctx = veskCreateContext(&args, &cb, nullptr);
  ctx->tunnel.pop_name = "pop-tdt";
  {
    TdtRig rig(0, ctx);
    std::vector<pop::TdtResult> results;
    rig.pop.on_result = [&](const pop::TdtResult& r) { results.push_back(r); };
    const auto ask = [&](const std::string& method, const std::string& target,
                         const std::string& body = "") {
      const size_t before = results.size();
      rig.pop.request(method, target, body, rig.now_ms);
      EXPECT_TRUE(rig.run([&] { return results.size() > before; }, rig.now_ms + 10000)) << target;
      return results.size() > before ? results.back() : pop::TdtResult{};
    };

    const pop::TdtResult status = ask("GET", "/getstatus.json");
    ASSERT_TRUE(status.answered);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(nlohmann::json::parse(status.body)["info"]["pop_name"], "pop-tdt");

    const pop::TdtResult stats = ask("GET", "/getstats.json");
    EXPECT_EQ(nlohmann::json::parse(stats.body),
              (nlohmann::json{{"incoming_seq", 0}, {"missing_seq", 0}, {"ofo_seq", 0}}));
    EXPECT_TRUE(nlohmann::json::parse(ask("GET", "/getstats_timeseries.json").body)
                    .contains("received"));

    Proto__DtlsCmdV2__VpnStats request = PROTO__DTLS_CMD_V2__VPN_STATS__INIT;
    std::string wire(proto__dtls_cmd_v2__vpn_stats__get_packed_size(&request), '\0');
    proto__dtls_cmd_v2__vpn_stats__pack(&request, reinterpret_cast<uint8_t*>(wire.data()));
    const pop::TdtResult pb = ask("POST", "/getstats.pb", wire);
    EXPECT_EQ(pb.status, 200);
    EXPECT_EQ(vesk::test::protoc_decode("proto.dtls_cmd_v2.VpnStats", "dtls_commands_v2.proto",
                                        pb.body),
              "client_stats {\n  incoming_seq: 0\n  missing_seq: 0\n  ofo_seq: 0\n}\n");

    g_notifications = 0;
    EXPECT_EQ(ask("GET", "/user_notification_test?title=Hello&body=x").body, "OK");
    EXPECT_EQ(g_notifications, 1);
    EXPECT_EQ(g_title, "Hello");
  }
  vesk_delete_context(ctx);
}

}  // namespace
