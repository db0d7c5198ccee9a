// Tunnel connect against the test PoP on loopback: the handshake over tries that alternate
// between two ports, the device description, the anonymous registration and its outcomes, and
// the tunnel it describes.
#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../../library/tests/http_bridge.h"
#include "connect_test_util.h"
#include "tunnel-connect.h"
#include "tunnel-register.h"
#include "vesk-errors.h"
#include "vesk-pop-services.h"

namespace {

using vesk::tunnel_test::ConnectRecord;
using vesk::tunnel_test::PopProcess;

class TunnelConnect : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(chain_.make()); }
  static void TearDownTestSuite() { chain_.drop(); }

  void SetUp() override {
    ASSERT_TRUE(pop_.start(*chain_, dtls(), "127.0.0.1", 0));
    ctx_ = vesk::tunnel_test::make_test_context(&record_);
    ASSERT_TRUE(ctx_);
  }
  void TearDown() override {
    if (ctx_ && ctx_->tunnel.ssl != nullptr) ctx_->tunnel.ssl->closeClient();
  }

  virtual bool dtls() const { return GetParam(); }

  tunnel_connect_args args(uint16_t first_port, uint16_t second_port, int tries = 1) {
    tunnel_connect_args a{};
    a.ctx = ctx_.get();
    a.tries = tries;
    a.handshake_timeout = 2;
    a.ports[0] = htons(first_port);
    a.ports[1] = htons(second_port);
    a.transport_layer = dtls() ? 0 : 1;
    sockaddr_set_ipv4(htonl(INADDR_LOOPBACK), 0, &a.address);
    return a;
  }
  int connect(tunnel_connect_args a, tunnel_info* info = nullptr) {
    tunnel_info unused{};
    return tunnel_connect(&a, info != nullptr ? info : &unused);
  }

  static vesk::tunnel_test::SuiteChain chain_;
  PopProcess pop_;
  ConnectRecord record_;
  std::unique_ptr<VeskContext> ctx_;
};

vesk::tunnel_test::SuiteChain TunnelConnect::chain_;

std::string transport_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Dtls" : "Tls";
}

