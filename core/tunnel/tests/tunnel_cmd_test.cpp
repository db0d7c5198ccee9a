// Tunnel commands through the loop's read handler, the keepalive and the bypass reports,
// driven through a scripted channel, the timer list and the worker pipe.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bypass-report.h"
#include "dtls_commands_v2.pb-c.h"
#include "fake_channel.h"
#include "test_support.h"
#include "tunnel-cmd.h"
#include "tunnel-loop.h"
#include "tunnel-timers.h"
#include "vesk-errors.h"
#include "vesk-process-hooks.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  return vesk::test::to_hex({reinterpret_cast<const char*>(p), n});
}

TEST(TunnelCmd, EnvelopeBytesFollowTheSchemaExample) {
  // An echo response with correlation id 1 whose EchoResp holds "abc".
  const uint8_t echo_resp[] = {0x0a, 0x03, 'a', 'b', 'c'};
  uint8_t out[64];
  size_t size = sizeof(out);
  ASSERT_EQ(prepare_tun_cmd_v2(0, TUN_CMD_RESPONSE, echo_resp, sizeof(echo_resp), out, &size, 1),
            0);
  EXPECT_EQ(hex(out, size),
            "fa00000010000000"
            "08001001"
            "1d01000000"
            "52050a03616263");
  size = 20;  // smaller than the message
  EXPECT_EQ(prepare_tun_cmd_v2(0, TUN_CMD_RESPONSE, echo_resp, sizeof(echo_resp), out, &size, 1),
            -ERR_BUFFER_SPACE);
}

// A varint as protobuf writes it (negative numbers take ten bytes).
std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    out += char(v != 0 ? byte | 0x80 : byte);
  } while (v != 0);
  return out;
}

// An envelope written field by field, so that any number can stand in its enumeration fields.
std::string raw_envelope(int64_t id, int64_t type, uint32_t corr, const std::string* payload) {
  std::string e = "\x08" + varint(uint64_t(id)) + "\x10" + varint(uint64_t(type)) + "\x1d";
  for (int i = 0; i < 4; i++) e += char((corr >> (8 * i)) & 0xff);
  if (payload != nullptr) e += "\x52" + varint(payload->size()) + *payload;
  return e;
}

// A whole type-250 tunnel message around an envelope.
std::string framed(const std::string& envelope) {
  std::string m(TUN_MSG_HEADER_SIZE, '\0');
  tun_msg_write_header(reinterpret_cast<uint8_t*>(m.data()), TUN_MSG_TYPE_COMMAND_V2,
                       uint32_t(envelope.size()));
  return m + envelope;
}

std::string command(int id, int type, uint32_t corr, const std::string* payload = nullptr) {
  return framed(raw_envelope(id, type, corr, payload));
}

struct Completions {
  std::vector<bool> timed_out;
  bool got_response = false;
  static void cb(uint32_t, bool timed_out, void* arg, const void* response) {
    auto* c = static_cast<Completions*>(arg);
    c->timed_out.push_back(timed_out);
    c->got_response |= response != nullptr;
  }
};

// A link on a scripted datagram channel, with a worker pipe and a timer list. What the PoP
// sends goes through tunnel_read and the loop's read handler, as in the loop.
struct Fixture {
  Fixture() : channel(0) {
    EXPECT_EQ(worker_pipe_open(&pipe), 0);
    link.ssl = &channel;
    link.pipe = &pipe;
    link.timers = timers.get();
    link.cb.user_data = this;
    link.cb.report_failure = [](void* ud, const char*, const char*, const char* text, int) {
      static_cast<Fixture*>(ud)->reports.emplace_back(text);
    };
    link.cb.on_keepalive_notice = [](void* ud) { static_cast<Fixture*>(ud)->notices++; };
    link.session.arg = this;
    link.session.send_keepalive_request = [](void* arg) {
      static_cast<Fixture*>(arg)->keepalives++;
    };
    link.session.session_expired = [](void* arg, int code) {
      static_cast<Fixture*>(arg)->expired.push_back(code);
    };
  }
  ~Fixture() { tun_cmd_clear_pending(&link); }

