// The in-tunnel configuration source against the HTTPS stand-in on loopback (its test CA trusted
// through SSL_CERT_FILE): both documents fetched and read, every refusal with its reason and
// message, the failures the exchange raises (a closed port, a refused TLS handshake), and the
// private-address gate (loopback is not private) with the levels of its log line.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "VeskdCommConfig.h"
#include "dem_logs.h"
#include "https_server.h"
#include "tunnel_api_lab.h"

namespace vesk::dem {
namespace {

using test::DemLogs;
using vesk::test::http_answer;
using vesk::test::HttpsServer;
namespace telemetry = ::proto::dem_endpoint_telemetry;

constexpr const char* kOfficeInfo =
    R"({"acc": 7, "revision_dem": "12", "enable_dem_in_office_mode": true, "gw_ip": "10.0.0.1",
        "user_id": "42", "site_id": "9"})";
constexpr const char* kDemConfig =
    R"({"proto.SyntheticProbingConfig": {"enabled": true, "report_interval": 60, "destinations":
        [{"host": "example.org", "monitor_type": "ping", "transport": "tunnel",
          "interval_user": 60}]}})";

// Runs one fetch to its end on a loop of its own.
template <typename Fetch>
CommResult<bool> run(Fetch fetch) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, fetch(), boost::asio::use_future);
  io.run();
  return future.get();
}

class VeskdCommConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // Before the process's first TLS exchange, which reads the store once; every server of the
    // process shares this CA.
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  }
  TunnelApiHost api() const { return {"127.0.0.1", static_cast<std::uint16_t>(server.port())}; }
  CommResult<bool> office(VeskdCommConfig& source, OfficeInfo& info) {
    return run([&] { return source.getDemConfig(info); });
  }
  CommResult<bool> spm(VeskdCommConfig& source, proto::SyntheticProbingConfig& config) {
    return run([&] { return source.getSpmConfig(config); });
  }

  HttpsServer server;
  DemLogs logs;
};

