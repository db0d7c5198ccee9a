/*
 * Feeds packed protobuf bodies to the statistics answer and the notification reader, and checks
 * the bytes or records that come back. A statistics body goes through getstats_pb_answer, which
 * unpacks it, keeps the PoP's counts, puts the client's own totals in place of the client counts
 * and packs the result; the tests unpack that answer again to look inside. The tracker case needs
 * an order: start the tracker, feed it numbers, advance the timers, then build the answer. Bodies
 * that do not unpack give -ERR_MEM.
 */
#include <gtest/gtest.h>

#include <vector>

#include "status-messages.h"
#include "vesk-errors.h"
#include "vesk-timer.h"
#include "vesk-unique.h"
#include "wire_bytes.h"

namespace {

// protobuf-c's pack writes with no bound of its own, so the buffer takes its size from
// get_packed_size on the same, unchanged message.
std::vector<uint8_t> pack_stats(const Proto__DtlsCmdV2__VpnStats& stats) {
  std::vector<uint8_t> bytes(proto__dtls_cmd_v2__vpn_stats__get_packed_size(&stats));
  proto__dtls_cmd_v2__vpn_stats__pack(&stats, bytes.data());
  return bytes;
}

// Owns the unpacked tree, so that a failed ASSERT, which returns from the test at once, still
// frees it.
struct unpacked_stats {
  vesk::pbc_ptr<Proto__DtlsCmdV2__VpnStats> stats;
};

TEST(StatusMessages, EmptyGetstatsBodyIsAnsweredWithOurCountsOnly) {
  const vesk_seq_tracker_totals totals = {1000, 7, 3};
  std::vector<uint8_t> answer;
  // A null body of length 0 is a valid message with no fields, so the call succeeds; nothing came
  // from the PoP, hence veskd_stats stays null below.
  ASSERT_EQ(getstats_pb_answer(nullptr, 0, &totals, &answer), 0);
  unpacked_stats back;
  back.stats.reset(proto__dtls_cmd_v2__vpn_stats__unpack(nullptr, answer.size(), answer.data()));
  ASSERT_NE(back.stats, nullptr);
  EXPECT_EQ(back.stats->veskd_stats, nullptr);
  ASSERT_NE(back.stats->client_stats, nullptr);
  const auto* c = back.stats->client_stats;
  EXPECT_TRUE(c->has_incoming_seq && c->has_missing_seq && c->has_ofo_seq);
  EXPECT_EQ(c->incoming_seq, 1000u);
  EXPECT_EQ(c->missing_seq, 7u);
  EXPECT_EQ(c->ofo_seq, 3u);
}

TEST(StatusMessages, GetstatsKeepsThePopCountsAndReplacesTheClientOnes) {
  Proto__DtlsCmdV2__SeqTrackerStats pop;
  proto__dtls_cmd_v2__seq_tracker_stats__init(&pop);
  pop.has_incoming_seq = 1;
  pop.incoming_seq = 555;  // missing_seq and ofo_seq stay absent as sent
  Proto__DtlsCmdV2__SeqTrackerStats stale;
  proto__dtls_cmd_v2__seq_tracker_stats__init(&stale);
  // A stale client count far from the real total: if the old client_stats were merged rather than
  // replaced, 999999 would show up in the answer.
  stale.has_missing_seq = 1;
  stale.missing_seq = 999999;
  Proto__DtlsCmdV2__VpnStats body;
  proto__dtls_cmd_v2__vpn_stats__init(&body);
  body.veskd_stats = &pop;
  body.client_stats = &stale;
  const std::vector<uint8_t> bytes = pack_stats(body);

  const vesk_seq_tracker_totals totals = {0, 0, 0};
  std::vector<uint8_t> answer;
  ASSERT_EQ(getstats_pb_answer(bytes.data(), bytes.size(), &totals, &answer), 0);
  unpacked_stats back;
  back.stats.reset(proto__dtls_cmd_v2__vpn_stats__unpack(nullptr, answer.size(), answer.data()));
  ASSERT_NE(back.stats, nullptr);
  ASSERT_NE(back.stats->veskd_stats, nullptr);
  EXPECT_TRUE(back.stats->veskd_stats->has_incoming_seq);
  EXPECT_EQ(back.stats->veskd_stats->incoming_seq, 555u);
  EXPECT_FALSE(back.stats->veskd_stats->has_missing_seq);
  ASSERT_NE(back.stats->client_stats, nullptr);
  EXPECT_TRUE(back.stats->client_stats->has_missing_seq);  // present even when 0
  EXPECT_EQ(back.stats->client_stats->missing_seq, 0u);
}

TEST(StatusMessages, GetstatsCarriesTheTrackerTotals) {
  timer_list* timers = timer_init();
  vesk_seq_tracker tracker{};
  vesk_seq_tracker_start(&tracker, timers, 0, 1000);
  for (int s = 0; s <= 9; s++) vesk_seq_tracker_update(&tracker, static_cast<uint16_t>(s));
  // The numbers 10 to 19 are skipped, so 20 arrive, 10 are missing and none is out of order, which
  // is what the answer must carry.
  for (int s = 20; s <= 29; s++) vesk_seq_tracker_update(&tracker, static_cast<uint16_t>(s));
  timer_advance(timers, 1, 0);  // the interval task adds the window to the totals
  std::vector<uint8_t> answer;
  ASSERT_EQ(getstats_pb_answer(nullptr, 0, vesk_seq_tracker_stats(&tracker), &answer), 0);
  timer_destroy(timers);
  unpacked_stats back;
  back.stats.reset(proto__dtls_cmd_v2__vpn_stats__unpack(nullptr, answer.size(), answer.data()));
  ASSERT_NE(back.stats, nullptr);
  ASSERT_NE(back.stats->client_stats, nullptr);
  EXPECT_EQ(back.stats->client_stats->incoming_seq, 20u);
  EXPECT_EQ(back.stats->client_stats->missing_seq, 10u);
  EXPECT_EQ(back.stats->client_stats->ofo_seq, 0u);
}

TEST(StatusMessages, BodiesThatDoNotUnpackAreRefused) {
  // 0x0a opens field 1 as length-delimited and 0x09 promises nine bytes, but one follows, so
  // unpacking fails for both message types tried below.
  const uint8_t broken[] = {0x0a, 0x09, 0x08};
  const vesk_seq_tracker_totals totals = {1, 2, 3};
  std::vector<uint8_t> answer;
  EXPECT_EQ(getstats_pb_answer(broken, sizeof(broken), &totals, &answer), -ERR_MEM);
  user_notification_ptr note;
  EXPECT_EQ(user_notification_read(broken, sizeof(broken), &note), -ERR_MEM);
  EXPECT_EQ(note, nullptr);
}

TEST(StatusMessages, NotificationWithoutTitleIsStillDelivered) {
  Proto__DtlsCmdV2__UserNotification msg;
  proto__dtls_cmd_v2__user_notification__init(&msg);
  msg.body = const_cast<char*>("Your session ends at 18:00");
  std::vector<uint8_t> bytes(proto__dtls_cmd_v2__user_notification__get_packed_size(&msg));
  proto__dtls_cmd_v2__user_notification__pack(&msg, bytes.data());
  user_notification_ptr note;
  ASSERT_EQ(user_notification_read(bytes.data(), bytes.size(), &note), 0);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->title, nullptr);
  EXPECT_STREQ(note->body, "Your session ends at 18:00");
}

}  // namespace