  int receive(const std::string& message) {
    channel.reads.push_back(message);
    return tunnel_read(&link, &msg, nullptr, tunnel_read_handler);
  }
  void advance_sec(int s) { timer_advance(timers.get(), s, 0); }
  // Runs what waits in the worker pipe through the loop's pipe handler.
  int serve_pipe() {
    bool data_for_remote = false;
    return tunnel_loop_handle_pipe_messages(&link, &data_for_remote);
  }
  // The records waiting in the worker pipe, as (internal type, local type or command id).
  std::vector<std::pair<int, int>> pipe_records() {
    std::vector<std::pair<int, int>> out;
    worker_pipe_read_records(&pipe, [&](const internal_msg& m) {
      out.emplace_back(m.type, internal_msg_kind(m));
      return true;
    });
    return out;
  }

  ScriptedChannel channel;
  worker_pipe pipe;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers{timer_init()};
  tunnel_link link;
  read_msg_context msg;
  std::vector<std::string> reports;
  std::vector<int> expired;
  int notices = 0;
  int keepalives = 0;
};

// The client statistics the keepalive hands the telemetry manager, as (id, value).
std::vector<std::pair<int, uint64_t>> g_stats;
struct StatsRecorder {
  StatsRecorder() {
    g_stats.clear();
    vesk_telemetry_hooks hooks{};
    hooks.mgr_is_enabled = [] { return true; };
    hooks.mgr_set_client_stats_value = [](int id, uint64_t value) {
      g_stats.emplace_back(id, value);
    };
    vesk_set_telemetry_hooks(&hooks);
  }
  ~StatsRecorder() { vesk_set_telemetry_hooks(nullptr); }
};

TEST(TunnelTimers, SilentPopExhaustsTheKeepaliveRetries) {
  StatsRecorder stats;
  Fixture f;
  set_recurring_tunnel_timer_keepalive(&f.link);
  for (int s = 0; s <= 7; s++) f.advance_sec(s == 0 ? 0 : 1);
  EXPECT_EQ(f.keepalives, 6);
  std::vector<std::string> expected;
  for (int i = 2; i <= 6; i++) {
    expected.push_back("keepalive_retry_" + std::to_string(i) + "_of_6_no_response");
  }
  ASSERT_EQ(f.reports.size(), 6u);
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(f.reports[i], expected[i]);
  EXPECT_EQ(f.reports[5].rfind("keepalive_exhausted_6_tries_total_inactivity_", 0), 0u);
  EXPECT_EQ(
      f.pipe_records(),
      (std::vector<std::pair<int, int>>{{INTERNAL_MSG_LOCAL, LOCAL_MSG_SERVER_NOT_RESPONDING}}));
  EXPECT_EQ(g_stats, (std::vector<std::pair<int, uint64_t>>{{4, 6}}));
}

TEST(TunnelTimers, AnswerBetweenTriesStopsTheKeepaliveWithOneNotice) {
  StatsRecorder stats;
  Fixture f;
  set_recurring_tunnel_timer_keepalive(&f.link);
  f.advance_sec(0);
  f.advance_sec(1);
  EXPECT_EQ(f.keepalives, 2);
  f.link.pop_responded = true;
  f.advance_sec(1);
  f.advance_sec(5);
  EXPECT_EQ(f.keepalives, 2);
  EXPECT_EQ(f.notices, 1);
  EXPECT_EQ(f.link.keepalive_tries, 0);
  EXPECT_TRUE(f.pipe_records().empty());
  EXPECT_EQ(g_stats, (std::vector<std::pair<int, uint64_t>>{{3, 2}}));
}

