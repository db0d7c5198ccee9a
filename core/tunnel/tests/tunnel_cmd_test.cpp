// Tunnel commands, the keepalive and the bypass reports, driven through the timer list and
// the worker pipe by hand.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bypass-report.h"
#include "dtls_commands_v2.pb-c.h"
#include "test_support.h"
#include "tunnel-cmd.h"
#include "tunnel-loop.h"
#include "tunnel-timers.h"
#include "vesk-errors.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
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

struct Fixture {
  Fixture() {
    timers = timer_init();
    link.timers = timers;
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    link.worker_pipe_fd = fds[0];
    link.worker_pipe_write_fd = fds[1];
    link.cb.user_data = this;
    link.cb.report_failure = [](void* ud, const char*, const char*, const char* text, int) {
      static_cast<Fixture*>(ud)->reports.emplace_back(text);
    };
    link.cb.on_keepalive_notice = [](void* ud) { static_cast<Fixture*>(ud)->notices++; };
    link.session.arg = this;
    link.session.send_keepalive_request = [](void* arg) {
      static_cast<Fixture*>(arg)->keepalives++;
    };
  }
  ~Fixture() {
    tun_cmd_clear_pending(&link);
    timer_destroy(timers);
    close(link.worker_pipe_fd);
    close(link.worker_pipe_write_fd);
  }
  void advance_sec(int s) { timer_advance(timers, s, 0); }
  // Local message types waiting in the worker pipe.
  std::vector<int32_t> pipe_local_types() {
    std::vector<int32_t> types;
    uint8_t buf[8192];
    ssize_t n = read(link.worker_pipe_fd, buf, sizeof(buf));
    for (ssize_t off = 0; n > 0 && off + 20 <= n;) {
      internal_msg_header h;
      std::memcpy(&h, buf + off, sizeof(h));
      int32_t type;
      std::memcpy(&type, buf + off + 16, 4);
      if (h.type == INTERNAL_MSG_LOCAL) types.push_back(type);
      off += ssize_t(16 + h.length);
    }
    return types;
  }
  timer_list* timers;
  tunnel_link link;
  std::vector<std::string> reports;
  int notices = 0;
  int keepalives = 0;
};

TEST(TunnelTimers, SilentPopExhaustsTheKeepaliveRetries) {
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
  EXPECT_EQ(f.pipe_local_types(), std::vector<int32_t>{LOCAL_MSG_SERVER_NOT_RESPONDING});
}