// The registration request as the PoP received it through the request transport.
std::string registration_request(const std::string& pop_output) {
  const std::string mark = "pop: register request ";
  const size_t at = pop_output.find(mark);
  if (at == std::string::npos) return {};
  std::string bytes;
  for (size_t i = at + mark.size(); i + 1 < pop_output.size() && std::isxdigit(pop_output[i]);
       i += 2) {
    bytes += char(std::stoi(pop_output.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

int session_worker(const std::string& pop_output) {
  const size_t at = pop_output.find("pop: session worker ");
  return at == std::string::npos ? -2 : std::atoi(pop_output.c_str() + at + 20);
}

TEST_P(TunnelConnect, RegistersAndDescribesTheTunnel) {
  ASSERT_TRUE(pop_.control("register range 10.20.30.0 10.20.30.255"));
  tunnel_info info{};
  ASSERT_EQ(connect(args(pop_.port(), 9), &info), 0) << pop_.output();

  // The tunnel as the caller gets it, and the PoP's identity as the answer named it.
  EXPECT_EQ(sockaddr_get_ipv4(&info.ip_sa), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(info.port_no), pop_.port());
  EXPECT_EQ(info.transport_layer, dtls() ? 0 : 1);
  EXPECT_EQ(info.worker_id, session_worker(pop_.output()));
  EXPECT_STREQ(info.pop_name, "test-pop-1");
  EXPECT_EQ(info.pop_id, 7);
  EXPECT_EQ(info.formation, int(formation_from_str("production")));
  EXPECT_TRUE(tunnel_info_is_valid(&info));

  // What registration left in the context.
  VeskContext& ctx = *ctx_;
  EXPECT_EQ(ctx.internal_ip, inet_addr("10.200.0.2"));
  EXPECT_EQ(ctx.dns_server1, inet_addr("10.200.0.1"));
  ASSERT_EQ(ctx.num_dns_domains, 1);
  EXPECT_EQ(ctx.dns_domains[0], "corp.vesk.test");
  EXPECT_EQ(ctx.external_ip, inet_addr("10.99.0.1"));
  EXPECT_TRUE(ctx.is_production);
  EXPECT_EQ(ctx.tunnel.worker_id, info.worker_id);
  EXPECT_EQ(ctx.tunnel.is_tcp, !dtls());
  // What telemetry reads of the run.
  EXPECT_TRUE(ctx.connected_once);
  EXPECT_EQ(ctx.tcp_transport.load(), !dtls());
  EXPECT_EQ(ctx.last_connected_pop_ipv4.load(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(pop_services_get_range().first, inet_addr("10.20.30.0"));
  EXPECT_EQ(pop_services_get_range().last, inet_addr("10.20.30.255"));
  // The caller moves the state on; the socket is among the descriptors the worker waits on.
  EXPECT_EQ(ctx.tunnel.state.load(), STATE_DISCONNECTED);
  EXPECT_GE(ctx.max_fd, ctx.tunnel.ssl->getSocket());
  EXPECT_GE(ctx.tunnel.ssl->getSocket(), 0);
  EXPECT_EQ(record_.connecting, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(record_.servers, std::vector<std::string>{"test-pop-1|7|production"});
  EXPECT_EQ(record_.count_reports(""), 0);
  EXPECT_EQ(record_.device_fills, 1);

  // The request as the PoP got it through the request transport, read back by protoc.
  const std::string decoded =
      vesk::test::protoc_decode("proto.dtls_cmd_v2.RegisterVpnClientReq", "dtls_commands_v2.proto",
                                registration_request(pop_.output()));
  for (const char* field :
       {"device_id: 177789161760246", "device_type: \"Debian\"", "device_category: ",
        "connectivity_type: CONN_WIRED", "os_type: ", "os_version: \"12\"",
        "client_version_name: \"1.0.0.1234\"", "client_version_number: 1234",
        "device_uptime: 1700000000", "visible_device_id: \"f6:e5:d4:c3:b2:a1\"",
        "visible_device_name: \"lab-host\"", "capabilities: ", "client_release_group: GA",
        "device_mac_address: \"f6:e5:d4:c3:b2:a1\"",
        "device_uuid: \"4c4c4544-0000-1000-8000-000000000001\"", "client_config_version: 2",
        "all_mac_addresses: \"02:00:00:00:00:02\"", "capabilities_higher: 0"}) {
    EXPECT_NE(decoded.find(field), std::string::npos) << field << "\n" << decoded;
  }
  EXPECT_NE(decoded.find(dtls() ? "is_tcp: false" : "is_tcp: true"), std::string::npos);
  for (const char* absent : {"mfa_cookie", "sso_session", "sso_cookie", "client_core_version"}) {
    EXPECT_EQ(decoded.find(absent), std::string::npos) << absent;
  }
  EXPECT_TRUE(pop_.saw("pop: register request fields 1,2,3,4,5,6,7,8,9,12,13,16,17,18,19,20,21,"
                       "22,22,23"))
      << pop_.output();

  // The local status page shows the same request.
  vesk::test::LoopbackBridge bridge(ctx_.get());
  std::string page;
  ASSERT_EQ(vesk::test::run_command(
                "curl -s " + bridge.url("/vesklib/register_message.json"), &page),
            0);
  const nlohmann::json json = nlohmann::json::parse(page, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << page;
  EXPECT_EQ(json.value("clientConfigVersion", 0), 2);
  EXPECT_EQ(json.value("visibleDeviceName", ""), "lab-host");
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelConnect, ::testing::Bool(), transport_name);

// The rest runs over one transport: what it tests is the same on both.
class TunnelConnectDtls : public TunnelConnect {
 protected:
  bool dtls() const override { return true; }
};
class TunnelConnectTls : public TunnelConnect {
 protected:
  bool dtls() const override { return false; }
};

// Every failed registration ends the attempt at once with its code, after one report, even
// with tries to spare; a refusal's text reaches the daemon first.
TEST_F(TunnelConnectDtls, FailedRegistrationsGiveTheirCodes) {
  struct Case {
    const char* script;
    int code;
    const char* notice;  // slot 16, or null
  };
  const Case cases[] = {
      {"register refuse 2 not for you", ERR_REG_ACCESS_DENIED, "-24|not for you"},
      {"register refuse 6", ERR_SSO_LOGIN_NEEDED, nullptr},
      {"register refuse 37 elsewhere", ERR_POP_NOT_ALLOWED_FOR_ACCOUNT, "-99|elsewhere"},
      {"register refuse 1000", ERR_UNKNOWN, nullptr},
      {"register unreadable", ERR_REG, nullptr},
      {"register silent", ERR_TIMEOUT, nullptr},
  };
  int sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    record_.reports.clear();
    record_.notices.clear();
    ASSERT_TRUE(pop_.control(c.script));
    EXPECT_EQ(connect(args(pop_.port(), pop_.port(), 3)), c.code);
    ASSERT_EQ(record_.count_reports("TunnelConnect|tunnel_connect|tunnel_connect_failed: giving "
                                    "up connection to 127.0.0.1 after 1 tries (transport=UDP"),
              1)
        << (record_.reports.empty() ? "" : record_.reports[0]);
    EXPECT_EQ(record_.notices,
              c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
    EXPECT_EQ(ctx_->tunnel.ssl->getSocket(), -1);  // closed
    EXPECT_FALSE(ctx_->connected_once);
    sessions++;
    EXPECT_EQ(pop_.lines("pop: session up"), sessions);
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return pop_.lines("pop: session down") == sessions; }, std::chrono::seconds(5)));
  }
}

// An answer that comes after the registration's wait is not taken: the attempt times out.
TEST_F(TunnelConnectDtls, LateAnswerIsATimeout) {
  ASSERT_TRUE(pop_.control("register delay 3000"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(args(pop_.port(), pop_.port())), ERR_TIMEOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // An answer within the wait is taken.
  ASSERT_TRUE(pop_.control("register delay 1200"));
  ASSERT_TRUE(vesk::test::eventually([&] { return pop_.lines("pop: session down") == 1; }));
  EXPECT_EQ(connect(args(pop_.port(), pop_.port())), 0);
}

// The registration expects success: an answer with an error status fails its request, and the
// attempt ends as a transport failure, whatever the body holds.
TEST_F(TunnelConnectDtls, ErrorStatusIsATransportFailure) {
  ASSERT_TRUE(pop_.control("register status 500"));
  EXPECT_EQ(connect(args(pop_.port(), pop_.port())), ERR_TDT_NETWORK_FAILED);
  EXPECT_EQ(record_.count_reports("TunnelConnect|tunnel_connect|tunnel_connect_failed"), 1);
}

// A registration whose answer has no service range keeps nothing of the tunnel before it: the
// address and the DNS servers are cleared and the PoP services fall back to their default range.
TEST_F(TunnelConnectDtls, AnswerWithoutRangeClearsThePreviousTunnel) {
  ASSERT_TRUE(pop_.control("register range 10.20.30.0 10.20.30.255"));
  ASSERT_EQ(connect(args(pop_.port(), pop_.port())), 0) << pop_.output();
  ASSERT_EQ(ctx_->internal_ip, inet_addr("10.200.0.2"));
  ASSERT_EQ(ctx_->dns_server1, inet_addr("10.200.0.1"));
  ASSERT_EQ(pop_services_get_range().first, inet_addr("10.20.30.0"));
  ctx_->tunnel.ssl->closeClient();
  ASSERT_TRUE(vesk::test::eventually([&] { return pop_.lines("pop: session down") == 1; }));

  ASSERT_TRUE(pop_.control("register range none none"));
  ASSERT_EQ(connect(args(pop_.port(), pop_.port())), 0) << pop_.output();
  EXPECT_EQ(ctx_->internal_ip, 0u);
  EXPECT_EQ(ctx_->dns_server1, 0u);
  EXPECT_EQ(ctx_->dns_server2, 0u);
  EXPECT_EQ(pop_services_get_range().first, pop_services_default_range().first);
  EXPECT_EQ(pop_services_get_range().last, pop_services_default_range().last);
  // The rest of the answer is still taken.
  ASSERT_EQ(ctx_->num_dns_domains, 1);
  EXPECT_EQ(ctx_->dns_domains[0], "corp.vesk.test");
  EXPECT_EQ(pop_.lines("pop: session up"), 2);
}

TEST_F(TunnelConnectDtls, DeviceDescriptionFailureEndsTheAttempt) {
  record_.device_result = -14;
  EXPECT_EQ(connect(args(pop_.port(), pop_.port())), ERR_ARG);
  EXPECT_FALSE(pop_.saw("pop: register request", std::chrono::milliseconds(200)));
}

TEST_F(TunnelConnectDtls, StopBeforeTheHandshakeAndAnUnknownLayer) {
  ctx_->tunnel.is_interrupted.set();
  EXPECT_EQ(connect(args(pop_.port(), pop_.port(), 3)), ERR_USER_INTERRUPTED);
  EXPECT_EQ(record_.count_reports("TunnelConnect|tunnel_connect|user_interrupted_before_handshake"
                                  ": giving up connection to 127.0.0.1 after 0 tries"),
            1);
  ctx_->tunnel.is_interrupted.clear();
  tunnel_connect_args a = args(pop_.port(), pop_.port());
  a.transport_layer = 2;
  EXPECT_EQ(connect(a), ERR_UNKNOWN);
  EXPECT_EQ(pop_.lines("pop: session up"), 0);
}

// A handshake time-out of 0 means five seconds: a silent server is given that long.
TEST_F(TunnelConnectDtls, HandshakeTimeoutOfZeroIsFiveSeconds) {
  uint16_t port = 0;
  vesk::UniqueFd silent = vesk::tunnel_test::silent_udp_socket(&port);
  ASSERT_TRUE(silent);
  tunnel_connect_args a = args(port, port);
  a.handshake_timeout = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(connect(a), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4800));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
}

// Try n takes port n % 2: with 3 tries over (closed, closed) the tries go to the first, the
// second, then the first again; a closed first port gives way to the second.
TEST_F(TunnelConnectTls, TriesAlternateBetweenThePorts) {
  const uint16_t closed_a = vesk::test::free_port(SOCK_STREAM);
  const uint16_t closed_b = vesk::test::free_port(SOCK_STREAM);
  vesk::test::LogCapture log;
  EXPECT_EQ(connect(args(closed_a, closed_b, 3)), ERR_OS);
  std::vector<std::string> tries;
  for (const std::string& line : log.lines()) {
    const size_t at = line.find("connect try ");
    if (at != std::string::npos) tries.push_back(line.substr(at));
  }
  const std::string a = std::to_string(closed_a), b = std::to_string(closed_b);
  EXPECT_EQ(tries, (std::vector<std::string>{"connect try 0 to 127.0.0.1:" + a,
                                             "connect try 1 to 127.0.0.1:" + b,
                                             "connect try 2 to 127.0.0.1:" + a}));
  EXPECT_EQ(record_.count_reports("TunnelConnect|tunnel_connect|socket_setup_failed: giving up "
                                  "connection to 127.0.0.1 after 3 tries (transport=TCP, "
                                  "err=ERR_OS)"),
            1);

  tunnel_info info{};
  EXPECT_EQ(connect(args(closed_a, pop_.port(), 3), &info), 0);
  EXPECT_EQ(ntohs(info.port_no), pop_.port());
  EXPECT_EQ(pop_.lines("pop: session up"), 1);
}

// The registration reads the tunnel itself: only data messages holding a UDP packet from the
// PoP's request port to the client's in-tunnel address reach the transport.
TEST(TunnelRegisterRead, OnlyPacketsFromTheRequestPortReachTheTransport) {
  ConnectRecord record;
  auto ctx = vesk::tunnel_test::make_test_context(&record);
  // Counts what reaches it.
  struct Counting : vesk::vesklib::ITunnelDatagramClient {
    int packets = 0;
    int handleClient(tunnel_link*, const uint8_t*, size_t) override { return ++packets, 1; }
    void handleTimers(long, long) override {}
    void closeAll() override {}
    uint64_t sendRequestAsync(std::shared_ptr<vesk::vesklib::IHttpRequest>) override { return 0; }
    int init() override { return 0; }
    void destroy() override {}
  };
  Counting transport;
  // An IPv4/UDP packet 169.254.254.253:sport -> dst:6666.
  auto packet = [](uint32_t dst, uint16_t sport, uint8_t protocol, size_t length) {
    std::string p(length, '\0');
    if (length > 0) p[0] = 0x45;
    if (length > 9) p[9] = char(protocol);
    const uint32_t d = htonl(dst);
    if (length >= 20) std::memcpy(&p[16], &d, 4);
    if (length >= 22) {
      p[20] = char(sport >> 8);
      p[21] = char(sport);
    }
    return p;
  };
  struct Case {
    const char* what;
    uint16_t type;
    std::string payload;
    bool reaches;
  };
  const uint32_t client = 0xA9FE0103;
  const Case cases[] = {
      {"from the request port", 254, packet(client, 5050, 17, 40), true},
      {"a command message", 250, packet(client, 5050, 17, 40), false},
      {"to another address", 254, packet(0x0A000001, 5050, 17, 40), false},
      {"from another port", 254, packet(client, 5051, 17, 40), false},
      {"not UDP", 254, packet(client, 5050, 6, 40), false},
      {"cut inside the UDP header", 254, packet(client, 5050, 17, 25), false},
      {"cut inside the IPv4 header", 254, packet(client, 5050, 17, 12), false},
  };
  vesk::test::LogCapture log;
  tunnel_register_wait wait{&transport, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = transport.packets;
    auto msg = std::make_unique<read_msg_context>();
    tun_msg_write_header(msg->buffer, c.type, uint32_t(c.payload.size()));
    std::memcpy(msg->buffer + TUN_MSG_HEADER_SIZE, c.payload.data(), c.payload.size());
    EXPECT_EQ(tunnel_register__read_cb(&ctx->tunnel, &wait, msg.get()), 0);
    EXPECT_EQ(transport.packets - before, c.reaches ? 1 : 0);
  }
  EXPECT_TRUE(log.contains("Tunnel register: invalid packet type"));
  EXPECT_TRUE(log.contains("Tunnel register: invalid destination address"));
  EXPECT_TRUE(log.contains("Tunnel register: invalid destination port"));
}

}  // namespace