TEST(TunnelTimers, WaitOfOnePassAndFastReconnect) {
  EXPECT_EQ(tunnel_loop_timeout_ms(false, 0, 0), 2000);
  EXPECT_EQ(tunnel_loop_timeout_ms(true, 0, 500000), 501);
  EXPECT_EQ(tunnel_loop_timeout_ms(true, 2, 500000), 2000);
  EXPECT_EQ(tunnel_loop_timeout_ms(true, 0, 0), 1);
  tunnel_link link;
  EXPECT_TRUE(should_fast_reconnect_post_tunnel_loop(&link, ERR_SERVER_NOT_RESPONDING));
  EXPECT_FALSE(should_fast_reconnect_post_tunnel_loop(&link, ERR_SSO_LOGIN_NEEDED));
  EXPECT_FALSE(should_fast_reconnect_post_tunnel_loop(&link, ERR_USER_INTERRUPTED));
  link.fast_reconnection_type = 1;
  EXPECT_FALSE(should_fast_reconnect_post_tunnel_loop(&link, ERR_SERVER_NOT_RESPONDING));
}

TEST(TunnelTimers, TimerUnderAPendingIdIsNotAddedTwice) {
  Fixture f;
  uint32_t id = 0;
  auto cb = [](timer_list*, void*) {};
  ASSERT_EQ(set_timer_by_id(&f.link, &id, 5, 0, cb), 0);
  uint32_t first = id;
  ASSERT_EQ(set_timer_by_id(&f.link, &id, 5, 0, cb), 0);
  EXPECT_EQ(id, first);
}

TEST(TunnelCmd, TimeoutThenExtraWaitThenResponse) {
  Completions c, d;
  Fixture f;
  tun_cmd_add_pending(&f.link, 0, 55, 3, 10, Completions::cb, &c);
  f.advance_sec(3);
  EXPECT_EQ(c.timed_out, std::vector<bool>{true});
  EXPECT_EQ(f.link.pending_cmds.size(), 1u);
  f.advance_sec(2);
  const std::string echo_resp("\x0a\x01x", 3);
  EXPECT_EQ(
      f.receive(command(PROTO__DTLS_CMD_V2__COMMAND__ID__echo, TUN_CMD_RESPONSE, 55, &echo_resp)),
      0);
  EXPECT_EQ(c.timed_out, (std::vector<bool>{true, false}));
  EXPECT_TRUE(c.got_response);
  EXPECT_TRUE(f.link.pending_cmds.empty());

  // Without an answer the record is dropped after the extra wait, silently.
  tun_cmd_add_pending(&f.link, 0, 56, 3, 10, Completions::cb, &d);
  f.advance_sec(3);
  f.advance_sec(7);
  EXPECT_EQ(d.timed_out, std::vector<bool>{true});
  EXPECT_TRUE(f.link.pending_cmds.empty());
}

