// The classification of refused HTTP answers: every row with its reason and message and one
// "HTTP request failed" line, first on headers made here, then on real answers of the HTTP
// stand-in read the way the daemon's exchanges read them.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <vector>

#include "HttpFailure.h"
#include "TunnelApi.h"
#include "dem_logs.h"
#include "https_server.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using test::DemLogs;
namespace http = boost::beast::http;
namespace telemetry = ::proto::dem_endpoint_telemetry;

struct Row {
  unsigned status;
  const char* location;  // nullptr: no field
  DemFailureReason reason;
  const char* message;
};

void expectRow(const CommResult<std::uint32_t>& result, const Row& row, DemLogs& logs) {
  EXPECT_EQ(result.value, row.status);
  EXPECT_EQ(result.failureReason, row.reason);
  EXPECT_EQ(result.message, row.message);
  const std::string line =
      "HTTP request failed: reason=" + telemetry::DemFailureReason_Name(row.reason) +
      ", message=" + row.message;
  const auto found = logs.sink().find(line);
  ASSERT_EQ(found.size(), 1u) << line;
  EXPECT_EQ(found[0].logger, kCommLogger);
  EXPECT_EQ(found[0].level, spdlog::level::err);
}

TEST(HttpFailure, ClassifiesEachStatusRange) {
  const std::vector<Row> rows = {
      {101, nullptr, telemetry::DEM_FAILURE_REASON_HTTP_STATUS_BELOW_200,
       "veskd report: HTTP status below 200: 101"},
      {302, "https://elsewhere.example/x", telemetry::DEM_FAILURE_REASON_REDIRECT,
       "veskd report: Redirecting to https://elsewhere.example/x"},
      {301, "", telemetry::DEM_FAILURE_REASON_REDIRECT_NO_LOCATION,
       "veskd report: Redirected: no Location"},
      {307, nullptr, telemetry::DEM_FAILURE_REASON_REDIRECT_NO_LOCATION,
       "veskd report: Redirected: no Location"},
      {404, nullptr, telemetry::DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX,
       "veskd report: Client error HTTP status 404"},
      {204, nullptr, telemetry::DEM_FAILURE_REASON_UNEXPECTED_HTTP_STATUS,
       "veskd report: Unexpected HTTP status 204"},
      {503, nullptr, telemetry::DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX,
       "veskd report: Server error HTTP status 503"},
      {999, nullptr, telemetry::DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX,
       "veskd report: Server error HTTP status 999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    DemLogs logs;
    http::response_header<> header;
    header.result(row.status);
    if (row.location) header.insert("lOcAtIoN", row.location);
    expectRow(classifyHttpResponse(header, "veskd report"), row, logs);
  }
}

// One GET to the stand-in; the response header as the daemon's exchanges parse it.
http::response<http::string_body> get(int port, const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response;
}

TEST(HttpFailure, ClassifiesRealAnswers) {
  vesk::test::HttpsServerOptions options;
  options.tls = false;
  vesk::test::HttpsServer server(options);
  server.route("/moved", vesk::test::http_answer(302, "", {{"Location", "/elsewhere"}}));
  server.route("/bare", vesk::test::http_answer(302));
  server.route("/empty", vesk::test::http_answer(200));
  ASSERT_TRUE(server.start());
  const std::string label = "veskd get config(/office_info)";
  const std::vector<std::pair<std::string, Row>> cases = {
      {"/missing",
       {404, nullptr, telemetry::DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX,
        "veskd get config(/office_info): Client error HTTP status 404"}},
      {"/moved",
       {302, nullptr, telemetry::DEM_FAILURE_REASON_REDIRECT,
        "veskd get config(/office_info): Redirecting to /elsewhere"}},
      {"/bare",
       {302, nullptr, telemetry::DEM_FAILURE_REASON_REDIRECT_NO_LOCATION,
        "veskd get config(/office_info): Redirected: no Location"}},
  };
  for (const auto& [path, row] : cases) {
    SCOPED_TRACE(path);
    DemLogs logs;
    expectRow(classifyHttpResponse(get(server.port(), path), label), row, logs);
  }
  // An empty 200 is accepted by the callers' own status test: classification is not reached,
  // and the body is what the configuration reader then refuses.
  const auto empty = get(server.port(), "/empty");
  EXPECT_EQ(empty.result_int(), 200u);
  EXPECT_TRUE(empty.body().empty());
}

// The setting as the splitter reads it, and the configure check refuses what it refuses (run as
// a script on the same text), so no built daemon meets a setting it cannot use.
TEST(TunnelApiHost, SplitsHostAndPortAsTheConfigureCheckAllows) {
  struct Case {
    const char* text;
    std::optional<TunnelApiHost> expected;
  };
  const std::vector<Case> cases = {
      {"tunnel-api.vesk.test", TunnelApiHost{"tunnel-api.vesk.test", std::nullopt}},
      {"api.example:8443", TunnelApiHost{"api.example", 8443}},
      {"10.1.2.3:1", TunnelApiHost{"10.1.2.3", 1}},
      {"[fd00::1]", TunnelApiHost{"fd00::1", std::nullopt}},
      {"[fd00::1]:65535", TunnelApiHost{"fd00::1", 65535}},
      {"", std::nullopt},
      {":443", std::nullopt},
      {"api:", std::nullopt},
      {"api:0", std::nullopt},
      {"api:65536", std::nullopt},
      {"api:70000", std::nullopt},
      {"api:000443", std::nullopt},
      {"api:08443", TunnelApiHost{"api", 8443}},
      {"api:44x", std::nullopt},
      {"api:+44", std::nullopt},
      {"a:1:2", std::nullopt},
      {"[]", std::nullopt},
      {"[fd00::1", std::nullopt},
      {"[fd00::1]x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTunnelApiHost(c.text), c.expected);
    std::string output;
    const int configured = vesk::test::run_command(std::string(VESK_CMAKE_COMMAND) +
                                                       " '-DVESK_TUNNEL_API_HOST=" + c.text +
                                                       "' -P " VESK_TUNNEL_API_HOST_CHECK " 2>&1",
                                                   &output);
    EXPECT_EQ(configured == 0, c.expected.has_value()) << output;
  }
  // The built setting is one the splitter takes.
  EXPECT_EQ(parseTunnelApiHost(tunnelApiSetting()), tunnelApiHost());
  EXPECT_FALSE(tunnelApiHost().host.empty());
}

}  // namespace
}  // namespace vesk::dem