TEST(TunnelTimers, AnswerBetweenTriesStopsTheKeepaliveWithOneNotice) {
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
  EXPECT_TRUE(f.pipe_local_types().empty());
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

struct Completions {
  std::vector<bool> timed_out;
  bool got_response = false;
  static void cb(uint32_t, bool timed_out, void* arg, const void* response) {
    auto* c = static_cast<Completions*>(arg);
    c->timed_out.push_back(timed_out);
    c->got_response |= response != nullptr;
  }
};

TEST(TunnelCmd, TimeoutThenExtraWaitThenResponse) {
  Fixture f;
  Completions c;
  tun_cmd_add_pending(&f.link, 0, 55, 3, 10, Completions::cb, &c);
  f.advance_sec(3);
  EXPECT_EQ(c.timed_out, std::vector<bool>{true});
  EXPECT_EQ(f.link.pending_cmds.size(), 1u);
  f.advance_sec(2);
  Proto__DtlsCmdV2__EchoResp resp = PROTO__DTLS_CMD_V2__ECHO_RESP__INIT;
  dispatch_pending_tun_cmd_response(&f.link, 0, 55, false, &resp);
  EXPECT_EQ(c.timed_out, (std::vector<bool>{true, false}));
  EXPECT_TRUE(c.got_response);
  EXPECT_TRUE(f.link.pending_cmds.empty());

  // Without an answer the record is dropped after the extra wait, silently.
  Completions d;
  tun_cmd_add_pending(&f.link, 0, 56, 3, 10, Completions::cb, &d);
  f.advance_sec(3);
  f.advance_sec(7);
  EXPECT_EQ(d.timed_out, std::vector<bool>{true});
  EXPECT_TRUE(f.link.pending_cmds.empty());
  // An answer nobody waits for is logged and ignored.
  vesk::test::LogCapture log;
  dispatch_pending_tun_cmd_response(&f.link, 0, 57, false, &resp);
  EXPECT_TRUE(log.contains("no matching pending tun command with correlation id 57"));
}

// A received tunnel command, as the reader hands it over.
read_msg_context command_message(int id, int type, uint32_t corr, const std::string* payload) {
  read_msg_context msg;
  size_t size = sizeof(msg.buffer);
  EXPECT_EQ(prepare_tun_cmd_v2(
                id, type, payload ? reinterpret_cast<const uint8_t*>(payload->data()) : nullptr,
                payload ? payload->size() : 0, msg.buffer, &size, corr),
            0);
  msg.already_read = int(size);
  return msg;
}

TEST(TunnelCmd, EveryAnswerCompletesItsPendingCommand) {
  Fixture f;
  Completions keepalive, bypass;
  tun_cmd_add_pending(&f.link, PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive, 70, 5, 5,
                      Completions::cb, &keepalive);
  tun_cmd_add_pending(&f.link, PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass, 71, 5, 5,
                      Completions::cb, &bypass);
  int code = 0;
  std::string stray = "x";
  read_msg_context m1 =
      command_message(PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive, TUN_CMD_RESPONSE, 70, &stray);
  EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &m1, &code), 0);
  read_msg_context m2 = command_message(25, TUN_CMD_RESPONSE, 71, nullptr);
  EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &m2, &code), 0);
  EXPECT_EQ(keepalive.timed_out, std::vector<bool>{false});
  EXPECT_EQ(bypass.timed_out, std::vector<bool>{false});
  // Unknown and unsupported commands are counted, never fatal; a broken envelope is named.
  read_msg_context m3 = command_message(40, TUN_CMD_REQUEST, 72, nullptr);
  read_msg_context m4 = command_message(3, TUN_CMD_REQUEST, 73, nullptr);
  EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &m3, &code), 0);
  EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &m4, &code), 0);
  EXPECT_EQ(f.link.counters.unknown_commands, 1u);
  EXPECT_EQ(f.link.counters.unsupported_commands, 1u);
  read_msg_context broken;
  tunnel_msg_set_header(broken.buffer, PAYLOAD_TYPE_TUN_CMD_V2, 3);
  std::memcpy(broken.buffer + 8, "\x08\xff\xff", 3);
  bool is_broken = false;
  EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &broken, &code, &is_broken), -ERR_MEM);
  EXPECT_TRUE(is_broken);
  EXPECT_EQ(tunnel_read_handler(&f.link, nullptr, &broken), ERR_MEM);
  // A path-MTU request without its padding is refused without an answer, and the tunnel goes on.
  std::string mtu_only("\x0d\x78\x05\x00\x00", 5);
  read_msg_context m5 = command_message(15, TUN_CMD_REQUEST, 74, &mtu_only);
  EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &m5, &code, &is_broken), -ERR_ARG);
  EXPECT_EQ(tunnel_read_handler(&f.link, nullptr, &m5), 0);
}