TEST(TunnelCmd, ResponsesCompleteOnlyTheCommandOfTheirIdAndCorrelationId) {
  // Declared before the link: the one left pending completes when the link goes.
  Completions keepalive, info, bypass, echo;
  Fixture f;
  tun_cmd_add_pending(&f.link, PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive, 70, 5, 5,
                      Completions::cb, &keepalive);
  tun_cmd_add_pending(&f.link, PROTO__DTLS_CMD_V2__COMMAND__ID__get_info, 71, 5, 5, Completions::cb,
                      &info);
  tun_cmd_add_pending(&f.link, PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass, 72, 5, 5,
                      Completions::cb, &bypass);
  tun_cmd_add_pending(&f.link, PROTO__DTLS_CMD_V2__COMMAND__ID__echo, 73, 5, 5, Completions::cb,
                      &echo);
  const std::string stray = "\x0a\x01x";
  struct Case {
    const char* what;
    int id;
    uint32_t corr;
    const std::string* payload;
    Completions* completes;  // null: nothing completes
    uint64_t unknown, unsupported;
  } cases[] = {
      {"an echo answer under a get_info's correlation id", 0, 71, &stray, nullptr, 0, 0},
      {"an unknown answer under a pending correlation id", 40, 70, nullptr, nullptr, 1, 0},
      {"an unsupported answer under a pending correlation id", 5, 70, nullptr, nullptr, 1, 1},
      {"the bypass report's answer for nothing pending", 25, 999, nullptr, nullptr, 1, 1},
      {"a keepalive answer with a payload", 11, 70, &stray, &keepalive, 1, 1},
      {"the PoP's answer to the bypass report", 25, 72, nullptr, &bypass, 1, 1},
      {"an echo answer", 0, 73, &stray, &echo, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = f.link.pending_cmds.size();
    EXPECT_EQ(f.receive(command(c.id, TUN_CMD_RESPONSE, c.corr, c.payload)), 0);
    EXPECT_EQ(f.link.pending_cmds.size(), c.completes ? before - 1 : before);
    if (c.completes != nullptr) {
      EXPECT_EQ(c.completes->timed_out, std::vector<bool>{false});
    }
    EXPECT_EQ(f.link.counters.info.COUNTER_ERR_UNKNOWN_TUN_CMD_V2, c.unknown);
    EXPECT_EQ(f.link.counters.info.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2, c.unsupported);
  }
  EXPECT_TRUE(echo.got_response);
  EXPECT_FALSE(bypass.got_response);
  EXPECT_TRUE(info.timed_out.empty());
  EXPECT_TRUE(f.channel.written_attempts.empty());  // no answer is ever answered
}

TEST(TunnelCmd, RequestsTheClientDoesNotHandleLeaveTheTunnelUp) {
  const std::string empty;
  const std::string mtu_only("\x0d\x78\x05\x00\x00", 5);  // path-MTU request without padding
  struct Case {
    const char* what;
    int64_t id, type;
    const std::string* payload;
    uint64_t unknown, unsupported;
  } cases[] = {
      {"report_stability_level", 23, TUN_CMD_REQUEST, &empty, 1, 0},
      {"an id above the table", 40, TUN_CMD_REQUEST, &empty, 1, 0},
      {"the largest id the wire holds", 0x7fffffff, TUN_CMD_REQUEST, nullptr, 1, 0},
      {"a negative id", -5, TUN_CMD_REQUEST, nullptr, 1, 0},
      {"get_stats", 3, TUN_CMD_REQUEST, nullptr, 0, 1},
      {"register_vpn_client outside the registration", 20, TUN_CMD_REQUEST, &empty, 0, 1},
      {"a command type that is neither", 0, 2, &empty, 0, 0},
      {"a negative command type", 0, -1, &empty, 0, 0},
      {"a path-MTU request without its padding", 15, TUN_CMD_REQUEST, &mtu_only, 0, 0},
      {"a reconnect without payload", 9, TUN_CMD_REQUEST, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    EXPECT_EQ(f.receive(framed(raw_envelope(c.id, c.type, 82, c.payload))), 0);
    EXPECT_EQ(f.link.counters.info.COUNTER_ERR_UNKNOWN_TUN_CMD_V2, c.unknown);
    EXPECT_EQ(f.link.counters.info.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2, c.unsupported);
    EXPECT_TRUE(f.channel.written_attempts.empty());
    EXPECT_TRUE(f.expired.empty());
  }
  // Only an envelope that does not unpack ends the tunnel.
  Fixture f;
  EXPECT_EQ(f.receive(framed(std::string("\x08\xff\xff", 3))), ERR_MEM);
  // An empty reconnect payload is acted on; an echo request is answered under its id.
  EXPECT_EQ(
      f.receive(command(PROTO__DTLS_CMD_V2__COMMAND__ID__reconnect, TUN_CMD_REQUEST, 1, &empty)),
      0);
  EXPECT_EQ(f.expired, std::vector<int>{ERR_RECONNECT_RECEIVED});
  const std::string echo_req("\x0a\x02hi", 4);
  EXPECT_EQ(f.receive(command(PROTO__DTLS_CMD_V2__COMMAND__ID__echo, TUN_CMD_REQUEST, 0x01020304,
                              &echo_req)),
            0);
  ASSERT_EQ(f.channel.written_attempts.size(), 1u);
  const std::string& answer = f.channel.written_attempts[0];
  EXPECT_EQ(answer.substr(TUN_MSG_HEADER_SIZE),
            raw_envelope(0, TUN_CMD_RESPONSE, 0x01020304, &echo_req));
}

TEST(TunnelCmd, DisconnectReasonsAndTheirReports) {
  struct Case {
    int reason;
    int code;
    const char* report;           // null: not reported
  } cases[] = {{11, 0, nullptr},  // an expiry announced without a time ahead changes nothing
               {4, -ERR_UNKNOWN, "disconnect_reason=EDGEBOX_UNASSIGNED"},
               {3, -ERR_SSO_COOKIE_EXPIRED, nullptr},
               {9, -ERR_POSTURE_REPORT_FAILED, "disconnect_reason=POSTURE_ERROR"},
               {1000, -ERR_UNKNOWN, "disconnect_reason=UNKNOWN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Fixture f;
    const std::string payload = "\x08" + varint(uint64_t(c.reason));
    read_msg_context m;
    const std::string message = command(22, TUN_CMD_REQUEST, 1, &payload);
    std::memcpy(m.buffer, message.data(), message.size());
    int code = 0;
    EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &m, &code), 0);
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(f.reports.size(), c.report ? 1u : 0u);
    if (c.report) {
      EXPECT_EQ(f.reports[0], c.report);
    }
  }
}

class BypassReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.link.work_folder_path = dir_.path();
    f_.link.account_id = 7;
    f_.link.user_id = 9;
    f_.link.state = STATE_AUTHENTICATED;
  }
  static bypass_report report(uint64_t stamp, const char* reason) {
    bypass_report r;
    r.bypass_timestamp = stamp;
    r.bypass_method = 1;
    r.bypass_duration_sec = 60;
    std::snprintf(r.bypass_reason, sizeof(r.bypass_reason), "%s", reason);
    return r;
  }
  std::string file() const { return dir_.file("bypass-7-9.json"); }
  std::string stored() const { return vesk::test::read_file(file()); }
  // Sends what waits in the worker pipe, as the loop does; the pending correlation ids.
  std::vector<uint32_t> send_posted() {
    EXPECT_EQ(f_.serve_pipe(), 0);
    std::vector<uint32_t> corrs;
    for (const pending_tun_cmd& p : f_.link.pending_cmds) corrs.push_back(p.correlation_id);
    return corrs;
  }
  void answer(uint32_t corr) {
    EXPECT_EQ(f_.receive(command(PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass,
                                 TUN_CMD_RESPONSE, corr)),
              0);
  }
  vesk::test::TempDir dir_;
  Fixture f_;
};

