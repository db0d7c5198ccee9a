// The status pages through the local HTTP server, asked by curl over the loopback bridge with
// a real context behind them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "dtls_commands_v2.pb-c.h"
#include "http_bridge.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-seq-tracker.h"
#include "vesk-timer.h"

namespace {

// What a shell command printed.
std::string shell(const std::string& command) {
  // Only the output is handed on. A curl that gets no HTTP answer therefore shows up as the status
  // 000 that its -w option prints, which then fails the comparison in the test.
  std::string out;
  vesk::test::run_command(command, &out);
  return out;
}

// The strings and the context are those of the latest notification, while calls adds up until a
// test clears the record.
struct Seen {
  void* context = nullptr;
  std::string title;
  std::string body;
  int calls = 0;
};
// Written by the server's thread, read by the test's: under the lock.
std::mutex g_seen_lock;
Seen g_seen;

// Hands out a copy, so the lock is released before the caller compares anything.
Seen seen() {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  return g_seen;
}

// A field missing from the message is a null pointer here and is stored as an empty string, since
// a std::string can't be built from null. The text is copied, so the test can read it after the
// message is gone.
void on_user_notification(void* context, const Proto__DtlsCmdV2__UserNotification* message) {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  g_seen.calls++;
  g_seen.context = context;
  g_seen.title = message->title != nullptr ? message->title : "";
  g_seen.body = message->body != nullptr ? message->body : "";
}

class StatusPages : public ::testing::Test {
 protected:
  void SetUp() override { ctx = make(true); }
  void TearDown() override {
    // The bridge serves requests with this context, so it goes before the context does. A test
    // that swaps the context has to keep the same order.
    bridge.reset();
    vesk_delete_context(ctx);
  }

  static VeskContext* make(bool notifications) {
    // TearDown leaves the library initialised, so only the first context made in the process has
    // to initialise it.
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    create_context_args args{};
    args.support_user_notifications = notifications;
    callbacks cb{};
    // Set whatever the flag says, so a callback that stays silent is due to
    // support_user_notifications alone.
    cb.on_user_notification = on_user_notification;
    return veskCreateContext(&args, &cb, nullptr);
  }

  // curl's answer: "<status> <body>".
  std::string curl(const std::string& path, const std::string& options = "") {
    // Made at the first request, which lets a test fill the context before any server thread can
    // read it. The bridge stays tied to that context until it is reset.
    if (!bridge) bridge = std::make_unique<vesk::test::LoopbackBridge>(ctx);
    vesk::test::TempDir dir;
    const std::string out = dir.file("body");
    // The body goes to a file and only the status code to standard output, so a binary body can't
    // mix with the code.
    const std::string status = shell("curl -sS --max-time 5 -o " + out + " -w '%{http_code}' " +
                                     options + " '" + bridge->url(path) + "'");
    return status + " " + vesk::test::read_file(out);
  }
  std::string post(const std::string& path, const std::string& body) {
    vesk::test::TempDir dir;
    vesk::test::write_file(dir.file("in"), body);
    // --data-binary makes this a POST and sends the file unchanged, with its zero bytes and
    // newlines. The empty Expect header keeps curl from waiting for a "100 Continue" before it
    // sends a larger body.
    return curl(path, "-H 'Expect:' --data-binary @" + dir.file("in"));
  }

  VeskContext* ctx = nullptr;
  std::unique_ptr<vesk::test::LoopbackBridge> bridge;
};

// Cuts at the first space only, so "200 a b" gives "a b" and an empty body gives an empty string.
std::string body_of(const std::string& answer) { return answer.substr(answer.find(' ') + 1); }

TEST_F(StatusPages, StatusShowsTheConnection) {
  // The fields are set by hand and no tunnel is opened, which is why the page still reports
  // STATE_DISCONNECTED. The second DNS server is left unset and reads as 0.0.0.0.
  ctx->tunnel.pop_id = 17;
  ctx->tunnel.pop_name = "pop-a";
  auto* pop = reinterpret_cast<sockaddr_in*>(&ctx->tunnel.server_addr);
  pop->sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &pop->sin_addr);
  inet_pton(AF_INET, "10.0.0.5", &ctx->internal_ip);
  inet_pton(AF_INET, "10.0.0.53", &ctx->dns_server1);
  // 100 hours: not wrapped at 24 hours.
  ctx->session_start_time = uint64_t(time(nullptr)) - uint64_t{100} * 3600;
  ctx->tunnel.last_read.tv_sec = time(nullptr);
  ctx->tunnel.counters.info.COUNTER_KEEPALIVES = 9;

  const std::string answer = curl("/getstatus.json");
  ASSERT_EQ(answer.substr(0, 4), "200 ");
  // ordered_json keeps the keys as the page printed them; plain json would sort them and hide a
  // changed order.
  const auto doc = nlohmann::ordered_json::parse(body_of(answer));
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "info", "stats"}));
  EXPECT_TRUE(doc["version"]["vesklib"].contains("pbs_git_revision"));
  EXPECT_EQ(doc["info"]["pop_id"], 17);
  EXPECT_EQ(doc["info"]["pop_name"], "pop-a");
  EXPECT_EQ(doc["info"]["pop_address"], "192.0.2.7");
  EXPECT_EQ(doc["info"]["internal_ip"], "10.0.0.5");
  EXPECT_EQ(doc["info"]["dns1"], "10.0.0.53");
  EXPECT_EQ(doc["info"]["dns2"], "0.0.0.0");
  const std::string duration = doc["stats"]["duration"];
  // The clock may tick between setting the start time and the request, so one second more is
  // accepted.
  EXPECT_TRUE(duration == "100:00:00" || duration == "100:00:01") << duration;
  EXPECT_EQ(doc["stats"]["last_read_sec"].get<std::string>().substr(0, 7), "00:00:0");
  EXPECT_EQ(doc["stats"]["state"], "STATE_DISCONNECTED");
  EXPECT_EQ(doc["stats"]["connected_via_office"], "no");
  EXPECT_EQ(doc["stats"]["info"]["COUNTER_KEEPALIVES"], 9);
  EXPECT_EQ(body_of(answer).substr(0, 6), "{\n    ");  // printed with an indent of 4
}