namespace {

// protobuf-c reads a field numbered 0 when its tag takes more than one byte, and would pack
// it again in one; no protobuf reader takes that. Such a body is refused like one that does
// not unpack, at the top and inside the PoP's own counts.
TEST(StatusMessages, GetstatsRefusesABodyWithAFieldNumberedZero) {
  // 0x82 carries the low bits 2 and a continuation bit, and 0x00 adds nothing: tag 2, which is
  // field 0 with wire type 2. The explicit length 2 keeps the zero byte, which would otherwise end
  // the C string.
  const std::string zero_tag = std::string("\x82\x00", 2);  // field 0, length-delimited
  const std::string pop = vesk::wire::varint_field(1, 5);
  // The first body has the zero field, with length 0, after the PoP's counts; the second has it
  // inside them, as tag 0x80 0x00 (field 0, varint) with value 7.
  const std::string cases[] = {
      vesk::wire::bytes_field(1, pop) + zero_tag + std::string(1, '\0'),
      vesk::wire::bytes_field(1, pop + std::string("\x80\x00\x07", 3)),
  };
  const vesk_seq_tracker_totals totals = {1, 2, 3};
  for (const std::string& body : cases) {
    std::vector<uint8_t> answer;
    EXPECT_EQ(getstats_pb_answer(vesk::wire::data_of(body), body.size(), &totals, &answer),
              -ERR_MEM);
  }
  // An unknown field with a real number is kept and packed again.
  const std::string known = vesk::wire::bytes_field(1, pop) + vesk::wire::varint_field(9, 4);
  std::vector<uint8_t> answer;
  ASSERT_EQ(getstats_pb_answer(vesk::wire::data_of(known), known.size(), &totals, &answer), 0);
  const std::string packed(answer.begin(), answer.end());
  EXPECT_NE(packed.find(vesk::wire::varint_field(9, 4)), std::string::npos);
}

}  // namespace
