// The version, information and statistics texts the service's answers take from the run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <ctime>
#include <string>

#include "VeskContext.h"
#include "session-state.h"
#include "session-status.h"
#include "session_fixture.h"

namespace {

using vesk::session_test::SessionContext;

uint32_t address(const char* text) {
  // The result is in network byte order, as sockaddr_in wants it. The zero start value means that
  // nothing undefined is returned.
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Calls a text writer that takes a context and the two ends of a buffer and returns where its text
// stops. The string is then cut to that point, so neither the terminator nor the unused rest takes
// part in comparisons.
template <typename Fn>
std::string text_of(Fn fn, void* context, size_t size = 4096) {
  std::string buffer(size, '\0');
  char* end = fn(context, buffer.data(), buffer.data() + buffer.size());
  buffer.resize(static_cast<size_t>(end - buffer.data()));
  return buffer;
}

TEST(StatusTexts, VersionAndInformationOfARun) {
  char version[64] = {};
  get_version_text(version, version + sizeof(version));
  EXPECT_STREQ(version, "Vesk Client: 6.0.1.9678\n");

  SessionContext context;
  auto* ctx = static_cast<VeskContext*>(context.get());
  ctx->tunnel.pop_id = 12;
  ctx->tunnel.pop_name = "fra1";
  // The tunnel keeps the address in a general form; the IPv4 view is used to fill it in place.
  auto& server = reinterpret_cast<sockaddr_in&>(ctx->tunnel.server_addr);
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = address("198.51.100.7");
  ctx->internal_ip = address("10.8.0.1");
  ctx->dns_server1 = address("10.8.0.53");
  ctx->dns_server2 = ctx->dns_server1;
  std::snprintf(context.user()->tun_name, sizeof(context.user()->tun_name), "vesk0");
  session_set_tunnel_address("10.8.0.2");
  EXPECT_EQ(text_of(get_info_text, context.get()),
            "pop id      = 12\n"
            "pop name    = \"fra1\"\n"
            "pop address = 198.51.100.7\n"
            "tunnel ip   = 10.8.0.2\n"
            "internal ip = 10.8.0.1\n"
            "dns1        = 10.8.0.53\n"
            "tun device  = vesk0\n")
      << "the second DNS server is left out when it is the first";

  ctx->dns_server2 = address("10.8.0.54");
  context.cfg().cred.connect_on_boot = true;
  const std::string info = text_of(get_info_text, context.get());
  EXPECT_NE(info.find("dns2        = 10.8.0.54\n"), std::string::npos);
  // The notice, with its two spaces on either side, is 70 characters wide, the same as the rules
  // above and below it.
  const std::string dashes(70, '-');
  EXPECT_NE(info.find(dashes +
                      "\n  Connect-On-Boot is enabled Per your organization's security "
                      "policy  \n" +
                      dashes + "\n"),
            std::string::npos);

  // A buffer that ends inside a line: the text stops there and later appends add nothing.
  std::string buffer(30, 'x');
  char* end = buffer.data() + buffer.size();
  char* pos = get_info_text(context.get(), buffer.data(), end);
  // Getting end back marks the buffer as full, and passing that position on, as the next call
  // does, must be harmless.
  EXPECT_EQ(pos, end);
  EXPECT_EQ(get_version_text(pos, end), end);
  const std::string cut(buffer.c_str());
  // The 30 bytes hold 29 characters and the terminator. The first line takes 17 of them, so the
  // cut falls 12 characters into the second, just before its equals sign.
  EXPECT_EQ(cut.size(), 29u);
  // rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(info.rfind(cut, 0), 0u);
}

TEST(StatusTexts, StatisticsOfARunAndOfNone) {
  SessionContext context;
  auto* ctx = static_cast<VeskContext*>(context.get());
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as 01:02:05.
  ctx->session_start_time = static_cast<uint64_t>(std::time(nullptr) - 3725);
  // Three and a half times 1048576 is 3670016, so the text has to show both the exact count and
  // 3.5Mb.
  ctx->tunnel.counters.bio_rx_bytes = 3 * 1048576 + 524288;
  ctx->tunnel.counters.rx_pkts = 42;
  const std::string stats = text_of(get_stats_text, context.get());
  EXPECT_EQ(stats.rfind("duration             = 01:02:05\n", 0), 0u) << stats;
  EXPECT_NE(stats.find("bio_rx_bytes         = 3670016 (3.5Mb)\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("rx_packets           = 42\n"), std::string::npos);
  EXPECT_NE(stats.find("connected_via_office = no\n"), std::string::npos);
  EXPECT_NE(stats.find("\n" + std::string(36, '-') + "\n"), std::string::npos);
  EXPECT_NE(stats.find("COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2       = 0\n"), std::string::npos);

  connection_status none;
  // Without a context the call still has to fill the status, including a state text that isn't
  // null.
  get_connection_status(nullptr, &none);
  EXPECT_EQ(none.pop_id, 0);
  EXPECT_STREQ(none.tun_device, "");
  ASSERT_NE(none.state_text, nullptr);
  // The expected state is taken from the status just read, so this checks that both texts agree
  // rather than fixing the wording.
  EXPECT_NE(text_of(get_stats_text, nullptr)
                .find(std::string("state                = ") + none.state_text + "\n"),
            std::string::npos);
  session_set_tunnel_address(nullptr);
}

TEST(StatusTexts, AuthenticationPendingFollowsReauthenticationAndTheState) {
  SessionContext context;
  EXPECT_FALSE(is_authentication_pending());
  // The flag alone is enough while the tunnel state is unchanged. It is cleared again below so
  // that the second positive result can only come from the state.
  session_run_state().reauthentication.store(true);
  EXPECT_TRUE(is_authentication_pending());
  session_run_state().reauthentication.store(false);
  static_cast<VeskContext*>(context.get())->tunnel.state = STATE_CONNECTED_UNAUTH;
  EXPECT_TRUE(is_authentication_pending());
  static_cast<VeskContext*>(context.get())->tunnel.state = STATE_DISCONNECTED;
}

}  // namespace