TEST_F(BypassReportTest, EachReportIsSentAtMostTwiceAndNeverDroppedSilently) {
  // Unauthenticated: stored.
  f_.link.state = STATE_CONNECTED_UNAUTH;
  bypass_report travel = report(1000, "travel");
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &travel, false), 0);
  EXPECT_NE(stored().find("\"travel\""), std::string::npos);

  // A first send that times out goes back to the file.
  f_.link.state = STATE_AUTHENTICATED;
  bypass_report meeting = report(2000, "meeting");
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &meeting, false), 1);
  ASSERT_EQ(send_posted().size(), 1u);
  EXPECT_EQ(f_.channel.written_attempts.size(), 1u);
  f_.advance_sec(5);
  EXPECT_TRUE(f_.link.pending_cmds.empty());
  EXPECT_NE(stored().find("\"meeting\""), std::string::npos);

  // Both come back from the file and are sent again: the answered one is delivered, the other
  // is given up with a warning after its second send.
  EXPECT_EQ(check_and_send_bypass_report_pending(&f_.link), 1);
  EXPECT_EQ(access(file().c_str(), F_OK), -1);
  const std::vector<uint32_t> corrs = send_posted();
  ASSERT_EQ(corrs.size(), 2u);
  uint32_t travel_corr = corrs[1];  // the list is newest first
  answer(travel_corr);
  vesk::test::LogCapture log;
  f_.advance_sec(5);
  EXPECT_TRUE(f_.link.pending_cmds.empty());
  EXPECT_EQ(access(file().c_str(), F_OK), -1);
  EXPECT_TRUE(log.contains("was not answered after its second send, dropping it"));
}