TEST(TunnelCmd, DisconnectReasonsAndTheirReports) {
  struct Case {
    int reason;
    int code;
    bool reported;
  } cases[] = {{11, 0, false},  // an expiry announced without a time ahead changes nothing
               {4, -ERR_UNKNOWN, true},
               {3, -ERR_SSO_COOKIE_EXPIRED, false},
               {9, -ERR_POSTURE_REPORT_FAILED, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Fixture f;
    std::string payload = {char(0x08), char(c.reason)};
    read_msg_context m = command_message(22, TUN_CMD_REQUEST, 1, &payload);
    int code = 0;
    EXPECT_EQ(vesk_handle_tun_cmd_v2(&f.link, &m, &code), 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(f.reports.size(), c.reported ? 1u : 0u);
  }
}

class BypassReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.link.work_folder_path = dir_.path();
    f_.link.account_id = 7;
    f_.link.user_id = 9;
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
  vesk::test::TempDir dir_;
  Fixture f_;
};

TEST_F(BypassReportTest, StoredWhileUnauthenticatedThenSentAndKeptOnTimeout) {
  f_.link.state = TUNNEL_STATE_CONNECTED_UNAUTH;
  bypass_report a = report(1000, "travel");
  bypass_report b = report(2000, "meeting");
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &a, false), 0);
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &b, false), 0);
  std::string text = vesk::test::read_file(file());
  EXPECT_NE(text.find("\"travel\""), std::string::npos);
  EXPECT_NE(text.find("\"meeting\""), std::string::npos);

  f_.link.state = TUNNEL_STATE_AUTHENTICATED;
  EXPECT_EQ(check_and_send_bypass_report_pending(&f_.link), 1);
  EXPECT_EQ(access(file().c_str(), F_OK), -1);
  // Two commands 25 wait in the worker pipe; the first is answered, the second times out.
  uint8_t buf[8192];
  ssize_t n = read(f_.link.worker_pipe_fd, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  std::vector<tunnel_cmd_msg> sent;
  for (ssize_t off = 0; off + 16 <= n;) {
    internal_msg_header h;
    std::memcpy(&h, buf + off, sizeof(h));
    ASSERT_EQ(h.type, INTERNAL_MSG_TUNNEL_CMD);
    tunnel_cmd_msg c;
    std::memcpy(&c, buf + off + 16, sizeof(c));
    EXPECT_EQ(c.command_id, 25);
    EXPECT_EQ(c.response_timeout_sec, 5);
    sent.push_back(c);
    off += ssize_t(16 + h.length);
  }
  ASSERT_EQ(sent.size(), 2u);
  sent[0].completion(sent[0].correlation_id, false, sent[0].completion_arg, nullptr);
  sent[1].completion(sent[1].correlation_id, true, sent[1].completion_arg, nullptr);
  text = vesk::test::read_file(file());
  EXPECT_EQ(text.find("\"travel\""), std::string::npos);
  EXPECT_NE(text.find("\"meeting\""), std::string::npos);
}

TEST_F(BypassReportTest, BadPendingFilesLoseOnlyWhatIsBad) {
  f_.link.state = TUNNEL_STATE_AUTHENTICATED;
  vesk::test::write_file(file(), "{not json");
  EXPECT_EQ(check_and_send_bypass_report_pending(&f_.link), 0);
  EXPECT_EQ(access(file().c_str(), F_OK), -1);
  vesk::test::write_file(file(),
                         R"([{"bypass_duration_sec":1,"bypass_method":1,"bypass_timestamp":5},
                             {"bypass_duration_sec":2,"bypass_method":1,"bypass_reason":"ok","bypass_timestamp":6}])");
  EXPECT_EQ(check_and_send_bypass_report_pending(&f_.link), 0);
  uint8_t buf[8192];
  ssize_t n = read(f_.link.worker_pipe_fd, buf, sizeof(buf));
  EXPECT_GT(n, 0);  // the good element went out
  tunnel_cmd_msg c;
  std::memcpy(&c, buf + 16, sizeof(c));
  c.completion(c.correlation_id, false, c.completion_arg, nullptr);
  // The stored text never grows past 2048 bytes, and what is stored stays valid JSON.
  f_.link.state = TUNNEL_STATE_CONNECTED_UNAUTH;
  int stored = 0;
  for (int i = 0; i < 40; i++) {
    bypass_report r = report(uint64_t(i), "a reason of some length for the report");
    stored += bypass_report_store_to_file(&f_.link, &r);
  }
  EXPECT_GT(stored, 5);
  EXPECT_LT(stored, 40);
  std::string text = vesk::test::read_file(file());
  EXPECT_LE(text.size(), 2048u);
  EXPECT_EQ(text.back(), ']');
}

TEST_F(BypassReportTest, WaitingSenderReturnsWithinThreeSeconds) {
  f_.link.state = TUNNEL_STATE_AUTHENTICATED;
  bypass_report a = report(1, "x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&f_.link, &a, true), 1);
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(2900));
  EXPECT_LT(spent, std::chrono::milliseconds(3500));
  uint8_t buf[4096];
  ASSERT_GT(read(f_.link.worker_pipe_fd, buf, sizeof(buf)), 0);
  tunnel_cmd_msg c;
  std::memcpy(&c, buf + 16, sizeof(c));
  c.completion(c.correlation_id, false, c.completion_arg, nullptr);
}

}  // namespace