TEST_F(StatusPages, StatisticsAsJsonProtobufAndTimeSeries) {
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers{timer_init()};
  vesk_seq_tracker_start(&ctx->seq_tracker, timers.get(), 0, 1000);
  // 3 arrives after 4, and 5 and 6 never arrive, so the stream has both reordering and a gap.
  for (uint16_t seq : {1, 2, 4, 3, 7}) vesk_seq_tracker_update(&ctx->seq_tracker, seq);
  // Called directly, so the test needn't wait for the interval to pass.
  __interval_timeout(timers.get(), &ctx->seq_tracker);
  const vesk_seq_tracker_totals totals = *vesk_seq_tracker_stats(&ctx->seq_tracker);
  // The pages below are compared with these totals and not with fixed numbers; if nothing had been
  // counted, the comparison would prove little.
  ASSERT_GT(totals.received, 0u);

  const auto stats = nlohmann::json::parse(body_of(curl("/getstats.json")));
  EXPECT_EQ(stats, (nlohmann::json{{"incoming_seq", totals.received},
                                   {"missing_seq", totals.lost},
                                   {"ofo_seq", totals.out_of_order}}));

  // The PoP's message comes back with the client's counts added beside its own.
  Proto__DtlsCmdV2__SeqTrackerStats theirs = PROTO__DTLS_CMD_V2__SEQ_TRACKER_STATS__INIT;
  // An optional number is packed only when its has_ flag is set; without it the 123 would be left
  // out of the message.
  theirs.has_incoming_seq = 1;
  theirs.incoming_seq = 123;
  Proto__DtlsCmdV2__VpnStats request = PROTO__DTLS_CMD_V2__VPN_STATS__INIT;
  request.veskd_stats = &theirs;
  std::string wire(proto__dtls_cmd_v2__vpn_stats__get_packed_size(&request), '\0');
  proto__dtls_cmd_v2__vpn_stats__pack(&request, reinterpret_cast<uint8_t*>(wire.data()));
  const std::string answer = post("/getstats.pb", wire);
  ASSERT_EQ(answer.substr(0, 4), "200 ");
  EXPECT_EQ(vesk::test::protoc_decode("proto.dtls_cmd_v2.VpnStats", "dtls_commands_v2.proto",
                                      body_of(answer)),
            "veskd_stats {\n  incoming_seq: 123\n}\nclient_stats {\n  incoming_seq: " +
                std::to_string(totals.received) + "\n  missing_seq: " +
                std::to_string(totals.lost) + "\n  ofo_seq: " +
                std::to_string(totals.out_of_order) + "\n}\n");
  // Each byte has its continuation bit set, so the first tag never ends and the message can't be
  // parsed.
  EXPECT_EQ(post("/getstats.pb", "\xff\xff\xff"), "400 ");

  const auto series = nlohmann::json::parse(body_of(curl("/getstats_timeseries.json")));
  ASSERT_TRUE(series.contains("received"));
  EXPECT_FALSE(series["received"].empty());
}

TEST_F(StatusPages, UserNotificationsReachTheCallback) {
  {
    // The record outlives a single test, so it is cleared first. The inner block frees the lock
    // before the post; the callback takes the same lock on the server's thread and would otherwise
    // block.
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_seen = {};
  }
  Proto__DtlsCmdV2__UserNotification note = PROTO__DTLS_CMD_V2__USER_NOTIFICATION__INIT;
  note.title = const_cast<char*>("Maintenance");
  note.body = const_cast<char*>("at noon");
  std::string wire(proto__dtls_cmd_v2__user_notification__get_packed_size(&note), '\0');
  proto__dtls_cmd_v2__user_notification__pack(&note, reinterpret_cast<uint8_t*>(wire.data()));
  EXPECT_EQ(post("/user_notification.pb", wire), "200 OK");
  EXPECT_EQ(seen().calls, 1);
  EXPECT_EQ(seen().context, ctx);
  EXPECT_EQ(seen().title, "Maintenance");
  EXPECT_EQ(seen().body, "at noon");
  // Field 1 announces 127 bytes and none follow. The count of 2 further down also shows that this
  // message never reached the callback.
  EXPECT_EQ(post("/user_notification.pb", "\x0a\x7f"), "400 ");
  EXPECT_EQ(curl("/user_notification_test?title=T&body"), "200 OK");
  EXPECT_EQ(seen().calls, 2);
  EXPECT_EQ(seen().title, "T");
  EXPECT_EQ(seen().body, "");

  // A context made without user notifications hears none.
  bridge.reset();
  vesk_delete_context(ctx);
  ctx = make(false);
  // The message is accepted but the answer lacks the "OK", whereas the test page refuses outright.
  // The count stays at 2 after both.
  EXPECT_EQ(post("/user_notification.pb", wire), "200 ");
  EXPECT_EQ(curl("/user_notification_test?title=T"), "400 ");
  EXPECT_EQ(seen().calls, 2);
}

TEST(StatusPagesWithoutContext, AnswerAnError) {
  vesk::test::LoopbackBridge bridge(nullptr);
  EXPECT_EQ(shell("curl -sS --max-time 5 -o /dev/null -w '%{http_code}' '" +
                  bridge.url("/getstatus.json") + "'"),
            "500");
}

}  // namespace