TEST_F(BypassReportTest, ReportsThatNeverReachThePopAreStoredAgain) {
  // Dropped from the worker pipe before the loop sent it.
  bypass_report a = report(1, "flushed");
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &a, false), 1);
  flush_worker_pipe(&f_.link);
  EXPECT_NE(stored().find("\"flushed\""), std::string::npos);
  // Sent, but the context ended before the answer came.
  bypass_report b = report(2, "ended");
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &b, false), 1);
  ASSERT_EQ(send_posted().size(), 1u);
  tun_cmd_clear_pending(&f_.link);
  EXPECT_NE(stored().find("\"ended\""), std::string::npos);
  // The channel failed the write: the loop ends, the report is kept.
  bypass_report c = report(3, "failed");
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &c, false), 1);
  f_.channel.writes.push_back({-1, SSL_ERROR_SYSCALL});
  EXPECT_EQ(f_.serve_pipe(), ERR_WRITE_TO_REMOTE);
  EXPECT_TRUE(f_.link.pending_cmds.empty());
  EXPECT_NE(stored().find("\"failed\""), std::string::npos);
}

TEST_F(BypassReportTest, BadPendingFilesLoseOnlyWhatIsBad) {
  vesk::test::write_file(file(), "{not json");
  EXPECT_EQ(check_and_send_bypass_report_pending(&f_.link), 0);
  EXPECT_EQ(access(file().c_str(), F_OK), -1);
  vesk::test::write_file(file(),
                         R"([{"bypass_duration_sec":1,"bypass_method":1,"bypass_timestamp":5},
                             {"bypass_duration_sec":2,"bypass_method":1,"bypass_reason":"ok","bypass_timestamp":6}])");
  EXPECT_EQ(check_and_send_bypass_report_pending(&f_.link), 0);
  const std::vector<uint32_t> sent = send_posted();  // the good element went out
  ASSERT_EQ(sent.size(), 1u);
  answer(sent[0]);
  // The stored text never grows past 2048 bytes, and what is stored stays valid JSON.
  f_.link.state = STATE_CONNECTED_UNAUTH;
  int count = 0;
  for (int i = 0; i < 40; i++) {
    bypass_report r = report(uint64_t(i), "a reason of some length for the report");
    count += bypass_report_store_to_file(&f_.link, &r);
  }
  EXPECT_GT(count, 5);
  EXPECT_LT(count, 40);
  std::string text = stored();
  EXPECT_LE(text.size(), 2048u);
  EXPECT_EQ(text.back(), ']');
}

TEST_F(BypassReportTest, WaitingSenderReturnsAfterItsThreeSeconds) {
  bypass_report a = report(1, "x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &a, true), 1);
  auto spent = std::chrono::steady_clock::now() - start;
  // A real time-out: nothing answers; the bound above leaves room for a loaded machine.
  EXPECT_GE(spent, std::chrono::milliseconds(2900));
  EXPECT_LT(spent, std::chrono::milliseconds(6000));
  const std::vector<uint32_t> sent = send_posted();
  ASSERT_EQ(sent.size(), 1u);
  answer(sent[0]);
}

}  // namespace