TEST_F(VeskdCommConfigTest, FetchesBothDocumentsAndRefusesEachBadAnswer) {
  server.route("/office_info", http_answer(200, kOfficeInfo));
  server.route("/dem_configuration.json", http_answer(200, kDemConfig));
  VeskdCommConfig source(true, api());

  OfficeInfo info;
  EXPECT_EQ(office(source, info), (CommResult<bool>{true, std::nullopt, ""}));
  EXPECT_EQ(info.account_id, 7u);
  EXPECT_EQ(info.site_id, 9u);
  EXPECT_EQ(info.revision, 12u);
  EXPECT_EQ(logs.sink().count("veskd get config(/office_info): OK (200)"), 1u);

  // Exactly the fetched configuration: an earlier destination does not survive.
  proto::SyntheticProbingConfig config;
  config.add_destinations()->set_host("old.example");
  config.set_report_interval(999);
  source.reset();
  EXPECT_EQ(spm(source, config), (CommResult<bool>{true, std::nullopt, ""}));
  ASSERT_EQ(config.destinations_size(), 1);
  EXPECT_EQ(config.destinations(0).host(), "example.org");
  EXPECT_EQ(config.report_interval(), 60u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/office_info");
  EXPECT_EQ(requests[0].header("User-Agent"), "vesk dem http agent");
  EXPECT_EQ(requests[1].target, "/dem_configuration.json");

  // Refused answers leave the arguments as they were.
  const OfficeInfo before = info;
  const proto::SyntheticProbingConfig kept = config;
  struct Case {
    const char* name;
    vesk::test::HttpResponse answer;
    DemFailureReason reason;
    std::string officeMessage;
    std::string spmMessage;
  };
  const std::vector<Case> cases = {
      {"404", http_answer(404), telemetry::DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX,
       "veskd get config(/office_info): Client error HTTP status 404",
       "veskd get config(/dem_configuration.json): Client error HTTP status 404"},
      {"302", http_answer(302, "", {{"Location", "https://elsewhere.example/"}}),
       telemetry::DEM_FAILURE_REASON_REDIRECT,
       "veskd get config(/office_info): Redirecting to https://elsewhere.example/",
       "veskd get config(/dem_configuration.json): Redirecting to https://elsewhere.example/"},
      {"empty 200", http_answer(200), telemetry::DEM_FAILURE_REASON_CONFIG_PARSE_FAILED,
       "Failed to parse dem configuration", "Failed to parse dem configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/office_info", c.answer);
    server.route("/dem_configuration.json", c.answer);
    EXPECT_EQ(office(source, info), (CommResult<bool>{false, c.reason, c.officeMessage}));
    EXPECT_EQ(spm(source, config), (CommResult<bool>{false, c.reason, c.spmMessage}));
    EXPECT_EQ(info, before);
    EXPECT_EQ(config.SerializeAsString(), kept.SerializeAsString());
  }
  EXPECT_EQ(logs.sink().count("Failed (or empty) office_info json"), 1u);
  EXPECT_EQ(logs.sink().count("Failed (or empty) json config"), 1u);
  EXPECT_EQ(logs.sink().count("Failed to parse dem configuration"), 2u);
}

// Failures the exchange raises: nothing listening, and a server that does not speak TLS.
TEST_F(VeskdCommConfigTest, AFailedExchangeIsAFetchFailure) {
  HttpsServer closed;
  ASSERT_TRUE(closed.start());
  const auto closedPort = static_cast<std::uint16_t>(closed.port());
  closed.stop();
  vesk::test::HttpsServerOptions plainOptions;
  plainOptions.tls = false;
  HttpsServer plain(plainOptions);
  ASSERT_TRUE(plain.start());
  plain.route("/office_info", http_answer(200, kOfficeInfo));

  for (const std::uint16_t port : {closedPort, static_cast<std::uint16_t>(plain.port())}) {
    SCOPED_TRACE(port);
    VeskdCommConfig source(true, {"127.0.0.1", port});
    OfficeInfo info;
    const CommResult<bool> result = office(source, info);
    EXPECT_FALSE(result.value);
    EXPECT_EQ(result.failureReason, telemetry::DEM_FAILURE_REASON_CONFIG_FETCH_FAILED);
    EXPECT_TRUE(result.message.starts_with("Cannot get configuration: ")) << result.message;
    const auto lines = logs.sink().find(result.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(info, OfficeInfo{});
  }
  EXPECT_TRUE(plain.requests().empty());
}

// Loopback is not a private address: with the gate on nothing is connected. The refusal logs at
// info, at trace while refusals follow in a row, and at info again after any answer.
TEST_F(VeskdCommConfigTest, ThePrivateAddressGateRefusesAndLogsOnce) {
  server.route("/office_info", http_answer(200, kOfficeInfo));
  VeskdCommConfig source(false, api());
  const std::string line = "skip get configuration - not a private IP";
  const CommResult<bool> refused{false, telemetry::DEM_FAILURE_REASON_PUBLIC_IP, line};
  OfficeInfo info;
  std::vector<spdlog::level::level_enum> levels;
  const auto step = [&](bool answered) {
    const std::size_t seen = logs.sink().find(line).size();
    const CommResult<bool> result = office(source, info);
    if (answered) {
      EXPECT_TRUE(result.value) << result.message;
    } else {
      EXPECT_EQ(result, refused);
      const auto found = logs.sink().find(line);
      ASSERT_EQ(found.size(), seen + 1);
      levels.push_back(found.back().level);
    }
  };
  step(false);
  step(false);
  EXPECT_EQ(server.connections(), 0);
  source.setTunnelApiIgnorePrivateIp(true);
  step(true);
  source.setTunnelApiIgnorePrivateIp(false);
  step(false);
  EXPECT_EQ(levels, (std::vector<spdlog::level::level_enum>{
                        spdlog::level::info, spdlog::level::trace, spdlog::level::info}));
  EXPECT_EQ(server.connections(), 1);
}

// Real resolution in a namespace: only the name that resolves to one private address is fetched;
// a public address or two addresses connect nothing.
TEST_F(VeskdCommConfigTest, OnlyOnePrivateAddressIsFetchedInANamespace) {
  test::TunnelApiLab lab("dcfg");
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  lab.server().route("/office_info", http_answer(200, kOfficeInfo));

  struct Case {
    const char* host;
    bool answered;
  };
  for (const Case c :
       {Case{"public.test", false}, Case{"two.test", false}, Case{"api.test", true}}) {
    SCOPED_TRACE(c.host);
    VeskdCommConfig source(false, {c.host, lab.port()});
    OfficeInfo info;
    CommResult<bool> result;
    lab.runClient([&] { result = office(source, info); });
    EXPECT_EQ(result.value, c.answered) << result.message;
    if (!c.answered) {
      EXPECT_EQ(result.failureReason, telemetry::DEM_FAILURE_REASON_PUBLIC_IP);
    }
  }
  EXPECT_EQ(lab.server().connections(), 1);
  EXPECT_EQ(logs.sink().count("Invalid amount of IP addresses (expected 1, got 2)"), 1u);
}

}  // namespace
}  // namespace vesk::dem
